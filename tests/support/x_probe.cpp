#include "support/x_probe.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <stdexcept>

namespace vl_test {

struct XProbe::State {
  Display* d = nullptr;
  Window win = 0;
  GC gc = nullptr;
  int width = 0, height = 0;
  std::mutex m;
  std::vector<ProbeEvent> events;
  std::atomic<bool> stop{false};
  std::atomic<bool> mapped{false};
};

uint32_t XProbe::block_colour(int bx, int by) {
  uint32_t r = (bx * 37 + 11) & 0xff, g = (by * 59 + 23) & 0xff, b = ((bx + by) * 17 + 5) & 0xff;
  return (r << 16) | (g << 8) | b;
}

XProbe::XProbe(int x, int y, int width, int height) : s_(std::make_unique<State>()) {
  XInitThreads();
  s_->d = XOpenDisplay(nullptr);
  if (!s_->d) throw std::runtime_error("probe: no display");
  Display* d = s_->d;
  s_->width = width;
  s_->height = height;
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.event_mask = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                 PointerMotionMask | StructureNotifyMask;
  s_->win = XCreateWindow(d, DefaultRootWindow(d), x, y, width, height, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
  s_->gc = XCreateGC(d, s_->win, 0, nullptr);
  // An empty cursor, so that pictures of the window are the painted blocks.
  char zero = 0;
  Pixmap blank = XCreateBitmapFromData(d, s_->win, &zero, 1, 1);
  XColor black{};
  Cursor none = XCreatePixmapCursor(d, blank, blank, &black, &black, 0, 0);
  XDefineCursor(d, s_->win, none);
  XFreePixmap(d, blank);
  XMapRaised(d, s_->win);
  XSync(d, False);
  loop_ = std::thread([this] { run(); });
  for (int i = 0; i < 300 && !s_->mapped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  XSetInputFocus(d, s_->win, RevertToParent, CurrentTime);
  paint();
}

XProbe::~XProbe() {
  s_->stop = true;
  loop_.join();
  XFreeGC(s_->d, s_->gc);
  XDestroyWindow(s_->d, s_->win);
  XCloseDisplay(s_->d);
}

void XProbe::paint() {
  Display* d = s_->d;
  for (int by = 0; by * 64 < s_->height; ++by)
    for (int bx = 0; bx * 64 < s_->width; ++bx) {
      XSetForeground(d, s_->gc, block_colour(bx, by));
      XFillRectangle(d, s_->win, s_->gc, bx * 64, by * 64, 64, 64);
    }
  XSync(d, False);
}

void XProbe::run() {
  Display* d = s_->d;
  while (!s_->stop) {
    if (XPending(d) == 0) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, 10);
      continue;
    }
    XEvent ev;
    XNextEvent(d, &ev);
    ProbeEvent pe{};
    switch (ev.type) {
      case MapNotify:
        s_->mapped = true;
        continue;
      case MappingNotify:
        XRefreshKeyboardMapping(&ev.xmapping);
        continue;
      case KeyPress:
      case KeyRelease: {
        char buf[16];
        KeySym ks = 0;
        XLookupString(&ev.xkey, buf, sizeof buf, &ks, nullptr);
        pe = ProbeEvent{ev.type == KeyPress ? ProbeEvent::KeyDown : ProbeEvent::KeyUp, ks, 0, ev.xkey.x_root,
                        ev.xkey.y_root, ev.xkey.state};
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        pe = ProbeEvent{ev.type == ButtonPress ? ProbeEvent::ButtonDown : ProbeEvent::ButtonUp, 0,
                        ev.xbutton.button, ev.xbutton.x_root, ev.xbutton.y_root, ev.xbutton.state};
        break;
      case MotionNotify:
        pe = ProbeEvent{ProbeEvent::Motion, 0, 0, ev.xmotion.x_root, ev.xmotion.y_root, ev.xmotion.state};
        break;
      default:
        continue;
    }
    std::lock_guard lock(s_->m);
    s_->events.push_back(pe);
  }
}

std::vector<ProbeEvent> XProbe::events() {
  std::lock_guard lock(s_->m);
  return s_->events;
}

void XProbe::clear_events() {
  std::lock_guard lock(s_->m);
  s_->events.clear();
}

bool XProbe::wait_for(const std::function<bool(const std::vector<ProbeEvent>&)>& done,
                      std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done(events())) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void XProbe::fill(int x, int y, int width, int height, uint32_t rgb) {
  XSetForeground(s_->d, s_->gc, rgb);
  XFillRectangle(s_->d, s_->win, s_->gc, x, y, width, height);
  XSync(s_->d, False);
}

void XProbe::show_cursor(int size, uint32_t rgb, int hot_x, int hot_y) {
  Display* d = s_->d;
  int stride = (size + 7) / 8;
  std::vector<char> ones(static_cast<size_t>(stride) * size, static_cast<char>(0xff));
  Pixmap bits = XCreateBitmapFromData(d, s_->win, ones.data(), size, size);
  XColor fg{};
  fg.red = static_cast<unsigned short>(((rgb >> 16) & 0xff) * 257);
  fg.green = static_cast<unsigned short>(((rgb >> 8) & 0xff) * 257);
  fg.blue = static_cast<unsigned short>((rgb & 0xff) * 257);
  XColor bg = fg;
  Cursor c = XCreatePixmapCursor(d, bits, bits, &fg, &bg, hot_x, hot_y);
  XDefineCursor(d, s_->win, c);
  XFreePixmap(d, bits);
  XFreeCursor(d, c);
  XSync(d, False);
}

void XProbe::warp(int x, int y) {
  XWarpPointer(s_->d, None, DefaultRootWindow(s_->d), 0, 0, 0, 0, x, y);
  XSync(s_->d, False);
}

}  // namespace vl_test

namespace vl_test {

void XProbe::hide_cursor() {
  char zero = 0;
  Pixmap blank = XCreateBitmapFromData(s_->d, s_->win, &zero, 1, 1);
  XColor black{};
  Cursor none = XCreatePixmapCursor(s_->d, blank, blank, &black, &black, 0, 0);
  XDefineCursor(s_->d, s_->win, none);
  XFreePixmap(s_->d, blank);
  XFreeCursor(s_->d, none);
  XSync(s_->d, False);
}

void XProbe::focus() {
  XSetInputFocus(s_->d, s_->win, RevertToParent, CurrentTime);
  XSync(s_->d, False);
}

}  // namespace vl_test
