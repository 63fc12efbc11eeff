#pragma once
// The platform-free rules of capture: monitor naming and order, and drawing
// the cursor into a picture.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vl_remote/capture.h"

namespace vl_remote::capture {

// Removes every leading "\\.\" (repeatedly).
std::string strip_device_prefix(std::string name);

// One monitor as the platform reports it, before the rules apply.
struct RawMonitor {
  std::string name;
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool primary = false;
};

// Names stripped, sizes at least 1, sorted stably: primary first, then by x,
// then by y.
std::vector<MonitorInfo> arrange_monitors(const std::vector<RawMonitor>& raw);

// A cursor picture: premultiplied A, R, G, B in one u32 per pixel (A on top).
struct CursorImage {
  std::span<const uint32_t> argb;
  uint32_t width = 0, height = 0;
};

// Draws the cursor over a packed B, G, R, x picture with its top-left corner
// at (left, top) in the picture, clipped to the picture. The picture's fourth
// byte is left alone.
void blend_cursor(std::span<uint8_t> frame, uint32_t width, uint32_t height, const CursorImage& cursor,
                  int32_t left, int32_t top);

}  // namespace vl_remote::capture
