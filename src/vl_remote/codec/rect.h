#pragma once
#include <cstdint>

namespace vl_remote::codec {

// A rectangle of the remote picture in pixels; also one entry of the
// encoder's tile grid.
struct Rect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  bool operator==(const Rect&) const = default;
};

}  // namespace vl_remote::codec
