// The clipboard reader on X11: a thread of its own that opens its own
// connection and a hidden window for each read, one conversion request at a
// time with a time limit.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "vl_remote/display_lock.h"
#include "vlx_desk/clipboard.h"

namespace vlx_desk {

namespace {

constexpr auto LIMIT = std::chrono::milliseconds(1000);

class X11Clipboard final : public ClipboardReader {
 public:
  X11Clipboard() : thread_([this] { loop(); }) { thread_.detach(); }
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
    for (;;) {
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return wanted_; });
        wanted_ = false;
      }
      // A connection per read: none is left open for the server to drop under us.
      Display* dpy = nullptr;
      {
        auto lock = vl_remote::display_open_close_lock();
        dpy = XOpenDisplay(nullptr);
      }
      if (!dpy) continue;
      const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
      auto got = read(dpy, win);
      XDestroyWindow(dpy, win);
      {
        auto lock = vl_remote::display_open_close_lock();
        XCloseDisplay(dpy);
      }
      if (got) {
        std::lock_guard lk(mu_);
        text_ = std::move(*got);
      }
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
  std::thread thread_;
};

}  // namespace

ClipboardReader& ClipboardReader::shared() {
  // Never destroyed: the reader's thread may still wait on a read at exit.
  static X11Clipboard* reader = new X11Clipboard();
  return *reader;
}

}  // namespace vlx_desk
