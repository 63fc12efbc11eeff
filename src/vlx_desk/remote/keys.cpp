#include "vlx_desk/remote/keys.h"

// Only the key and modifier constants are used; no GLFW call is made here.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace vlx_desk::remote {

namespace {

constexpr std::array<uint16_t, KEY_COUNT> make_table() {
  std::array<uint16_t, KEY_COUNT> t{};
  const uint16_t named[] = {0x28, 0x25, 0x27, 0x26, 0x1B, 0x09, 0x08, 0x0D, 0x20, 0x2D, 0x2E,
                            0x24, 0x23, 0x21, 0x22, 0x43, 0x58, 0x56, 0xBA, 0xBC, 0xDC, 0xBF,
                            0xDC, 0xBF, 0xDB, 0xDD, 0xC0, 0xBD, 0xBE, 0xBB, 0xBB, 0xBA, 0xDE};
  size_t i = 0;
  for (uint16_t v : named) t[i++] = v;
  for (uint16_t d = 0; d < 10; ++d) t[i++] = 0x30 + d;
  for (uint16_t c = 0; c < 26; ++c) t[i++] = 0x41 + c;
  for (uint16_t f = 0; f < 24; ++f) t[i++] = 0x70 + f;
  return t;
}

Key plus(Key base, int n) { return static_cast<Key>(static_cast<int>(base) + n); }

}  // namespace

const std::array<uint16_t, KEY_COUNT> KEY_TO_VK = make_table();

std::optional<Key> key_for_glfw(int k, int mods) {
  if (k >= GLFW_KEY_0 && k <= GLFW_KEY_9) return plus(Key::Num0, k - GLFW_KEY_0);
  if (k >= GLFW_KEY_A && k <= GLFW_KEY_Z) return plus(Key::A, k - GLFW_KEY_A);
  if (k >= GLFW_KEY_F1 && k <= GLFW_KEY_F24) return plus(Key::F1, k - GLFW_KEY_F1);
  const bool num_lock = (mods & GLFW_MOD_NUM_LOCK) != 0;
  if (k >= GLFW_KEY_KP_0 && k <= GLFW_KEY_KP_9) {
    if (num_lock) return plus(Key::Num0, k - GLFW_KEY_KP_0);
    // The keypad's second meanings, 0 to 9 ("5" has none).
    const std::optional<Key> nav[] = {Key::Insert, Key::End,       Key::ArrowDown, Key::PageDown, Key::ArrowLeft,
                                      std::nullopt, Key::ArrowRight, Key::Home,      Key::ArrowUp,  Key::PageUp};
    return nav[k - GLFW_KEY_KP_0];
  }
  switch (k) {
    case GLFW_KEY_DOWN: return Key::ArrowDown;
    case GLFW_KEY_LEFT: return Key::ArrowLeft;
    case GLFW_KEY_RIGHT: return Key::ArrowRight;
    case GLFW_KEY_UP: return Key::ArrowUp;
    case GLFW_KEY_ESCAPE: return Key::Escape;
    case GLFW_KEY_TAB: return Key::Tab;
    case GLFW_KEY_BACKSPACE: return Key::Backspace;
    case GLFW_KEY_ENTER:
    case GLFW_KEY_KP_ENTER: return Key::Enter;
    case GLFW_KEY_SPACE: return Key::Space;
    case GLFW_KEY_INSERT: return Key::Insert;
    case GLFW_KEY_DELETE: return Key::Delete;
    case GLFW_KEY_HOME: return Key::Home;
    case GLFW_KEY_END: return Key::End;
    case GLFW_KEY_PAGE_UP: return Key::PageUp;
    case GLFW_KEY_PAGE_DOWN: return Key::PageDown;
    case GLFW_KEY_COMMA: return Key::Comma;
    case GLFW_KEY_BACKSLASH: return Key::Backslash;
    case GLFW_KEY_SLASH:
    case GLFW_KEY_KP_DIVIDE: return Key::Slash;
    case GLFW_KEY_LEFT_BRACKET: return Key::OpenBracket;
    case GLFW_KEY_RIGHT_BRACKET: return Key::CloseBracket;
    case GLFW_KEY_GRAVE_ACCENT: return Key::Backtick;
    case GLFW_KEY_MINUS:
    case GLFW_KEY_KP_SUBTRACT: return Key::Minus;
    case GLFW_KEY_PERIOD: return Key::Period;
    case GLFW_KEY_KP_DECIMAL: return num_lock ? Key::Period : Key::Delete;
    case GLFW_KEY_EQUAL:
    case GLFW_KEY_KP_EQUAL: return Key::Equals;
    case GLFW_KEY_SEMICOLON: return Key::Semicolon;
    case GLFW_KEY_APOSTROPHE: return Key::Quote;
    // The keypad's + and * have no code of their own in the table: sent as
    // the main keyboard's key they would type "=" and "8", so they are not sent.
    default: return std::nullopt;
  }
}

std::optional<uint16_t> vk_for_glfw(int glfw_key, int glfw_mods) {
  auto k = key_for_glfw(glfw_key, glfw_mods);
  if (!k) return std::nullopt;
  return KEY_TO_VK[static_cast<size_t>(*k)];
}

Modifiers modifiers_from_glfw(int mods) {
  Modifiers m;
  m.alt = (mods & GLFW_MOD_ALT) != 0;
  m.ctrl = (mods & GLFW_MOD_CONTROL) != 0;
  m.shift = (mods & GLFW_MOD_SHIFT) != 0;
  m.command = m.ctrl;
  return m;
}

Modifiers modifiers_after_key(int glfw_key, bool pressed, int mods) {
  int bit = 0;
  switch (glfw_key) {
    case GLFW_KEY_LEFT_SHIFT:
    case GLFW_KEY_RIGHT_SHIFT: bit = GLFW_MOD_SHIFT; break;
    case GLFW_KEY_LEFT_CONTROL:
    case GLFW_KEY_RIGHT_CONTROL: bit = GLFW_MOD_CONTROL; break;
    case GLFW_KEY_LEFT_ALT:
    case GLFW_KEY_RIGHT_ALT: bit = GLFW_MOD_ALT; break;
    default: break;
  }
  if (pressed) {
    mods |= bit;
  } else {
    mods &= ~bit;
  }
  return modifiers_from_glfw(mods);
}

}  // namespace vlx_desk::remote
