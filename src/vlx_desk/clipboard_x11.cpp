// The clipboard reader on X11: its own connection and a hidden window on a
// thread of its own, one conversion request at a time with a time limit.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "vlx_desk/clipboard.h"

namespace vlx_desk {

namespace {

constexpr auto LIMIT = std::chrono::milliseconds(1000);

class X11Clipboard final : public ClipboardReader {
 public:
  X11Clipboard() : thread_([this] { loop(); }) {}
  ~X11Clipboard() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  std::string text() override {
    std::lock_guard lk(mu_);
    return text_;
  }
  void refresh() override {
    {
      std::lock_guard lk(mu_);
      wanted_ = true;
    }
    cv_.notify_all();
  }

 private:
  void loop() {
    Display* dpy = nullptr;
    Window win = 0;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || wanted_; });
        if (stop_) break;
        wanted_ = false;
      }
      if (!dpy) {
        dpy = XOpenDisplay(nullptr);
        if (!dpy) continue;
        win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
      }
      if (auto got = read(dpy, win)) {
        std::lock_guard lk(mu_);
        text_ = std::move(*got);
      }
    }
    if (dpy) {
      XDestroyWindow(dpy, win);
      XCloseDisplay(dpy);
    }
  }

  static std::optional<std::string> read(Display* dpy, Window win) {
    const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    const Atom prop = XInternAtom(dpy, "VORLAN_CLIP", False);
    if (XGetSelectionOwner(dpy, clipboard) == None) return std::string();
    XConvertSelection(dpy, clipboard, utf8, prop, win, CurrentTime);
    XFlush(dpy);
    const auto until = std::chrono::steady_clock::now() + LIMIT;
    for (;;) {
      while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type != SelectionNotify || ev.xselection.requestor != win) continue;
        if (ev.xselection.property == None) return std::string();
        Atom type = None;
        int format = 0;
        unsigned long n = 0, left = 0;
        unsigned char* data = nullptr;
        // At most 1 MiB of text; larger transfers (INCR) are not taken.
        XGetWindowProperty(dpy, win, prop, 0, (1 << 20) / 4, True, AnyPropertyType, &type, &format, &n, &left,
                           &data);
        std::optional<std::string> out;
        if (data && format == 8 && type == utf8) out = std::string(reinterpret_cast<char*>(data), n);
        if (data) XFree(data);
        return out;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return std::nullopt;
      pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
      ::poll(&pfd, 1, int(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool wanted_ = true;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

ClipboardReader& ClipboardReader::shared() {
  static X11Clipboard reader;
  return reader;
}

}  // namespace vlx_desk
