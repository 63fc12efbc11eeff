#include "e2e/world.h"

#include <X11/XKBlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace vl_e2e {

namespace {

// The program as built beside the test; VL_E2E_PROGRAM names another build.
std::string program() {
  if (const char* p = std::getenv("VL_E2E_PROGRAM")) return p;
  return std::string(VL_BINARY_DIR) + "/src/vlx_desk/vorlan";
}
const std::string PATH_TAIL = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

std::vector<std::string> split_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) lines.push_back(l);
  return lines;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string net_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec).string();
}

}  // namespace

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
#ifdef VL_E2E_SANITIZED
  limit *= 4;  // the programs run several times slower
#endif
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

std::string keysym_name(KeySym ks) {
  if (ks >= 0x1000100 && ks <= 0x110FFFF) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U%04lX", static_cast<unsigned long>(ks - 0x1000000));
    return buf;
  }
  const char* n = XKeysymToString(ks);
  return n ? n : "?";
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// ---- namespaces ----

namespace {

// CAP_SYS_ADMIN in the effective set, which unshare -n and veth pairs need;
// root in a container may lack it.
bool has_sys_admin() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
    return (caps >> 21) & 1;  // CAP_SYS_ADMIN
  }
  return false;
}

std::string find_unavailable() {
  if (!has_sys_admin()) return "network namespaces need CAP_SYS_ADMIN (run the test as root, outside a restricted container)";
  for (const char* tool : {"ip", "unshare", "nsenter", "setpriv"}) {
    if (vl_test::run_command("PATH=" + PATH_TAIL + " command -v " + std::string(tool) + " >/dev/null 2>&1") != 0)
      return std::string("no `") + tool + "` on this machine (scripts/setup.sh installs iproute2 and util-linux)";
  }
  // A throwaway namespace with a veth pair in it: the kernel may refuse either.
  std::string said;
  const int rc = vl_test::run_command(
      "PATH=" + PATH_TAIL +
          " unshare -n sh -c 'ip link set lo up && ip link add vlprobe0 type veth peer name vlprobe1' 2>&1",
      &said);
  if (rc != 0) {
    while (!said.empty() && said.back() == '\n') said.pop_back();
    return "this machine refuses a network namespace with a veth pair: " + (said.empty() ? "exit " + std::to_string(rc) : said);
  }
  return {};
}

}  // namespace

const std::string& namespaces_unavailable() {
  static const std::string why = find_unavailable();
  return why;
}

NetNs::NetNs()
    : holder_({"setpriv", "--pdeathsig", "KILL", "unshare", "-n", "sleep", "infinity"}, {"PATH=" + PATH_TAIL}, "") {
  const std::string ours = net_of(::getpid());
  if (!eventually([&] {
        const std::string theirs = net_of(pid());
        return !theirs.empty() && theirs != ours;
      }, 5s, 5ms))
    throw std::runtime_error("no network namespace");
  run({"ip", "link", "set", "lo", "up"});
}

int NetNs::run(const std::vector<std::string>& args) const {
  std::string cmd = "nsenter --net=" + path();
  for (const auto& a : args) cmd += " " + quoted(a);
  return vl_test::run_command(cmd + " >/dev/null 2>&1");
}

bool link(const NetNs& a, const std::string& addr_a, const std::string& name_a, const NetNs& b,
          const std::string& addr_b, const std::string& name_b) {
  // Both ends are made inside their namespaces: the test's own namespace
  // never holds them, so parallel tests cannot clash over names.
  const std::string cmd = "ip link add name " + name_a + " netns " + std::to_string(a.pid()) +
                          " type veth peer name " + name_b + " netns " + std::to_string(b.pid()) + " >/dev/null 2>&1";
  if (vl_test::run_command(cmd) != 0) return false;
  for (auto [ns, addr, name] : {std::tuple{&a, addr_a, name_a}, std::tuple{&b, addr_b, name_b}}) {
    if (ns->run({"ip", "addr", "add", addr, "dev", name}) != 0) return false;
    if (ns->run({"ip", "link", "set", name, "up"}) != 0) return false;
  }
  return true;
}

