// The Linux shell with fake zenity and xdg-open on PATH; reveal; dropped items.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "fake_shell.h"
#include "support/temp_dir.h"
#include "vl_core/files.h"
#include "vlx_desk/app/desk_app.h"
#include "vlx_desk/window_host.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace vlx_desk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder of fake programs at the front of PATH; each records its arguments,
// one per line, into `<name>.args`.
class FakePrograms {
 public:
  FakePrograms() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  ~FakePrograms() { setenv("PATH", old_path_.c_str(), 1); }
  void add(const std::string& name, const std::string& body) {
    const auto p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir_ / (name + ".args")).string()
                     << ".tmp'\nmv '" << (dir_ / (name + ".args")).string() << ".tmp' '"
                     << (dir_ / (name + ".args")).string() << "'\n"
                     << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  // The recorded arguments, waiting up to 5 s for a program started in the background.
  std::string args(const std::string& name) {
    for (int i = 0; i < 500; ++i) {
      if (auto t = vl_core::files::read_whole(dir_ / (name + ".args"))) return *t;
      std::this_thread::sleep_for(10ms);
    }
    return "(never ran)";
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  vl_test::TempDir dir_;
  std::string old_path_;
};

TEST(LinuxShell, PickersReadZenity) {
  FakePrograms fake;
  auto shell = Shell::platform();
  fake.add("zenity", "printf '/a b/one.txt\\n/two;$(id)\\n'");
  auto files = shell->pick_files();
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<fs::path>{"/a b/one.txt", "/two;$(id)"}));
  EXPECT_EQ(fake.args("zenity"), "--file-selection\n--multiple\n--separator=\n\n");

  fake.add("zenity", "echo /picked/folder");
  EXPECT_EQ(shell->pick_folder(), fs::path("/picked/folder"));
  EXPECT_EQ(fake.args("zenity"), "--file-selection\n--directory\n");

  fake.add("zenity", "exit 1");  // cancelled
  EXPECT_FALSE(shell->pick_folder());
  EXPECT_FALSE(shell->pick_files());
}

TEST(LinuxShell, FoldersAndPagesGoToXdgOpenAsOneArgument) {
  FakePrograms fake;
  vl_test::TempDir dir;
  auto shell = Shell::platform();
  const fs::path odd = dir / "x; rm -rf ~ $(id)";
  fs::create_directories(odd);
  fake.add("xdg-open", "");
  shell->open_folder(odd);
  EXPECT_EQ(fake.args("xdg-open"), odd.string() + "\n");
  fs::remove(fake.path() / "xdg-open.args");
  shell->show_item(odd / "file.txt");
  EXPECT_EQ(fake.args("xdg-open"), odd.string() + "\n");
  fs::remove(fake.path() / "xdg-open.args");
  shell->open_url("https://vorlan.invalid/privacy");
  EXPECT_EQ(fake.args("xdg-open"), "https://vorlan.invalid/privacy\n");
}

// What a started program holds open besides its standard three, one
// "N -> what" a line; `ls` reading the folder of its own descriptors is left out.
std::set<std::string> held_besides_standard(const std::string& listing) {
  std::set<std::string> held;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto before = line.rfind(' ', arrow - 1);
    const std::string fd = line.substr(before + 1, arrow - before - 1), what = line.substr(arrow + 4);
    if (fd == "0" || fd == "1" || fd == "2" || what.rfind("/proc/", 0) == 0) continue;
    held.insert(fd + " -> " + what);
  }
  return held;
}

