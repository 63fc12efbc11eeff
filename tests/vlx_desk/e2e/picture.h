#pragma once
// Pixels read from an X server, and the comparisons the end-to-end tests make
// between the controlled display and the controlling window.
#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "x_session.h"

namespace vl_e2e {

using vl_test::Rgb;
using vl_test::rgb;

struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // [x0, x1) × [y0, y1)
  int w() const { return x1 - x0; }
  int h() const { return y1 - y0; }
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

class Picture : public vl_test::Pixels {
 public:
  using Pixels::Pixels;
  // The rectangle of a window (or the root window) as the server holds it
  // now; empty when the window is gone or the rectangle lies outside it.
  static Picture grab(Display* dpy, Drawable d, int x, int y, int w, int h);
  static Picture grab(Display* dpy, Window w);

  Picture crop(const Box& b) const;
  // Pixels of exactly this colour inside the box.
  int count(const Box& b, Rgb c) const;
  // Pixels whose every channel lies within `tol` of c.
  int count_near(const Box& b, Rgb c, int tol) const;
  // The bounding box of the pixels within `tol` of c inside `within`.
  Box bounds_of(const Box& within, Rgb c, int tol = 0) const;
};

// The picture scaled to w × h the way OpenGL's linear filter samples a
// texture without mipmaps: each target pixel's centre maps into the source
// and the four nearest texels are blended.
Picture scale_bilinear(const Picture& src, int w, int h);

// The part `region` of a window whose picture of `src` is painted over the
// rectangle (x, y, w, h) (fractions allowed), sampled as OpenGL's linear
// filter samples the texture.
Picture resample(const Picture& src, double x, double y, double w, double h, const Box& region);

// Peak signal-to-noise ratio over all three channels, in dB; +inf when equal.
double psnr(const Picture& a, const Picture& b);

// Number of pixels that differ, and where the first does.
struct Difference {
  long count = 0;
  int x = -1, y = -1;
};
Difference differ(const Picture& a, const Picture& b);

}  // namespace vl_e2e
