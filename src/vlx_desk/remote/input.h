#pragma once
// The session window's pointer, wheel and keyboard turned into the input
// events sent to the partner. The window collects GLFW's callbacks in the
// order they came (the toolkit keeps only per-frame state) and hands them
// over once per frame; what comes back is sent in order, each as one input
// command. Nothing here touches the window.
#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "vl_proto/remote/messages.h"
#include "vlx_desk/remote/keys.h"
#include "vlx_desk/remote/placement.h"

namespace vlx_desk::remote {

using vl_proto::remote::InputEvent;
using vl_proto::remote::MouseButton;

// The unit a wheel delta comes in, and its factor to Windows wheel units.
enum class WheelUnit : uint8_t { Point, Line, Page };
inline constexpr std::array<float, 3> WHEEL_UNIT_SCALE = {3.0f, 120.0f, 360.0f};

// One GLFW callback of the window, as it reported it. Positions are in the
// toolkit's points (GLFW's window coordinates).
struct CursorMoved {  // cursor position
  Vec2 pos;
};
struct CursorLeft {};  // cursor enter with entered false
struct ButtonChanged {  // mouse button: GLFW_MOUSE_BUTTON_* and GLFW_MOD_* bits
  int button = 0;
  bool pressed = false;
  int mods = 0;
};
struct Scrolled {  // scroll offsets; GLFW reports whole notches as lines
  Vec2 delta;
  WheelUnit unit = WheelUnit::Line;
};
struct KeyChanged {  // key: GLFW_KEY_*, GLFW_PRESS / GLFW_REPEAT / GLFW_RELEASE, GLFW_MOD_* bits
  int key = 0;
  int action = 0;
  int mods = 0;
};
struct CharTyped {  // sent only for a key without an entry in the key table (see handle_frame)
  uint32_t codepoint = 0;
};
using WindowEvent = std::variant<CursorMoved, CursorLeft, ButtonChanged, Scrolled, KeyChanged, CharTyped>;

// What the partner has been told, kept in the session record for its life.
struct InputState {
  std::vector<MouseButton> held_buttons;  // pressed inside the picture, not yet released
  std::vector<uint16_t> held_keys;        // keys other than Shift, Ctrl and Alt sent down, not yet up
  std::optional<Pixel> last_pointer;      // last pointer position sent
  Vec2 wheel_rest;                        // wheel units not yet sent
  Modifiers modifiers;                    // last sent
  Modifiers local;                        // as the window's last key or button event had them
  std::optional<Vec2> pointer;            // over the window, as the last cursor event put it
  bool keyless_press = false;             // the last key pressed has no entry in the key table
};

using Sent = std::vector<InputEvent>;

// Key-up for every other key still down (the last pressed first), then for
// held Shift, Ctrl and Alt (in that order), then button-up for every held
// button in the order pressed; afterwards nothing is held. Keeps
// `last_pointer`. A key held while the window loses focus would otherwise
// stay down on the partner's side: its release goes to the new window.
void release_all(InputState& s, Sent& out);

// Sends the Shift, Ctrl and Alt changes (in that order) towards `now` and
// remembers all five flags.
void sync_modifiers(InputState& s, const Modifiers& now, Sent& out);

// Adds a wheel delta to the kept remainder and sends its whole units, the
// horizontal one with its sign reversed; fractions wait for the next delta.
void wheel(InputState& s, Vec2 delta, WheelUnit unit, Sent& out);

// The picture as this frame shows it: where it is and its size in pixels.
struct Screen {
  Placement placement;
  uint32_t width = 0;
  uint32_t height = 0;
};

// One frame's events while the partner accepts input and a picture is shown.
// Typed characters reach the partner as their keys; only a key the key table
// has no entry for (a letter of another script, which the local keyboard
// map makes of a key it does not know) sends its character as text, once,
// unless Ctrl or Alt is held.
// Without keyboard focus every event is dropped and everything held is let go
// (so that no key stays pressed on the partner's side); with it each event is
// handled in order and the modifiers are brought in step at the end. A button
// press counts only inside the visible picture; its release is sent only for a
// button pressed there, and a key's release only for a key sent down. Pointer
// moves are sent while inside the picture or while a button is held, each
// remote pixel once.
Sent handle_frame(InputState& s, const Screen& screen, const std::vector<WindowEvent>& events, bool focused);

// A frame's events while a list of the window (the monitor picker) is open
// over the picture: presses of buttons and keys and typed characters are the
// list's, not the partner's; releases, pointer moves and the wheel still go
// to the partner, so that what it was told is down comes up. Escape pressed
// closes the list, as it closes any list.
struct ListFrame {
  std::vector<WindowEvent> partner;  // for handle_frame
  bool close = false;
};
ListFrame while_list_open(const std::vector<WindowEvent>& events);

// Only keeps `pointer` up to date, for frames whose input is not sent (view
// only, or no picture yet).
void follow_pointer(InputState& s, const std::vector<WindowEvent>& events);

// The toolbar's Win button: one key-down and one key-up of the Windows key.
Sent win_key();

}  // namespace vlx_desk::remote