// A file manager outlives the program: neither it nor a picker may hold the
// program's sockets or files, even those the program (or a library in it)
// opened without close-on-exec.
TEST(LinuxShell, StartedProgramsHoldOnlyTheirStandardDescriptors) {
  FakePrograms fake;
  const int socket_left_open = ::socket(AF_INET, SOCK_STREAM, 0);
  const int file_left_open = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(socket_left_open, 0);
  ASSERT_GE(file_left_open, 0);
  auto shell = Shell::platform();
  // The program becomes `ls`, which lists what it was given; the picker then prints its path.
  for (const std::string name : {"zenity", "xdg-open"})
    fake.add(name, "exec ls -l /proc/$$/fd > '" + (fake.path() / (name + ".fds")).string() + "'");
  struct Row {
    const char* what;
    const char* program;
    std::function<void()> start;
  } rows[] = {
      {"a picker", "zenity", [&] { (void)shell->pick_folder(); }},
      {"the file manager", "xdg-open", [&] { shell->open_folder(fake.path()); }},
      {"the web browser", "xdg-open", [&] { shell->open_url("https://vorlan.invalid/help"); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove(fake.path() / (std::string(r.program) + ".fds"));
    r.start();
    // Written in one piece when `ls` ends.
    std::string listing;
    for (int i = 0; i < 500 && listing.empty(); ++i) {
      if (auto t = vl_core::files::read_whole(fake.path() / (std::string(r.program) + ".fds"))) listing = *t;
      if (listing.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(listing.find(" 1 -> "), std::string::npos) << listing;
    EXPECT_EQ(held_besides_standard(listing), std::set<std::string>{}) << listing;
  }
  ::close(socket_left_open);
  ::close(file_left_open);
}

// The program ignores SIGPIPE while it talks to X; what it starts must not
// inherit that, or a script's `producer | head` would run on for ever.
TEST(LinuxShell, StartedProgramsEndOnABrokenPipeAsUsual) {
  FakePrograms fake;
  auto shell = Shell::platform();
  struct sigaction ignored {}, before{};
  ignored.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignored, &before), 0);
  for (const std::string name : {"zenity", "xdg-open"})
    fake.add(name, "exec grep SigIgn /proc/self/status > '" + (fake.path() / (name + ".sig")).string() + "'");
  struct Row {
    const char* program;
    std::function<void()> start;
  } rows[] = {
      {"zenity", [&] { (void)shell->pick_files(); }},
      {"xdg-open", [&] { shell->open_folder(fake.path()); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.program);
    const auto file = fake.path() / (std::string(r.program) + ".sig");
    r.start();
    std::string line;
    for (int i = 0; i < 500 && line.empty(); ++i) {
      if (auto t = vl_core::files::read_whole(file)) line = *t;
      if (line.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
    const auto mask = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << line;
  }
  sigaction(SIGPIPE, &before, nullptr);
}

TEST(Reveal, FolderOrItsItem) {
  vl_test::TempDir dir;
  RecordingShell shell;
  std::ofstream(dir / "f.txt") << "x";
  app::reveal(shell, dir.path());
  app::reveal(shell, dir / "f.txt");
  app::reveal(shell, dir / "missing.jsonl");
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"open_folder " + dir.path().string(),
                                                    "show_item " + (dir / "f.txt").string(),
                                                    "show_item " + (dir / "missing.jsonl").string()}));
}

TEST(Dropped, OnlyExistingAbsolutePathsWithoutDotDot) {
  vl_test::TempDir dir;
  fs::create_directories(dir / "d");
  std::ofstream(dir / "d" / "f.txt") << "x";
  fs::create_symlink(dir / "d" / "f.txt", dir / "link");
  const auto canon = fs::canonical(dir / "d" / "f.txt");
  EXPECT_EQ(accept_dropped((dir / "d" / "f.txt").string()), canon);
  EXPECT_EQ(accept_dropped((dir / "d").string()), fs::canonical(dir / "d"));
  EXPECT_EQ(accept_dropped((dir / "link").string()), canon);
  for (const std::string& bad : {std::string("https://example.com/x"), std::string("d/f.txt"), std::string(""),
                                 (dir / "d" / ".." / "d" / "f.txt").string(), (dir / "missing").string(),
                                 std::string("/dev/null"), (dir / "d" / "f.txt").string() + std::string(1, '\0') + "x"})
    EXPECT_FALSE(accept_dropped(bad)) << bad;
}

TEST(Hostname, Fallbacks) {
  const char* cn = std::getenv("COMPUTERNAME");
  const char* hn = std::getenv("HOSTNAME");
  const std::string saved_cn = cn ? cn : "", saved_hn = hn ? hn : "";
  setenv("COMPUTERNAME", "DESK-1", 1);
  setenv("HOSTNAME", "h", 1);
  EXPECT_EQ(app::hostname(), "DESK-1");
  setenv("COMPUTERNAME", "", 1);
  EXPECT_EQ(app::hostname(), "");
  unsetenv("COMPUTERNAME");
  EXPECT_EQ(app::hostname(), "h");
  unsetenv("HOSTNAME");
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  EXPECT_EQ(app::hostname(), buf[0] ? std::string(buf) : "This PC");
  if (cn) setenv("COMPUTERNAME", saved_cn.c_str(), 1);
  if (hn) setenv("HOSTNAME", saved_hn.c_str(), 1);
}

TEST(WindowKeys, EachFrameTakesOneChangeOfAKeyAndKeepsTheirOrder) {
  using Q = QueuedInput;
  auto press = [](int k, int mods = 0) { return Q{Q::Key, k, 0, GLFW_PRESS, mods}; };
  auto release = [](int k, int mods = 0) { return Q{Q::Key, k, 0, GLFW_RELEASE, mods}; };
  auto ch = [](char c) { return Q{Q::Char, 0, 0, 0, 0, unsigned(c)}; };
  auto button = [](int action) { return Q{Q::Button, GLFW_MOUSE_BUTTON_LEFT, 0, action, 0, 0, 10, 20}; };
  const int ctrl = GLFW_MOD_CONTROL;
  struct Case {
    const char* what;
    std::vector<Q> events;
    std::vector<size_t> shares;  // what each frame takes, until none is left
  };
  const std::vector<Case> cases = {
      {"two taps of one key", {press(GLFW_KEY_DOWN), release(GLFW_KEY_DOWN), press(GLFW_KEY_DOWN),
                               release(GLFW_KEY_DOWN)}, {1, 1, 1, 1}},
      {"typing passes at once",
       {press(GLFW_KEY_A), ch('a'), release(GLFW_KEY_A), press(GLFW_KEY_A), ch('a'), release(GLFW_KEY_A),
        press(GLFW_KEY_B, GLFW_MOD_SHIFT), ch('B'), release(GLFW_KEY_B, GLFW_MOD_SHIFT)},
       {9}},
      {"a character after Backspace waits for it",
       {press(GLFW_KEY_BACKSPACE), release(GLFW_KEY_BACKSPACE), press(GLFW_KEY_C), ch('c'), release(GLFW_KEY_C)},
       {1, 4}},
      {"a character no press typed", {press(GLFW_KEY_BACKSPACE), ch('x')}, {1, 1}},
      {"a shortcut", {press(GLFW_KEY_LEFT_CONTROL), press(GLFW_KEY_C, ctrl), release(GLFW_KEY_C, ctrl),
                      release(GLFW_KEY_LEFT_CONTROL)}, {2, 2}},
      {"a shortcut whose Ctrl goes up first",
       {press(GLFW_KEY_LEFT_CONTROL), press(GLFW_KEY_A, ctrl), release(GLFW_KEY_LEFT_CONTROL), release(GLFW_KEY_A)},
       {2, 2}},
      {"two keys", {press(GLFW_KEY_LEFT), press(GLFW_KEY_BACKSPACE)}, {1, 1}},
      {"characters alone", {ch('x'), ch('y'), ch('z')}, {3}},
      {"a click after typing comes with it",
       {press(GLFW_KEY_A), ch('a'), release(GLFW_KEY_A), button(GLFW_PRESS), button(GLFW_RELEASE)}, {4, 1}},
      {"a click after Backspace waits for it",
       {press(GLFW_KEY_BACKSPACE), release(GLFW_KEY_BACKSPACE), button(GLFW_PRESS), button(GLFW_RELEASE)},
       {1, 2, 1}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    std::deque<Q> q(c.events.begin(), c.events.end());
    std::vector<size_t> shares;
    while (size_t n = frame_share(q)) {
      shares.push_back(n);
      q.erase(q.begin(), q.begin() + std::ptrdiff_t(std::min(n, q.size())));
    }
    EXPECT_EQ(shares, c.shares) << c.what;
  }
}

}  // namespace
}  // namespace vlx_desk
