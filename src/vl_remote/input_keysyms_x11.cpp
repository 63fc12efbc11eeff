// Which X11 keysym a virtual-key code or a typed character means: the
// numbers are X11's (X11/keysym.h), so this half of the input rules is bound
// to the platform, though it calls nothing of it.
#include <X11/keysym.h>

#include <array>

#include "vl_core/utf8.h"
#include "vl_remote/input_rules.h"

namespace vl_remote::input {

namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  t[0x08] = XK_BackSpace;
  t[0x09] = XK_Tab;
  t[0x0C] = XK_Clear;
  t[0x0D] = XK_Return;
  t[0x10] = XK_Shift_L;
  t[0x11] = XK_Control_L;
  t[0x12] = XK_Alt_L;
  t[0x13] = XK_Pause;
  t[0x14] = XK_Caps_Lock;
  t[0x1B] = XK_Escape;
  t[0x20] = XK_space;
  t[0x21] = XK_Prior;
  t[0x22] = XK_Next;
  t[0x23] = XK_End;
  t[0x24] = XK_Home;
  t[0x25] = XK_Left;
  t[0x26] = XK_Up;
  t[0x27] = XK_Right;
  t[0x28] = XK_Down;
  t[0x29] = XK_Select;
  t[0x2A] = XK_Print;
  t[0x2B] = XK_Execute;
  t[0x2C] = XK_Print;
  t[0x2D] = XK_Insert;
  t[0x2E] = XK_Delete;
  t[0x2F] = XK_Help;
  for (uint32_t i = 0; i < 10; ++i) t[0x30 + i] = XK_0 + i;
  for (uint32_t i = 0; i < 26; ++i) t[0x41 + i] = XK_a + i;
  t[0x5B] = XK_Super_L;
  t[0x5C] = XK_Super_R;
  t[0x5D] = XK_Menu;
  for (uint32_t i = 0; i < 10; ++i) t[0x60 + i] = XK_KP_0 + i;
  t[0x6A] = XK_KP_Multiply;
  t[0x6B] = XK_KP_Add;
  t[0x6C] = XK_KP_Separator;
  t[0x6D] = XK_KP_Subtract;
  t[0x6E] = XK_KP_Decimal;
  t[0x6F] = XK_KP_Divide;
  for (uint32_t i = 0; i < 24; ++i) t[0x70 + i] = XK_F1 + i;
  t[0x90] = XK_Num_Lock;
  t[0x91] = XK_Scroll_Lock;
  t[0xA0] = XK_Shift_L;
  t[0xA1] = XK_Shift_R;
  t[0xA2] = XK_Control_L;
  t[0xA3] = XK_Control_R;
  t[0xA4] = XK_Alt_L;
  t[0xA5] = XK_Alt_R;
  t[0xAD] = 0x1008FF12;  // XF86AudioMute
  t[0xAE] = 0x1008FF11;  // XF86AudioLowerVolume
  t[0xAF] = 0x1008FF13;  // XF86AudioRaiseVolume
  t[0xB0] = 0x1008FF17;  // XF86AudioNext
  t[0xB1] = 0x1008FF16;  // XF86AudioPrev
  t[0xB2] = 0x1008FF15;  // XF86AudioStop
  t[0xB3] = 0x1008FF14;  // XF86AudioPlay
  t[0xBA] = XK_semicolon;
  t[0xBB] = XK_equal;
  t[0xBC] = XK_comma;
  t[0xBD] = XK_minus;
  t[0xBE] = XK_period;
  t[0xBF] = XK_slash;
  t[0xC0] = XK_grave;
  t[0xDB] = XK_bracketleft;
  t[0xDC] = XK_backslash;
  t[0xDD] = XK_bracketright;
  t[0xDE] = XK_apostrophe;
  t[0xE2] = XK_less;
  return t;
}

constexpr std::array<uint32_t, 256> KEYSYMS = make_table();

struct Place {
  uint16_t vk;
  const char* name;
  uint16_t evdev;
};

// The US keyboard's rows, with the codes of linux/input-event-codes.h.
constexpr Place PLACES[] = {
    {'1', "AE01", 2},  {'2', "AE02", 3},  {'3', "AE03", 4},  {'4', "AE04", 5},  {'5', "AE05", 6},
    {'6', "AE06", 7},  {'7', "AE07", 8},  {'8', "AE08", 9},  {'9', "AE09", 10}, {'0', "AE10", 11},
    {0xBD, "AE11", 12}, {0xBB, "AE12", 13},                                                          // - =
    {'Q', "AD01", 16}, {'W', "AD02", 17}, {'E', "AD03", 18}, {'R', "AD04", 19}, {'T', "AD05", 20},
    {'Y', "AD06", 21}, {'U', "AD07", 22}, {'I', "AD08", 23}, {'O', "AD09", 24}, {'P', "AD10", 25},
    {0xDB, "AD11", 26}, {0xDD, "AD12", 27},                                                          // [ ]
    {'A', "AC01", 30}, {'S', "AC02", 31}, {'D', "AC03", 32}, {'F', "AC04", 33}, {'G', "AC05", 34},
    {'H', "AC06", 35}, {'J', "AC07", 36}, {'K', "AC08", 37}, {'L', "AC09", 38}, {0xBA, "AC10", 39},  // ;
    {0xDE, "AC11", 40}, {0xC0, "TLDE", 41}, {0xDC, "BKSL", 43},                                      // ' ` backslash
    {'Z', "AB01", 44}, {'X', "AB02", 45}, {'C', "AB03", 46}, {'V', "AB04", 47}, {'B', "AB05", 48},
    {'N', "AB06", 49}, {'M', "AB07", 50}, {0xBC, "AB08", 51}, {0xBE, "AB09", 52}, {0xBF, "AB10", 53},  // , . /
    {0xE2, "LSGT", 86},  // the key beside the left Shift
};

}  // namespace

KeyPosition key_position(uint16_t vk) {
  for (const auto& p : PLACES)
    if (p.vk == vk) return KeyPosition{p.name, p.evdev};
  return {};
}

uint32_t keysym_of(uint16_t vk) { return vk < KEYSYMS.size() ? KEYSYMS[vk] : 0; }

KeyEvent key_event(uint16_t vk, bool down) { return KeyEvent{vk, keysym_of(vk), down, is_extended(vk)}; }

std::vector<uint32_t> text_keysyms(std::string_view text) {
  std::vector<uint32_t> out;
  uint32_t prev = 0;
  for (size_t i = 0, n = 0; i < text.size() && n < MAX_TEXT_CHARS; ++n) {
    uint32_t cp = vl_core::next_utf8(text, i);
    if (cp == '\n' && prev == '\r') {  // one line break, not two
      prev = cp;
      continue;
    }
    prev = cp;
    if (cp == '\r' || cp == '\n') {
      out.push_back(XK_Return);
    } else if (cp == '\t') {
      out.push_back(XK_Tab);
    } else if (cp == '\b') {
      out.push_back(XK_BackSpace);
    } else if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) {
      out.push_back(cp);  // Latin-1 keysyms are the code points
    } else {
      out.push_back(0x01000000 | cp);
    }
  }
  return out;
}

}  // namespace vl_remote::input
