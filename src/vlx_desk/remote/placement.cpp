#include "vlx_desk/remote/placement.h"

#include <algorithm>
#include <cmath>

namespace vlx_desk::remote {

Box intersect(const Box& a, const Box& b) {
  return {{std::max(a.min.x, b.min.x), std::max(a.min.y, b.min.y)},
          {std::min(a.max.x, b.max.x), std::min(a.max.y, b.max.y)}};
}

namespace {

// Where the picture starts on one axis at actual size.
float actual_min(float area_min, float area_size, float size, float pointer) {
  float t = area_size > 0 ? (pointer - area_min) / area_size : 0.5f;
  if (!(t >= 0)) t = 0;  // also NaN
  t = std::min(t, 1.0f);
  return area_min + std::max((area_size - size) / 2, 0.0f) - std::max(size - area_size, 0.0f) * t;
}

}  // namespace

Placement place_picture(const Box& area, float pixels_per_point, uint32_t width, uint32_t height, Sizing sizing,
                        std::optional<Vec2> hover) {
  const float ppp = pixels_per_point > 0 ? pixels_per_point : 1.0f;
  const Vec2 size{static_cast<float>(width) / ppp, static_cast<float>(height) / ppp};
  Placement out;
  if (sizing == Sizing::Fit) {
    float s = 1.0f;
    if (size.x > 0) s = std::min(s, area.width() / size.x);
    if (size.y > 0) s = std::min(s, area.height() / size.y);
    s = std::max(s, 0.0f);
    const Vec2 c = area.center();
    const Vec2 half{size.x * s / 2, size.y * s / 2};
    out.picture = {{c.x - half.x, c.y - half.y}, {c.x + half.x, c.y + half.y}};
  } else {
    const Vec2 q = hover.value_or(area.center());
    const Vec2 min{actual_min(area.min.x, area.width(), size.x, q.x), actual_min(area.min.y, area.height(), size.y, q.y)};
    out.picture = {min, {min.x + size.x, min.y + size.y}};
  }
  out.visible = intersect(out.picture, area);
  return out;
}

int32_t saturate_i32(float v) {
  if (std::isnan(v)) return 0;
  // 2^31 is exact in float; every float below it truncates into range.
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

namespace {

int32_t map_axis(float p, float min, float size, uint32_t pixels) {
  if (pixels == 0) return 0;
  const int32_t v = saturate_i32((p - min) / size * static_cast<float>(pixels));
  // v is at most INT32_MAX, so the clamped value fits again.
  return static_cast<int32_t>(std::clamp<int64_t>(v, 0, int64_t(pixels) - 1));
}

}  // namespace

Pixel map_to_remote(Vec2 p, const Box& picture, uint32_t width, uint32_t height) {
  return {map_axis(p.x, picture.min.x, picture.width(), width), map_axis(p.y, picture.min.y, picture.height(), height)};
}

}  // namespace vlx_desk::remote