// ---- displays ----

XScreen::XScreen(int width, int height) : x_(width, height, {"-br"}), width_(width), height_(height) {
  // The programs' windows come and go while the test looks at them: a
  // request about a window that has just gone is no reason to stop.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  dpy_ = XOpenDisplay(x_.display().c_str());
  if (!dpy_) throw std::runtime_error("no display " + x_.display());
}

XScreen::~XScreen() {
  if (dpy_) XCloseDisplay(dpy_);
}

std::vector<std::string> XScreen::xdo(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"xdotool"};
  full.insert(full.end(), args.begin(), args.end());
  return split_lines(vl_test::run_capture(full, {"DISPLAY=" + name()}));
}

std::string XScreen::run(const std::vector<std::string>& args) {
  return vl_test::run_capture(args, {"DISPLAY=" + name()});
}

std::string XScreen::clipboard() {
  return vl_test::run_capture({"timeout", "3", "xclip", "-o", "-selection", "clipboard"}, {"DISPLAY=" + name()});
}

void XScreen::set_clipboard(const std::string& text) {
  const Atom selection = XInternAtom(dpy_, "CLIPBOARD", False);
  const Window before = XGetSelectionOwner(dpy_, selection);
  // xclip stays behind to serve the text; its output must not hold our pipe.
  vl_test::run_command("printf %s " + quoted(text) + " | DISPLAY=" + name() +
                       " xclip -selection clipboard -i >/dev/null 2>&1");
  // It takes the selection a moment after it was started.
  eventually([&] { return XGetSelectionOwner(dpy_, selection) != before && clipboard() == text; }, 3s, 10ms);
}

std::pair<int, int> XScreen::origin(Window w) {
  int x = 0, y = 0;
  Window child = 0;
  XSync(dpy_, False);
  auto old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
  XSync(dpy_, False);
  XSetErrorHandler(old);
  return {x, y};
}

std::pair<int, int> XScreen::size(Window w) {
  XSync(dpy_, False);
  auto old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XWindowAttributes wa{};
  const Status ok = XGetWindowAttributes(dpy_, w, &wa);
  XSync(dpy_, False);
  XSetErrorHandler(old);
  if (!ok) return {0, 0};
  return {wa.width, wa.height};
}

void XScreen::move_pointer(Window w, int x, int y) {
  xdo({"mousemove", "--window", std::to_string(w), std::to_string(x), std::to_string(y)});
}

void XScreen::click(Window w, int x, int y, int button) {
  move_pointer(w, x, y);
  std::this_thread::sleep_for(120ms);
  xdo({"click", std::to_string(button)});
  std::this_thread::sleep_for(150ms);
}

void XScreen::type_into(Window w, int x, int y, const std::string& text) {
  click(w, x, y);
  // Held for a while as a person would: the window reads shortcuts from the
  // keys held when it draws its next frame.
  xdo({"keydown", "ctrl+a", "sleep", "0.15", "keyup", "ctrl+a"});
  std::this_thread::sleep_for(80ms);
  xdo({"type", "--delay", "25", text});
  std::this_thread::sleep_for(150ms);
}

void XScreen::focus(Window w) { xdo({"windowfocus", "--sync", std::to_string(w)}); }

void XScreen::close_window(Window w) { vl_test::ask_to_close(dpy_, w); }

bool XScreen::nothing_pressed(std::string* what) {
  char keys[32] = {};
  XQueryKeymap(dpy_, keys);
  std::string held;
  for (int i = 0; i < 256; ++i)
    if (keys[i / 8] & (1 << (i % 8))) {
      const KeySym ks = XkbKeycodeToKeysym(dpy_, KeyCode(i), 0, 0);
      held += " key " + (ks == NoSymbol ? std::to_string(i) : keysym_name(ks));
    }
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
  for (int b = 1; b <= 5; ++b)
    if (mask & (Button1Mask << (b - 1))) held += " button " + std::to_string(b);
  if (what) *what = held;
  return held.empty();
}

void XScreen::raise(Window w) { xdo({"windowraise", std::to_string(w)}); }

