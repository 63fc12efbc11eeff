#pragma once
// The end-to-end set-up: X displays of their own, network namespaces joined
// by veth pairs, and copies of the program `vorlan`, each on its display in
// its namespace with its own folders. Everything is driven from outside the
// way a person would: xdotool for the pointer and the keyboard, xclip for the
// clipboard, screenshots for what the windows show.
#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/picture.h"
#include "support/xvfb.h"
#include "x_session.h"

namespace vl_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits up to `limit` for `cond`, checking every `step`.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s,
                std::chrono::milliseconds step = 40ms);
double ms_since(Clock::time_point t);

// A keysym's name for messages ("Shift_L", "U043C"). Unicode keysyms are
// named here: Xlib allocates their names and never frees them.
std::string keysym_name(KeySym ks);

// Why this machine cannot give the test network namespaces joined by a veth
// pair (no CAP_SYS_ADMIN, a tool missing, namespaces or veth refused, as in
// a restricted container), or empty when it can. Asked once, then kept.
const std::string& namespaces_unavailable();

// A network namespace of its own, kept alive by a sleeping process that dies
// with the test. Nothing in it reaches any other namespace except through
// the links made by `link`.
class NetNs {
 public:
  NetNs();
  pid_t pid() const { return holder_.pid(); }
  std::string path() const { return "/proc/" + std::to_string(pid()) + "/ns/net"; }
  // Runs a command inside; its exit status.
  int run(const std::vector<std::string>& args) const;

 private:
  vl_test::Child holder_;
};

// A veth pair between two namespaces, its ends called `name_a` and `name_b`,
// up, with addresses like "10.250.0.1/30".
bool link(const NetNs& a, const std::string& addr_a, const std::string& name_a, const NetNs& b,
          const std::string& addr_b, const std::string& name_b);

// One X display with a connection of the test's own.
class XScreen {
 public:
  XScreen(int width, int height);
  ~XScreen();
  const std::string& name() const { return x_.display(); }
  Display* dpy() { return dpy_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // xdotool with these arguments; the lines it printed.
  std::vector<std::string> xdo(const std::vector<std::string>& args);
  // Another program run to its end on this display; what it printed.
  std::string run(const std::vector<std::string>& args);
  // The CLIPBOARD text, or empty when nobody owns it.
  std::string clipboard();
  // Makes an xclip process own CLIPBOARD with this text; it serves it until
  // another owner takes it over, or until the display goes.
  void set_clipboard(const std::string& text);

  Picture shot(Window w) { return Picture::grab(dpy_, w); }
  Picture shot(Window w, const Box& b) { return Picture::grab(dpy_, w, b.x0, b.y0, b.w(), b.h()); }
  Picture root_shot() { return Picture::grab(dpy_, DefaultRootWindow(dpy_), 0, 0, width_, height_); }
  // The window's position on the screen, and its size.
  std::pair<int, int> origin(Window w);
  std::pair<int, int> size(Window w);

  void move_pointer(Window w, int x, int y);
  void click(Window w, int x, int y, int button = 1);
  // Clicks into a text field, selects what it holds and types over it.
  void type_into(Window w, int x, int y, const std::string& text);
  void focus(Window w);
  // What a window manager sends when the user closes a window.
  void close_window(Window w);
  // No key and no button is down on this display.
  bool nothing_pressed(std::string* what = nullptr);
  void raise(Window w);

  // Windows of a process whose name matches the regular expression.
  std::vector<Window> windows(pid_t pid, const std::string& name_regex);
  std::optional<Window> wait_window(pid_t pid, const std::string& name_regex, std::chrono::milliseconds limit = 15s);
  bool gone(Window w);

 private:
  vl_test::Xvfb x_;
  Display* dpy_ = nullptr;
  int width_, height_;
};

// One copy of the program with its folders under `dir`: HOME, the receive
// folder "in", a picker that answers with the paths listed in "pick.txt".
class Program {
 public:
  Program(XScreen& screen, const NetNs& ns, fs::path dir, std::string computer_name);
  ~Program() { stop(); }
  void start();
  void stop();
  void kill_hard();
  bool running() const { return child_.running(); }
  pid_t pid() const { return child_.pid(); }

  XScreen& screen() { return screen_; }
  const fs::path& dir() const { return dir_; }
  fs::path receive_dir() const { return dir_ / "in"; }
  const std::string& name() const { return name_; }
  // The next pick of the stand-in file picker.
  void will_pick(const std::vector<fs::path>& paths);
  std::string log() const;

  // The main window, once it shows (moved to `at` and sized 980 × 900).
  Window main_window() const { return main_; }
  bool show_main(int x, int y);
  Picture main_shot() { return screen_.shot(main_); }

 private:
  XScreen& screen_;
  const NetNs& ns_;
  fs::path dir_;
  std::string name_;
  vl_test::Child child_;
  Window main_ = 0;
};

}  // namespace vl_e2e
