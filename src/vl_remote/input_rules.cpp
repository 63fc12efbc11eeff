#include "vl_remote/input_rules.h"

#include <algorithm>

namespace vl_remote::input {

MoveTarget move_target(int32_t x, int32_t y, int32_t origin_x, int32_t origin_y, VirtualDesktop desk) {
  int64_t cw = desk.width < 3 ? 2 : desk.width;
  int64_t ch = desk.height < 3 ? 2 : desk.height;
  int64_t px = std::clamp<int64_t>(int64_t{x} + origin_x - desk.x, 0, cw - 1);
  int64_t py = std::clamp<int64_t>(int64_t{y} + origin_y - desk.y, 0, ch - 1);
  return MoveTarget{static_cast<int32_t>(px), static_cast<int32_t>(py), static_cast<int32_t>(px * 65535 / (cw - 1)),
                    static_cast<int32_t>(py * 65535 / (ch - 1))};
}

int32_t wheel_clicks(int32_t amount, int32_t& carry) {
  int32_t a = std::clamp(amount, -WHEEL_LIMIT, WHEEL_LIMIT);
  // A turn the other way starts afresh: what was left of the old direction
  // must not eat into the new one.
  if ((a < 0 && carry > 0) || (a > 0 && carry < 0)) carry = 0;
  int32_t total = a + carry;
  int32_t clicks = total / WHEEL_CLICK;  // towards zero, so the carry keeps the sign
  carry = total - clicks * WHEEL_CLICK;
  return clicks;
}

bool is_extended(uint16_t vk) {
  return (vk >= 0x21 && vk <= 0x28) || (vk >= 0x2C && vk <= 0x2E) || (vk >= 0x5B && vk <= 0x5D) || vk == 0x6F ||
         vk == 0x90 || vk == 0xA3 || vk == 0xA5;
}

}  // namespace vl_remote::input
