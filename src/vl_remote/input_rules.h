#pragma once
// The rules of input injection, apart from the calls that inject: where a
// mouse move lands, how wheel amounts become clicks (input_rules.cpp, free of
// the platform), and which X11 keysym a virtual-key code or a typed character
// means (input_keysyms_x11.cpp, X11's numbering).
#include <cstdint>
#include <string_view>
#include <vector>

namespace vl_remote::input {

// The whole desktop's rectangle as the system reports it.
struct VirtualDesktop {
  int32_t x = 0, y = 0;
  int32_t width = 0, height = 0;
};

// A mouse move's target: the clamped pixel relative to the desktop's corner
// and the same point on the 0..65535 absolute scale.
struct MoveTarget {
  int32_t px = 0, py = 0;
  int32_t dx = 0, dy = 0;
};

// (x, y) relative to the monitor at (origin_x, origin_y); widths and heights
// below 3 count as 2.
MoveTarget move_target(int32_t x, int32_t y, int32_t origin_x, int32_t origin_y, VirtualDesktop desk);

inline constexpr int32_t WHEEL_LIMIT = 2400;
inline constexpr int32_t WHEEL_CLICK = 120;

// A wheel amount clamped to +-WHEEL_LIMIT and turned into whole clicks; the
// remainder below a click is carried to the next event of the same axis
// that turns the same way (a turn the other way drops it).
int32_t wheel_clicks(int32_t amount, int32_t& carry);

// One key transition. keysym 0: the code names no key this system has.
struct KeyEvent {
  uint16_t vk = 0;
  uint32_t keysym = 0;
  bool down = false;
  bool extended = false;
};

// Virtual-key codes 1..254 are keys; others are ignored.
inline bool is_key(uint16_t vk) { return vk >= 1 && vk <= 254; }
bool is_extended(uint16_t vk);
// X11-bound (input_keysyms_x11.cpp): the keysym of a virtual-key code.
uint32_t keysym_of(uint16_t vk);
KeyEvent key_event(uint16_t vk, bool down);

// Where a virtual key's letter, digit or punctuation sits on a US keyboard:
// the XKB name of that key ("AC01" for A) and its evdev code (KEY_A, 30).
// Such a key is a place on the keyboard: where the host's layout has no key
// for its Latin symbol, the key at that place is pressed and types whatever
// the layout puts there. No name (nullptr) for every other code.
struct KeyPosition {
  const char* name = nullptr;
  uint16_t evdev = 0;
};
// X11-bound (input_keysyms_x11.cpp): evdev's numbering of the keys.
KeyPosition key_position(uint16_t vk);

inline constexpr size_t MAX_TEXT_CHARS = 4096;
// X11-bound (input_keysyms_x11.cpp): the keysyms that type the first MAX_TEXT_CHARS characters of a UTF-8
// text (invalid bytes type U+FFFD).
std::vector<uint32_t> text_keysyms(std::string_view text);

}  // namespace vl_remote::input
