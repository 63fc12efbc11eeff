#include "vl_remote/capture_rules.h"

#include <algorithm>

namespace vl_remote::capture {

std::string strip_device_prefix(std::string name) {
  static constexpr std::string_view PREFIX = "\\\\.\\";
  size_t at = 0;
  while (name.compare(at, PREFIX.size(), PREFIX) == 0) at += PREFIX.size();
  return name.substr(at);
}

std::vector<MonitorInfo> arrange_monitors(const std::vector<RawMonitor>& raw) {
  std::vector<MonitorInfo> out;
  out.reserve(raw.size());
  for (const auto& m : raw) {
    int64_t w = int64_t{m.right} - m.left;
    int64_t h = int64_t{m.bottom} - m.top;
    out.push_back(MonitorInfo{strip_device_prefix(m.name), m.left, m.top,
                              static_cast<uint32_t>(std::max<int64_t>(1, w)),
                              static_cast<uint32_t>(std::max<int64_t>(1, h)), m.primary});
  }
  std::stable_sort(out.begin(), out.end(), [](const MonitorInfo& a, const MonitorInfo& b) {
    return std::tuple(!a.primary, a.x, a.y) < std::tuple(!b.primary, b.x, b.y);
  });
  return out;
}

void blend_cursor(std::span<uint8_t> frame, uint32_t width, uint32_t height, const CursorImage& c, int32_t left,
                  int32_t top) {
  int64_t x0 = std::max<int64_t>(0, left), y0 = std::max<int64_t>(0, top);
  int64_t x1 = std::min<int64_t>(width, int64_t{left} + c.width);
  int64_t y1 = std::min<int64_t>(height, int64_t{top} + c.height);
  for (int64_t y = y0; y < y1; ++y) {
    const uint32_t* src = c.argb.data() + (y - top) * c.width + (x0 - left);
    uint8_t* dst = frame.data() + (y * width + x0) * 4;
    for (int64_t x = x0; x < x1; ++x, ++src, dst += 4) {
      uint32_t p = *src;
      uint32_t a = p >> 24;
      if (a == 0) continue;
      uint32_t keep = 255 - a;
      // Premultiplied "over": source plus what shows through.
      dst[0] = static_cast<uint8_t>(std::min<uint32_t>(255, (p & 0xff) + (dst[0] * keep + 127) / 255));
      dst[1] = static_cast<uint8_t>(std::min<uint32_t>(255, ((p >> 8) & 0xff) + (dst[1] * keep + 127) / 255));
      dst[2] = static_cast<uint8_t>(std::min<uint32_t>(255, ((p >> 16) & 0xff) + (dst[2] * keep + 127) / 255));
    }
  }
}

}  // namespace vl_remote::capture
