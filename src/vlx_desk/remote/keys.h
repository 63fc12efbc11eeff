#pragma once
// Keys of the session window as the partner's computer is told about them:
// the toolkit's logical keys in their fixed order, the Windows virtual-key
// code sent for each, and how GLFW's physical keys (GLFW_KEY_*) and modifier
// bits (GLFW_MOD_*) map onto them.
#include <array>
#include <cstdint>
#include <optional>

namespace vlx_desk::remote {

// Logical keys; the value is the index into KEY_TO_VK.
enum class Key : uint8_t {
  ArrowDown, ArrowLeft, ArrowRight, ArrowUp, Escape, Tab, Backspace, Enter, Space, Insert, Delete, Home, End,
  PageUp, PageDown, Copy, Cut, Paste, Colon, Comma, Backslash, Slash, Pipe, Questionmark, OpenBracket,
  CloseBracket, Backtick, Minus, Period, Plus, Equals, Semicolon, Quote,
  Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
};
inline constexpr size_t KEY_COUNT = 93;

// The virtual-key code sent for each logical key. Pairs that share a code
// (Pipe and Backslash, Questionmark and Slash, Plus and Equals, Colon and
// Semicolon) are told apart on the other side by the Shift state sent.
extern const std::array<uint16_t, KEY_COUNT> KEY_TO_VK;

inline constexpr uint16_t VK_SHIFT = 0x10;
inline constexpr uint16_t VK_CONTROL = 0x11;
inline constexpr uint16_t VK_MENU = 0x12;  // Alt
inline constexpr uint16_t VK_LWIN = 0x5B;

// The logical key at a physical GLFW key, or none for keys that are never
// sent (modifiers, Caps Lock, Print Screen, F25, the keys of other layouts'
// extra positions, unknown keys). `glfw_mods` decides what the keypad's
// digit keys mean: with GLFW_MOD_NUM_LOCK set they are digits and the
// decimal point, otherwise Insert, End, arrows, Home, page keys and Delete
// (the window enables GLFW_LOCK_KEY_MODS so that the bit is reported).
std::optional<Key> key_for_glfw(int glfw_key, int glfw_mods);

// The virtual-key code sent for a physical GLFW key, if any.
std::optional<uint16_t> vk_for_glfw(int glfw_key, int glfw_mods);

// The five modifier flags of the toolkit. Only shift, ctrl and alt are ever
// sent; mac_cmd and command are kept so that a change of them is no change.
struct Modifiers {
  bool alt = false;
  bool ctrl = false;
  bool shift = false;
  bool mac_cmd = false;
  bool command = false;  // Ctrl off a Mac
  bool operator==(const Modifiers&) const = default;
};

Modifiers modifiers_from_glfw(int glfw_mods);

// The modifiers in force once a key event has been handled. GLFW on X11
// reports the state from before the event, so a press of Ctrl comes without
// the Ctrl bit and its release with it; this puts the key's own change in.
Modifiers modifiers_after_key(int glfw_key, bool pressed, int glfw_mods);

}  // namespace vlx_desk::remote