std::vector<Window> XScreen::windows(pid_t pid, const std::string& name_regex) {
  std::vector<Window> out;
  for (const auto& l : xdo({"search", "--onlyvisible", "--pid", std::to_string(pid), "--name", name_regex}))
    out.push_back(Window(std::stoul(l)));
  return out;
}

std::optional<Window> XScreen::wait_window(pid_t pid, const std::string& name_regex, std::chrono::milliseconds limit) {
  std::optional<Window> found;
  eventually([&] {
    auto ws = windows(pid, name_regex);
    if (ws.empty()) return false;
    found = ws.front();
    return true;
  }, limit, 50ms);
  return found;
}

bool XScreen::gone(Window w) {
  XSync(dpy_, False);
  auto old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XWindowAttributes wa{};
  const Status ok = XGetWindowAttributes(dpy_, w, &wa);
  XSync(dpy_, False);
  XSetErrorHandler(old);
  return !ok || wa.map_state != IsViewable;
}

// ---- the program ----

Program::Program(XScreen& screen, const NetNs& ns, fs::path dir, std::string computer_name)
    : screen_(screen), ns_(ns), dir_(std::move(dir)), name_(std::move(computer_name)) {
  for (const char* d : {"home", "bin", "run", "in"}) fs::create_directories(dir_ / d);
  ::chmod((dir_ / "run").c_str(), 0700);
  std::ofstream(dir_ / "bin" / "zenity") << "#!/bin/sh\ncat \"$FAKE_PICK\"\n";
  ::chmod((dir_ / "bin" / "zenity").c_str(), 0755);
  // No connection server: nothing is looked up, the partner is dialled by address.
  fs::create_directories(dir_ / "home" / "vlx");
  std::ofstream(dir_ / "home" / "vlx" / "settings.json")
      << R"({"receive_dir":")" + receive_dir().string() + R"(","relay":""})";
}

void Program::will_pick(const std::vector<fs::path>& paths) {
  std::ofstream out(dir_ / "pick.txt");
  for (const auto& p : paths) out << p.string() << "\n";
}

std::string Program::log() const {
  std::ifstream in(dir_ / "program.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Program::start() {
  std::vector<std::string> env = {"PATH=" + (dir_ / "bin").string() + ":" + PATH_TAIL,
                                  "HOME=" + (dir_ / "home").string(),
                                  "DISPLAY=" + screen_.name(),
                                  "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                  "XDG_CONFIG_HOME=" + (dir_ / "home" / ".config").string(),
                                  "XDG_DATA_HOME=" + (dir_ / "home" / ".local").string(),
                                  "XDG_CACHE_HOME=" + (dir_ / "home" / ".cache").string(),
                                  "COMPUTERNAME=" + name_,
                                  "FAKE_PICK=" + (dir_ / "pick.txt").string(),
                                  "LIBGL_ALWAYS_SOFTWARE=1"};
  if (const char* xa = std::getenv("XAUTHORITY")) env.push_back(std::string("XAUTHORITY=") + xa);
  for (const char* pass : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
  main_ = 0;
  child_ = vl_test::Child({"setpriv", "--pdeathsig", "KILL", "nsenter", "--net=" + ns_.path(), program()}, env,
                          (dir_ / "program.log").string());
}

void Program::stop() { child_.stop(); }

void Program::kill_hard() {
  if (child_.pid() > 0) ::kill(child_.pid(), SIGKILL);
  child_.stop();
}

bool Program::show_main(int x, int y) {
  auto w = screen_.wait_window(pid(), "^Remote Access & File Transfer$");
  if (!w) return false;
  main_ = *w;
  screen_.xdo({"windowsize", std::to_string(main_), "980", "900"});
  screen_.xdo({"windowmove", std::to_string(main_), std::to_string(x), std::to_string(y)});
  return eventually([&] {
    auto [ox, oy] = screen_.origin(main_);
    Picture p = main_shot();
    return ox == x && oy == y && p.width() == 980 && p.height() == 900;
  });
}

}  // namespace vl_e2e
