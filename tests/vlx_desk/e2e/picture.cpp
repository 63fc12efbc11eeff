#include "e2e/picture.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vl_e2e {

namespace {

int shift_of(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

int trap(Display*, XErrorEvent*) { return 0; }

}  // namespace

Picture Picture::grab(Display* dpy, Drawable d, int x, int y, int w, int h) {
  if (w <= 0 || h <= 0) return {};
  // A window that went away between the search and the read is an empty
  // picture, not a fatal X error.
  XSync(dpy, False);
  auto old = XSetErrorHandler(trap);
  XImage* img = XGetImage(dpy, d, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
  XSync(dpy, False);
  XSetErrorHandler(old);
  if (!img) return {};
  Picture p(w, h);
  const int rs = shift_of(img->red_mask), gs = shift_of(img->green_mask), bs = shift_of(img->blue_mask);
  const bool fast = img->bits_per_pixel == 32 && img->byte_order == LSBFirst;
  for (int yy = 0; yy < h; ++yy) {
    const auto* row = reinterpret_cast<const uint32_t*>(img->data + size_t(yy) * size_t(img->bytes_per_line));
    for (int xx = 0; xx < w; ++xx) {
      const unsigned long v = fast ? row[xx] : XGetPixel(img, xx, yy);
      p.set(xx, yy, Rgb{uint8_t((v & img->red_mask) >> rs), uint8_t((v & img->green_mask) >> gs),
                        uint8_t((v & img->blue_mask) >> bs)});
    }
  }
  XDestroyImage(img);
  return p;
}

Picture Picture::grab(Display* dpy, Window win) {
  XSync(dpy, False);
  auto old = XSetErrorHandler(trap);
  XWindowAttributes wa{};
  const Status ok = XGetWindowAttributes(dpy, win, &wa);
  XSync(dpy, False);
  XSetErrorHandler(old);
  if (!ok) return {};
  return grab(dpy, win, 0, 0, wa.width, wa.height);
}

Picture Picture::crop(const Box& b) const {
  const int x0 = std::max(0, b.x0), y0 = std::max(0, b.y0), x1 = std::min(w_, b.x1), y1 = std::min(h_, b.y1);
  if (x1 <= x0 || y1 <= y0) return {};
  Picture out(x1 - x0, y1 - y0);
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) out.set(x - x0, y - y0, at(x, y));
  return out;
}

int Picture::count(const Box& b, Rgb c) const { return count_near(b, c, 0); }

int Picture::count_near(const Box& b, Rgb c, int tol) const {
  int n = 0;
  for (int y = std::max(0, b.y0); y < std::min(h_, b.y1); ++y)
    for (int x = std::max(0, b.x0); x < std::min(w_, b.x1); ++x) {
      const Rgb p = at(x, y);
      if (std::abs(p.r - c.r) <= tol && std::abs(p.g - c.g) <= tol && std::abs(p.b - c.b) <= tol) ++n;
    }
  return n;
}

Box Picture::bounds_of(const Box& within, Rgb c, int tol) const {
  Box out{std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), -1, -1};
  for (int y = std::max(0, within.y0); y < std::min(h_, within.y1); ++y)
    for (int x = std::max(0, within.x0); x < std::min(w_, within.x1); ++x) {
      const Rgb p = at(x, y);
      if (std::abs(p.r - c.r) <= tol && std::abs(p.g - c.g) <= tol && std::abs(p.b - c.b) <= tol) {
        out.x0 = std::min(out.x0, x);
        out.y0 = std::min(out.y0, y);
        out.x1 = std::max(out.x1, x + 1);
        out.y1 = std::max(out.y1, y + 1);
      }
    }
  if (out.x1 < 0) return {};
  return out;
}

Picture scale_bilinear(const Picture& src, int w, int h) { return resample(src, 0, 0, w, h, Box{0, 0, w, h}); }

Picture resample(const Picture& src, double px, double py, double pw, double ph, const Box& region) {
  Picture out(region.w(), region.h());
  const double sx = src.width() / pw, sy = src.height() / ph;
  for (int j = 0; j < region.h(); ++j) {
    const double v = std::clamp((region.y0 + j + 0.5 - py) * sy - 0.5, 0.0, double(src.height() - 1));
    const int y0 = int(v), y1 = std::min(y0 + 1, src.height() - 1);
    const double fy = v - y0;
    for (int i = 0; i < region.w(); ++i) {
      const double u = std::clamp((region.x0 + i + 0.5 - px) * sx - 0.5, 0.0, double(src.width() - 1));
      const int x0 = int(u), x1 = std::min(x0 + 1, src.width() - 1);
      const double fx = u - x0;
      const Rgb a = src.at(x0, y0), b = src.at(x1, y0), c = src.at(x0, y1), d = src.at(x1, y1);
      auto mix = [&](uint8_t pa, uint8_t pb, uint8_t pc, uint8_t pd) {
        const double top = pa + (pb - pa) * fx, bottom = pc + (pd - pc) * fx;
        return uint8_t(std::lround(top + (bottom - top) * fy));
      };
      out.set(i, j, Rgb{mix(a.r, b.r, c.r, d.r), mix(a.g, b.g, c.g, d.g), mix(a.b, b.b, c.b, d.b)});
    }
  }
  return out;
}

double psnr(const Picture& a, const Picture& b) {
  if (a.width() != b.width() || a.height() != b.height() || !a.ok()) return 0;
  double se = 0;
  const size_t n = size_t(a.width()) * size_t(a.height()) * 3;
  for (size_t i = 0; i < n; ++i) {
    const double d = double(a.data()[i]) - double(b.data()[i]);
    se += d * d;
  }
  if (se == 0) return std::numeric_limits<double>::infinity();
  return 10 * std::log10(255.0 * 255.0 / (se / double(n)));
}

Difference differ(const Picture& a, const Picture& b) {
  Difference d;
  if (a.width() != b.width() || a.height() != b.height()) {
    d.count = -1;
    return d;
  }
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (!(a.at(x, y) == b.at(x, y))) {
        if (d.count++ == 0) {
          d.x = x;
          d.y = y;
        }
      }
  return d;
}

}  // namespace vl_e2e
