#include "support/x_animator.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdexcept>

namespace vl_test {

struct XAnimator::State {
  Display* d = nullptr;
  Window win = 0;
  GC gc = nullptr;
  int width = 0, height = 0;
};

XAnimator::XAnimator(int x, int y, int width, int height) : s_(std::make_unique<State>()) {
  XInitThreads();
  s_->d = XOpenDisplay(nullptr);
  if (!s_->d) throw std::runtime_error("animator: no display");
  Display* d = s_->d;
  s_->width = width;
  s_->height = height;
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = 0;
  s_->win = XCreateWindow(d, DefaultRootWindow(d), x, y, width, height, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XGCValues v{};
  v.graphics_exposures = False;  // scrolling needs no expose events back
  s_->gc = XCreateGC(d, s_->win, GCGraphicsExposures, &v);
  char zero = 0;
  Pixmap blank = XCreateBitmapFromData(d, s_->win, &zero, 1, 1);
  XColor black{};
  Cursor none = XCreatePixmapCursor(d, blank, blank, &black, &black, 0, 0);
  XDefineCursor(d, s_->win, none);
  XFreePixmap(d, blank);
  XMapRaised(d, s_->win);
  XSync(d, False);
}

XAnimator::~XAnimator() {
  stop();
  XFreeGC(s_->d, s_->gc);
  XDestroyWindow(s_->d, s_->win);
  XCloseDisplay(s_->d);
}

void XAnimator::start(std::chrono::milliseconds period) {
  stop_ = false;
  loop_ = std::thread([this, period] {
    while (!stop_) {
      draw(frames_.load() + 1);
      XSync(s_->d, False);
      ++frames_;
      if (period.count() > 0) std::this_thread::sleep_for(period);
    }
  });
}

void XAnimator::stop() {
  stop_ = true;
  if (loop_.joinable()) loop_.join();
  XSync(s_->d, False);
}

void XAnimator::draw(uint64_t n) {
  Display* d = s_->d;
  const int w = s_->width, h = s_->height;
  // Scroll up by one text line and write a new one at the bottom.
  constexpr int LINE = 12;
  XCopyArea(d, s_->win, s_->win, s_->gc, 0, LINE, w, h - LINE, 0, 0);
  XSetForeground(d, s_->gc, 0x101010);
  XFillRectangle(d, s_->win, s_->gc, 0, h - LINE, w, LINE);
  XSetForeground(d, s_->gc, 0x30c030 + static_cast<uint32_t>((n * 7) & 0x3f));
  for (int i = 0; i < 24; ++i) {
    const int len = static_cast<int>((n * 13 + i * 29) % 9) + 2;
    XFillRectangle(d, s_->win, s_->gc, i * 13, h - LINE + 2, len, LINE - 4);
  }
  // A box that travels, as in a video.
  const int bx = static_cast<int>(n * 5 % static_cast<uint64_t>(w - 40));
  XSetForeground(d, s_->gc, static_cast<uint32_t>(n * 0x0a1b2c) & 0xffffff);
  XFillRectangle(d, s_->win, s_->gc, bx, h / 3, 40, 40);
}

std::vector<uint32_t> screen_pixels(int x, int y, int width, int height) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) throw std::runtime_error("screen_pixels: no display");
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, width, height, AllPlanes, ZPixmap);
  if (!img) {
    XCloseDisplay(d);
    throw std::runtime_error("screen_pixels: XGetImage failed");
  }
  std::vector<uint32_t> px(static_cast<size_t>(width) * height);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) px[static_cast<size_t>(r) * width + c] = XGetPixel(img, c, r) & 0xffffff;
  XDestroyImage(img);
  XCloseDisplay(d);
  return px;
}

CpuLoad::CpuLoad(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this] {
      volatile uint64_t x = 0;
      while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005u + 1;
    });
}

CpuLoad::~CpuLoad() {
  stop_ = true;
  for (auto& t : threads_) t.join();
}

}  // namespace vl_test
