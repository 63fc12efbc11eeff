#pragma once
// An Xvfb of its own, the program started in a network namespace of its own
// with its folders in a temporary folder, and looks at the screen through Xlib.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <cstring>
#include <utility>
#include <vector>

#include <stb/stb_image_write.h>

#include "support/xvfb.h"

extern char** environ;

namespace vl_test {

// Runs a program to its end and gives its standard output.
inline std::string run_capture(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A name given here replaces the inherited one: with both present the
  // program would read the first, inherited DISPLAY.
  auto overridden = [&](const char* e) {
    for (const auto& o : env) {
      const auto eq = o.find('=');
      if (std::strncmp(e, o.c_str(), eq + 1) == 0) return true;
    }
    return false;
  };
  std::vector<std::string> env_all;
  for (char** e = environ; *e; ++e)
    if (!overridden(*e)) env_all.emplace_back(*e);
  for (const auto& e : env) env_all.push_back(e);
  for (auto& e : env_all) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  ::close(fds[0]);
  return out;
}

// A process started with an argument vector and an environment of our choosing.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& log) {
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> e = env;
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!log.empty()) {
      posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&& o) noexcept {
    stop();
    pid_ = std::exchange(o.pid_, -1);
    return *this;
  }
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  bool running() const {
    if (pid_ <= 0) return false;
    int st = 0;
    return ::waitpid(pid_, &st, WNOHANG) == 0;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A private X server with a client connection of the test's own, for
// screenshots.
class XServer {
 public:
  explicit XServer(int w = 1280, int h = 900) : x_(w, h) {}
  ~XServer() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  const std::string& display() const { return x_.display(); }
  Display* dpy() {
    if (!dpy_) dpy_ = XOpenDisplay(x_.display().c_str());
    return dpy_;
  }

 private:
  Xvfb x_;
  Display* dpy_ = nullptr;
};

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
constexpr Rgb rgb(uint32_t v) { return Rgb{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// Pixels as three bytes each, red, green and blue, row by row.
class Pixels {
 public:
  Pixels() = default;
  Pixels(int w, int h) : w_(w), h_(h), px_(size_t(w) * size_t(h) * 3) {}
  bool ok() const { return w_ > 0 && h_ > 0; }
  int width() const { return w_; }
  int height() const { return h_; }
  Rgb at(int x, int y) const {
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return {};
    const uint8_t* p = &px_[(size_t(y) * size_t(w_) + size_t(x)) * 3];
    return Rgb{p[0], p[1], p[2]};
  }
  void set(int x, int y, Rgb c) {
    uint8_t* p = &px_[(size_t(y) * size_t(w_) + size_t(x)) * 3];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  }
  const uint8_t* data() const { return px_.data(); }
  void save_png(const std::string& path) const {
    if (ok()) stbi_write_png(path.c_str(), w_, h_, 3, px_.data(), w_ * 3);
  }

 protected:
  int w_ = 0, h_ = 0;
  std::vector<uint8_t> px_;
};

// A copy of a window's pixels.
class Shot : public Pixels {
 public:
  Shot(Display* dpy, Window win) {
    XWindowAttributes wa{};
    if (!XGetWindowAttributes(dpy, win, &wa)) return;
    XImage* img = XGetImage(dpy, win, 0, 0, unsigned(wa.width), unsigned(wa.height), AllPlanes, ZPixmap);
    if (!img) return;
    Pixels::operator=(Pixels(wa.width, wa.height));
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x) {
        const unsigned long p = XGetPixel(img, x, y);
        set(x, y, Rgb{uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
      }
    XDestroyImage(img);
  }
  // Pixels of exactly this colour inside the rectangle.
  int count(int x0, int y0, int x1, int y1, Rgb c) const {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        if (at(x, y) == c) ++n;
    return n;
  }
};

// Waits up to `limit` for `cond`, checking every 50 ms.
// The limit is generous: a program under the sanitizers, started beside a
// whole test suite on two cores, takes seconds for what takes milliseconds
// alone, and a passing check returns as soon as it holds.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// Keeps a screenshot where VL_SHOTS names a folder, to look at after a run.
inline void keep(const Shot& s, const std::string& name) {
  if (const char* d = std::getenv("VL_SHOTS")) s.save_png(std::string(d) + "/" + name + ".png");
}

// The window system's close request (WM_DELETE_WINDOW), as a window manager
// sends it when the user closes the window.
inline void ask_to_close(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
}

// Someone at a display, working the program's windows with xdotool and
// looking at them. The pauses give the program a frame or two to answer, as
// a person's pace would.
class XUser {
 public:
  explicit XUser(XServer& x) : x_(x) {}

  std::string xdo(const std::vector<std::string>& args) const {
    std::vector<std::string> full = {"xdotool"};
    full.insert(full.end(), args.begin(), args.end());
    return run_capture(full, {"DISPLAY=" + x_.display()});
  }
  // The first window an xdotool search finds, once one shows; 0 if none does.
  Window find(const std::vector<std::string>& search) const {
    std::string out;
    eventually([&] {
      out = xdo(search);
      return !out.empty();
    }, std::chrono::seconds(60));  // a sanitizer build under load builds its font atlas slowly
    return out.empty() ? 0 : Window(std::stoul(out));
  }
  Shot shot(Window w) const {
    XSync(x_.dpy(), False);
    return Shot(x_.dpy(), w);
  }
  void click(Window w, int x, int y) const {
    xdo({"mousemove", "--window", std::to_string(w), std::to_string(x), std::to_string(y)});
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    xdo({"click", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  void type(Window w, int x, int y, const std::string& text) const {
    click(w, x, y);
    xdo({"type", "--delay", "30", text});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  void focus(Window w) const { xdo({"windowfocus", "--sync", std::to_string(w)}); }
  // The program's main window at a size where its pages need no scrolling.
  void size_and_focus(Window w, int width, int height) const {
    xdo({"windowsize", std::to_string(w), std::to_string(width), std::to_string(height)});
    focus(w);
  }

 private:
  XServer& x_;
};

}  // namespace vl_test
