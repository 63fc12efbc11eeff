#pragma once
// Where the partner's picture goes in the session window, and which pixel of
// the partner's screen a window position stands for. Positions are in the
// toolkit's points; the picture's size is in the partner's pixels.
#include <cstdint>
#include <optional>

namespace vlx_desk::remote {

struct Vec2 {
  float x = 0;
  float y = 0;
  bool operator==(const Vec2&) const = default;
};

// An axis-aligned rectangle; empty when max < min on either axis.
struct Box {
  Vec2 min;
  Vec2 max;
  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
  Vec2 center() const { return {(min.x + max.x) / 2, (min.y + max.y) / 2}; }
  // Edges included; an empty box holds nothing.
  bool contains(Vec2 p) const { return p.x >= min.x && p.x <= max.x && p.y >= min.y && p.y <= max.y; }
  bool operator==(const Box&) const = default;
};

Box intersect(const Box& a, const Box& b);

enum class Sizing : uint8_t { Fit, Actual };

struct Placement {
  Box picture;  // where the whole picture is painted (may reach past the area)
  Box visible;  // the part of the picture inside the area
};

// The picture of `width` × `height` pixels in `area`, with `pixels_per_point`
// the window's scale. Fit: scaled down to fit and centred, never enlarged.
// Actual: one pixel per window pixel; a picture smaller than the area is
// centred, a larger one pans with `hover` (the pointer's position, absent when
// it is not over the window, which shows the picture's middle): the pointer at
// the left edge shows the picture's left edge, at the right edge its right edge.
Placement place_picture(const Box& area, float pixels_per_point, uint32_t width, uint32_t height, Sizing sizing,
                        std::optional<Vec2> hover);

// Truncated toward zero; beyond the range gives the nearest end; NaN gives 0.
int32_t saturate_i32(float v);

struct Pixel {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Pixel&) const = default;
};

// The pixel of a `width` × `height` screen under window position `p`, clamped
// to the screen so that positions outside the picture give its nearest edge.
// A screen of width or height 0 gives 0 on that axis.
Pixel map_to_remote(Vec2 p, const Box& picture, uint32_t width, uint32_t height);

}  // namespace vlx_desk::remote
