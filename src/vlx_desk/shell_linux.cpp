// The shell on Linux: zenity for the pickers and xdg-open for folders and web
// pages, each started with an argument vector (never through a shell) and
// with no descriptor of this process but its standard three: a file manager
// outlives the program, and must not keep its port, its connections or its
// files open after it (whatever opened them without close-on-exec).
#include <spawn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "vlx_desk/shell.h"

extern char** environ;

namespace vlx_desk {

namespace fs = std::filesystem;

namespace {

struct Spawned {
  pid_t pid = -1;
  int out = -1;  // read end of the child's stdout, when captured
};

Spawned spawn(const std::vector<std::string>& args, bool capture) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2] = {-1, -1};
  if (capture && ::pipe2(fds, O_CLOEXEC) != 0) return {};
  Spawned s;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&fa) == 0) {
    if (posix_spawnattr_init(&attr) == 0) {
      // The child starts without any descriptor above the standard three,
      // and with SIGPIPE at its default, which this process ignores while
      // it talks to X: a script's pipeline must end when its reader does.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      const bool ready = (!capture || posix_spawn_file_actions_adddup2(&fa, fds[1], 1) == 0) &&
                         posix_spawn_file_actions_addclosefrom_np(&fa, 3) == 0 &&
                         posix_spawnattr_setsigdefault(&attr, &pipe_signal) == 0 &&
                         posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF) == 0;
      if (!ready || posix_spawnp(&s.pid, argv[0], &fa, &attr, argv.data(), environ) != 0) s.pid = -1;
      posix_spawnattr_destroy(&attr);
    }
    posix_spawn_file_actions_destroy(&fa);
  }
  if (capture) {
    ::close(fds[1]);
    if (s.pid < 0) ::close(fds[0]); else s.out = fds[0];
  }
  return s;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a program and reaps it in the background.
void start(const std::vector<std::string>& args) {
  const Spawned s = spawn(args, false);
  if (s.pid > 0) std::thread([pid = s.pid] { wait_for(pid); }).detach();
}

// Runs a picker to its end: its lines of output, or none when cancelled.
std::optional<std::vector<std::string>> run_picker(const std::vector<std::string>& args) {
  Spawned s = spawn(args, true);
  if (s.pid < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const auto n = ::read(s.out, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(s.out);
  if (wait_for(s.pid) != 0) return std::nullopt;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    auto nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    if (nl > start) lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  if (lines.empty()) return std::nullopt;
  return lines;
}

// Only absolute paths reach the programs, so that none reads as an option.
std::string absolute_text(const fs::path& p) {
  std::error_code ec;
  auto a = fs::absolute(p, ec);
  return (ec ? p : a).string();
}

class LinuxShell final : public Shell {
 public:
  std::optional<std::vector<fs::path>> pick_files() override {
    auto lines = run_picker({"zenity", "--file-selection", "--multiple", "--separator=\n"});
    if (!lines) return std::nullopt;
    std::vector<fs::path> out;
    for (auto& l : *lines) out.emplace_back(std::move(l));
    return out;
  }
  std::optional<fs::path> pick_folder() override {
    auto lines = run_picker({"zenity", "--file-selection", "--directory"});
    if (!lines) return std::nullopt;
    return fs::path(lines->front());
  }
  void open_folder(const fs::path& dir) override { start({"xdg-open", absolute_text(dir)}); }
  // Without a portable way to select an item, its folder opens.
  void show_item(const fs::path& item) override {
    fs::path parent = fs::path(absolute_text(item)).parent_path();
    start({"xdg-open", parent.empty() ? "/" : parent.string()});
  }
  void open_url(const std::string& url) override { start({"xdg-open", url}); }
};

}  // namespace

std::unique_ptr<Shell> Shell::platform() { return std::make_unique<LinuxShell>(); }

}  // namespace vlx_desk
