#include "vlx_desk/remote/input.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace vlx_desk::remote {

using Key_ = InputEvent::Key;

namespace {
// Built in place: GCC 12 warns about the text member of a moved-from
// temporary input event, which no path here ever has.
template <typename T>
void put(Sent& out, T ev) {
  out.emplace_back(ev);
}
}  // namespace

void release_all(InputState& s, Sent& out) {
  auto keys = std::move(s.held_keys);
  s.held_keys.clear();
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) put(out, Key_{*it, false});
  if (s.modifiers.shift) put(out, Key_{VK_SHIFT, false});
  if (s.modifiers.ctrl) put(out, Key_{VK_CONTROL, false});
  if (s.modifiers.alt) put(out, Key_{VK_MENU, false});
  s.modifiers = {};
  auto held = std::move(s.held_buttons);
  s.held_buttons.clear();
  for (auto b : held) put(out, InputEvent::MouseButton{b, false});
}

void sync_modifiers(InputState& s, const Modifiers& now, Sent& out) {
  if (now.shift != s.modifiers.shift) put(out, Key_{VK_SHIFT, now.shift});
  if (now.ctrl != s.modifiers.ctrl) put(out, Key_{VK_CONTROL, now.ctrl});
  if (now.alt != s.modifiers.alt) put(out, Key_{VK_MENU, now.alt});
  s.modifiers = now;
}

void wheel(InputState& s, Vec2 delta, WheelUnit unit, Sent& out) {
  const float scale = WHEEL_UNIT_SCALE[static_cast<size_t>(unit)];
  s.wheel_rest.x += delta.x * scale;
  s.wheel_rest.y += delta.y * scale;
  const Vec2 t{std::trunc(s.wheel_rest.x), std::trunc(s.wheel_rest.y)};
  // A non-finite delta would poison the remainder for the rest of the session.
  if (!std::isfinite(s.wheel_rest.x)) s.wheel_rest.x = 0;
  if (!std::isfinite(s.wheel_rest.y)) s.wheel_rest.y = 0;
  if (std::isfinite(t.x)) s.wheel_rest.x -= t.x;
  if (std::isfinite(t.y)) s.wheel_rest.y -= t.y;
  const int32_t dx = saturate_i32(-t.x);
  const int32_t dy = saturate_i32(t.y);
  if (dx == 0 && dy == 0) return;
  put(out, InputEvent::Wheel{dx, dy});
}

namespace {

// A character as UTF-8; nothing for a surrogate, U+0000 or beyond U+10FFFF.
std::string utf8_of(uint32_t c) {
  std::string out;
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return out;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
  return out;
}

std::optional<MouseButton> button_of(int glfw_button) {
  if (glfw_button < 0 || glfw_button > static_cast<int>(MouseButton::Forward)) return std::nullopt;
  return static_cast<MouseButton>(glfw_button);  // left, right, middle, then the two extra buttons
}

class Frame {
 public:
  Frame(InputState& s, const Screen& screen, Sent& out) : s_(s), screen_(screen), out_(out) {}

  void operator()(const CursorMoved& e) {
    s_.pointer = e.pos;
    if (inside(e.pos) || !s_.held_buttons.empty()) move_to(e.pos);
  }
  void operator()(const CursorLeft&) { s_.pointer.reset(); }
  void operator()(const ButtonChanged& e) {
    const auto b = button_of(e.button);
    if (!b) return;
    if (e.pressed) {
      if (!s_.pointer || !inside(*s_.pointer)) return;
      s_.local = modifiers_from_glfw(e.mods);
      sync_modifiers(s_, s_.local, out_);
      move_to(*s_.pointer);
      s_.held_buttons.push_back(*b);
      put(out_, InputEvent::MouseButton{*b, true});
    } else {
      auto it = std::find(s_.held_buttons.begin(), s_.held_buttons.end(), *b);
      if (it == s_.held_buttons.end()) return;
      s_.held_buttons.erase(it);
      if (s_.pointer) move_to(*s_.pointer);
      put(out_, InputEvent::MouseButton{*b, false});
    }
  }
  void operator()(const Scrolled& e) {
    if (s_.pointer && inside(*s_.pointer)) wheel(s_, e.delta, e.unit, out_);
  }
  void operator()(const KeyChanged& e) {
    const bool down = e.action != GLFW_RELEASE;  // a repeat is one more press
    s_.local = modifiers_after_key(e.key, down, e.mods);
    sync_modifiers(s_, s_.local, out_);
    const auto vk = vk_for_glfw(e.key, e.mods);
    if (down) s_.keyless_press = !vk;
    if (vk) {
      auto& held = s_.held_keys;
      auto it = std::find(held.begin(), held.end(), *vk);
      if (!down && it == held.end()) return;  // its press went elsewhere (a list, another window)
      if (down && it == held.end()) held.push_back(*vk);
      if (!down) held.erase(it);
      put(out_, Key_{*vk, down});
    }
  }
  void operator()(const CharTyped& e) {
    if (!std::exchange(s_.keyless_press, false) || s_.local.ctrl || s_.local.alt) return;
    const std::string text = utf8_of(e.codepoint);
    if (!text.empty()) put(out_, InputEvent::Text{text});
  }

 private:
  bool inside(Vec2 p) const { return screen_.placement.visible.contains(p); }
  void move_to(Vec2 p) {
    const Pixel px = map_to_remote(p, screen_.placement.picture, screen_.width, screen_.height);
    if (s_.last_pointer == px) return;
    s_.last_pointer = px;
    put(out_, InputEvent::MouseMove{px.x, px.y});
  }

  InputState& s_;
  const Screen& screen_;
  Sent& out_;
};

}  // namespace

void follow_pointer(InputState& s, const std::vector<WindowEvent>& events) {
  for (const auto& e : events) {
    if (auto m = std::get_if<CursorMoved>(&e)) s.pointer = m->pos;
    if (std::holds_alternative<CursorLeft>(e)) s.pointer.reset();
  }
}

ListFrame while_list_open(const std::vector<WindowEvent>& events) {
  ListFrame f;
  f.partner.reserve(events.size());
  for (const auto& e : events) {
    if (const auto* b = std::get_if<ButtonChanged>(&e); b && b->pressed) continue;
    if (std::holds_alternative<CharTyped>(e)) continue;
    if (const auto* k = std::get_if<KeyChanged>(&e); k && k->action != GLFW_RELEASE) {
      if (k->key == GLFW_KEY_ESCAPE) f.close = true;
      continue;
    }
    f.partner.push_back(e);
  }
  return f;
}

Sent handle_frame(InputState& s, const Screen& screen, const std::vector<WindowEvent>& events, bool focused) {
  Sent out;
  if (!focused) {
    release_all(s, out);
    s.local = {};
    follow_pointer(s, events);
    return out;
  }
  Frame f(s, screen, out);
  for (const auto& e : events) std::visit(f, e);
  sync_modifiers(s, s.local, out);
  return out;
}

Sent win_key() { return {Key_{VK_LWIN, true}, Key_{VK_LWIN, false}}; }

}  // namespace vlx_desk::remote
