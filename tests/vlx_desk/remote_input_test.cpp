// The session window's picture placement, position mapping, keys, wheel and
// input events, without a window.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "vlx_desk/remote/input.h"

using namespace vlx_desk::remote;
using In = vl_proto::remote::InputEvent;
using vl_proto::remote::MouseButton;

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

In key(uint16_t vk, bool down) { return In::Key{vk, down}; }
In move(int32_t x, int32_t y) { return In::MouseMove{x, y}; }
In button(MouseButton b, bool down) { return In::MouseButton{b, down}; }
In wheel_ev(int32_t dx, int32_t dy) { return In::Wheel{dx, dy}; }

}  // namespace

TEST(RemotePlacement, FitScalesDownOnlyAndCentres) {
  const Box area{{10, 48}, {1010, 848}};  // 1000 × 800 points
  struct Row {
    uint32_t w, h;
    float ppp;
    Box want;
  } rows[] = {
      {640, 480, 1, {{190, 208}, {830, 688}}},         // smaller: actual size, centred, never enlarged
      {2000, 1000, 1, {{10, 198}, {1010, 698}}},       // wider: halved
      {1000, 1600, 1, {{260, 48}, {760, 848}}},        // taller: half
      {2000, 1000, 2, {{10, 198}, {1010, 698}}},       // 2 pixels per point: 1000 × 500 points fit as they are
  };
  for (const auto& r : rows) {
    auto p = place_picture(area, r.ppp, r.w, r.h, Sizing::Fit, Vec2{500, 500});
    EXPECT_EQ(p.picture, r.want) << r.w << "x" << r.h;
    EXPECT_EQ(p.visible, r.want);  // a fitted picture lies inside the area
  }
}

TEST(RemotePlacement, ActualSizePansWithThePointer) {
  // A picture 2000 pixels wide in a 1000-point area at 1 pixel per point.
  const Box area{{0, 0}, {1000, 800}};
  struct Row {
    std::optional<Vec2> hover;
    float want_min_x;
  } rows[] = {
      {Vec2{1000, 10}, -1000},  // right edge of the area: the picture's right edge
      {Vec2{0, 10}, 0},         // left edge: its left edge
      {Vec2{-50, 10}, 0},       // beyond the edge counts as the edge
      {Vec2{2000, 10}, -1000},
      {Vec2{250, 10}, -250},
      {std::nullopt, -500},  // pointer not over the window: the middle
  };
  for (const auto& r : rows) {
    auto p = place_picture(area, 1, 2000, 400, Sizing::Actual, r.hover);
    EXPECT_EQ(p.picture.min.x, r.want_min_x);
    EXPECT_EQ(p.picture.width(), 2000);
    // 400 high in an 800-high area: centred whatever the pointer does.
    EXPECT_EQ(p.picture.min.y, 200);
    EXPECT_EQ(p.visible, (Box{{0, 200}, {1000, 600}}));
  }
  // A smaller picture is centred at actual size.
  auto small = place_picture(area, 1, 200, 100, Sizing::Actual, Vec2{0, 0});
  EXPECT_EQ(small.picture, (Box{{400, 350}, {600, 450}}));
}

TEST(RemotePlacement, SaturatingConversion) {
  struct Row {
    float v;
    int32_t want;
  } rows[] = {
      {1.9f, 1},         {-1.9f, -1},       {0.0f, 0},          {NaN, 0},
      {3e9f, INT32_MAX}, {-3e9f, INT32_MIN}, {Inf, INT32_MAX}, {-Inf, INT32_MIN},
      {2147483520.0f, 2147483520},  // the largest float below 2^31
      {2147483648.0f, INT32_MAX},
  };
  for (const auto& r : rows) EXPECT_EQ(saturate_i32(r.v), r.want) << r.v;
}

TEST(RemotePlacement, MappingTruncatesAndClamps) {
  const Box pic{{100, 100}, {1100, 600}};  // 1000 × 500 points showing 1920 × 1080
  struct Row {
    Vec2 p;
    Pixel want;
  } rows[] = {
      {{100, 100}, {0, 0}},
      {{600, 350}, {960, 540}},
      {{100.9f, 100.9f}, {1, 1}},          // 1.728 and 1.944: truncated
      {{1100, 600}, {1919, 1079}},         // the far edge is the last pixel
      {{50, 700}, {0, 1079}},              // outside: the nearest edge
      {{-1e30f, 1e30f}, {0, 1079}},        // far outside: saturated, then clamped
      {{NaN, NaN}, {0, 0}},
  };
  for (const auto& r : rows) EXPECT_EQ(map_to_remote(r.p, pic, 1920, 1080), r.want) << r.p.x << "," << r.p.y;
  // A picture squeezed to nothing still names a pixel of the screen.
  const Box flat{{100, 100}, {100, 100}};
  EXPECT_EQ(map_to_remote({150, 150}, flat, 1920, 1080), (Pixel{1919, 1079}));
  EXPECT_EQ(map_to_remote({100, 100}, flat, 1920, 1080), (Pixel{0, 0}));
  EXPECT_EQ(map_to_remote({150, 150}, pic, 0, 0), (Pixel{0, 0}));
}

TEST(RemoteKeys, TableOfVirtualKeys) {
  ASSERT_EQ(KEY_TO_VK.size(), 93u);
  const uint16_t named[33] = {0x28, 0x25, 0x27, 0x26, 0x1B, 0x09, 0x08, 0x0D, 0x20, 0x2D, 0x2E, 0x24, 0x23, 0x21, 0x22, 0x43, 0x58,
                              0x56, 0xBA, 0xBC, 0xDC, 0xBF, 0xDC, 0xBF, 0xDB, 0xDD, 0xC0, 0xBD, 0xBE, 0xBB, 0xBB, 0xBA, 0xDE};
  for (size_t i = 0; i < 33; ++i) EXPECT_EQ(KEY_TO_VK[i], named[i]) << i;
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(KEY_TO_VK[33 + i], 0x30 + i);
  for (size_t i = 0; i < 26; ++i) EXPECT_EQ(KEY_TO_VK[43 + i], 0x41 + i);
  for (size_t i = 0; i < 24; ++i) EXPECT_EQ(KEY_TO_VK[69 + i], 0x70 + i);
  EXPECT_EQ(KEY_TO_VK[static_cast<size_t>(Key::F24)], 0x87);
  EXPECT_EQ(KEY_TO_VK[static_cast<size_t>(Key::Quote)], 0xDE);
}

TEST(RemoteKeys, PhysicalGlfwKeys) {
  const int num = GLFW_MOD_NUM_LOCK;
  struct Row {
    int key;
    int mods;
    std::optional<uint16_t> vk;
  } rows[] = {
      {GLFW_KEY_A, 0, 0x41},
      {GLFW_KEY_Z, GLFW_MOD_SHIFT, 0x5A},
      {GLFW_KEY_0, 0, 0x30},
      {GLFW_KEY_9, 0, 0x39},
      {GLFW_KEY_F1, 0, 0x70},
      {GLFW_KEY_F24, 0, 0x87},
      {GLFW_KEY_F25, 0, std::nullopt},  // no entry: never sent
      {GLFW_KEY_DOWN, 0, 0x28},
      {GLFW_KEY_LEFT, 0, 0x25},
      {GLFW_KEY_RIGHT, 0, 0x27},
      {GLFW_KEY_UP, 0, 0x26},
      {GLFW_KEY_ESCAPE, 0, 0x1B},
      {GLFW_KEY_TAB, 0, 0x09},
      {GLFW_KEY_BACKSPACE, 0, 0x08},
      {GLFW_KEY_ENTER, 0, 0x0D},
      {GLFW_KEY_KP_ENTER, 0, 0x0D},
      {GLFW_KEY_SPACE, 0, 0x20},
      {GLFW_KEY_INSERT, 0, 0x2D},
      {GLFW_KEY_DELETE, 0, 0x2E},
      {GLFW_KEY_HOME, 0, 0x24},
      {GLFW_KEY_END, 0, 0x23},
      {GLFW_KEY_PAGE_UP, 0, 0x21},
      {GLFW_KEY_PAGE_DOWN, 0, 0x22},
      {GLFW_KEY_COMMA, 0, 0xBC},
      {GLFW_KEY_BACKSLASH, 0, 0xDC},
      {GLFW_KEY_SLASH, 0, 0xBF},
      {GLFW_KEY_LEFT_BRACKET, 0, 0xDB},
      {GLFW_KEY_RIGHT_BRACKET, 0, 0xDD},
      {GLFW_KEY_GRAVE_ACCENT, 0, 0xC0},
      {GLFW_KEY_MINUS, 0, 0xBD},
      {GLFW_KEY_PERIOD, 0, 0xBE},
      {GLFW_KEY_EQUAL, 0, 0xBB},
      {GLFW_KEY_SEMICOLON, 0, 0xBA},
      {GLFW_KEY_APOSTROPHE, 0, 0xDE},
      {GLFW_KEY_KP_1, num, 0x31},  // Num Lock on: digits
      {GLFW_KEY_KP_0, num, 0x30},
      {GLFW_KEY_KP_DECIMAL, num, 0xBE},
      {GLFW_KEY_KP_1, 0, 0x23},  // off: End, Insert, Delete …
      {GLFW_KEY_KP_0, 0, 0x2D},
      {GLFW_KEY_KP_8, 0, 0x26},
      {GLFW_KEY_KP_9, 0, 0x21},
      {GLFW_KEY_KP_5, 0, std::nullopt},
      {GLFW_KEY_KP_DECIMAL, 0, 0x2E},
      {GLFW_KEY_KP_DIVIDE, 0, 0xBF},
      {GLFW_KEY_KP_SUBTRACT, 0, 0xBD},
      {GLFW_KEY_KP_EQUAL, 0, 0xBB},
      {GLFW_KEY_KP_ADD, 0, std::nullopt},
      {GLFW_KEY_KP_MULTIPLY, 0, std::nullopt},
      {GLFW_KEY_LEFT_SHIFT, 0, std::nullopt},  // modifiers travel as modifier state
      {GLFW_KEY_RIGHT_CONTROL, 0, std::nullopt},
      {GLFW_KEY_LEFT_ALT, 0, std::nullopt},
      {GLFW_KEY_LEFT_SUPER, 0, std::nullopt},
      {GLFW_KEY_CAPS_LOCK, 0, std::nullopt},
      {GLFW_KEY_PRINT_SCREEN, 0, std::nullopt},
      {GLFW_KEY_WORLD_1, 0, std::nullopt},
      {GLFW_KEY_UNKNOWN, 0, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(vk_for_glfw(r.key, r.mods), r.vk) << "GLFW key " << r.key;
}

TEST(RemoteKeys, ModifierBits) {
  EXPECT_EQ(modifiers_from_glfw(0), Modifiers{});
  auto m = modifiers_from_glfw(GLFW_MOD_CONTROL | GLFW_MOD_SHIFT | GLFW_MOD_CAPS_LOCK);
  EXPECT_TRUE(m.ctrl && m.shift && m.command);
  EXPECT_FALSE(m.alt || m.mac_cmd);
  // X11 gives the state before the event: the key's own change is put in.
  EXPECT_TRUE(modifiers_after_key(GLFW_KEY_LEFT_CONTROL, true, 0).ctrl);
  EXPECT_FALSE(modifiers_after_key(GLFW_KEY_RIGHT_CONTROL, false, GLFW_MOD_CONTROL).ctrl);
  EXPECT_TRUE(modifiers_after_key(GLFW_KEY_RIGHT_ALT, true, 0).alt);
  EXPECT_TRUE(modifiers_after_key(GLFW_KEY_LEFT_SHIFT, true, 0).shift);
  EXPECT_TRUE(modifiers_after_key(GLFW_KEY_C, true, GLFW_MOD_CONTROL).ctrl);
}

TEST(RemoteInput, WheelKeepsRemainders) {
  InputState s;
  Sent out;
  wheel(s, {0, 0.2f}, WheelUnit::Point, out);  // 0.6 of a unit
  EXPECT_TRUE(out.empty());
  EXPECT_NEAR(s.wheel_rest.y, 0.6f, 1e-5);
  wheel(s, {0, 0.2f}, WheelUnit::Point, out);  // 1.2: one unit out, 0.2 kept
  EXPECT_EQ(out, Sent{wheel_ev(0, 1)});
  EXPECT_NEAR(s.wheel_rest.y, 0.2f, 1e-5);

  struct Row {
    Vec2 delta;
    WheelUnit unit;
    Sent want;
  } rows[] = {
      {{0, 1}, WheelUnit::Line, {wheel_ev(0, 120)}},
      {{0, -1}, WheelUnit::Line, {wheel_ev(0, -120)}},
      {{1, 0}, WheelUnit::Line, {wheel_ev(-120, 0)}},  // horizontal: sign reversed
      {{0, 0.5f}, WheelUnit::Page, {wheel_ev(0, 180)}},
      {{0, -0.2f}, WheelUnit::Point, {}},
      {{0, 1e12f}, WheelUnit::Line, {wheel_ev(0, INT32_MAX)}},
      {{NaN, NaN}, WheelUnit::Line, {}},
  };
  for (const auto& r : rows) {
    InputState t;
    Sent got;
    wheel(t, r.delta, r.unit, got);
    EXPECT_EQ(got, r.want) << r.delta.x << "," << r.delta.y;
    // Whatever came before, the remainder stays a fraction and later deltas work.
    EXPECT_LT(std::fabs(t.wheel_rest.y), 1.0f);
    got.clear();
    wheel(t, {0, 1}, WheelUnit::Line, got);
    EXPECT_EQ(got.size(), 1u);
  }
  // Two negative point deltas give one unit down, the rest kept negative.
  InputState n;
  Sent down;
  wheel(n, {0, -0.2f}, WheelUnit::Point, down);
  wheel(n, {0, -0.2f}, WheelUnit::Point, down);
  EXPECT_EQ(down, Sent{wheel_ev(0, -1)});
  EXPECT_NEAR(n.wheel_rest.y, -0.2f, 1e-5);
}

TEST(RemoteInput, ModifierSyncAndReleaseOrder) {
  InputState s;
  Sent out;
  sync_modifiers(s, Modifiers{true, true, true, false, true}, out);
  EXPECT_EQ(out, (Sent{key(0x10, true), key(0x11, true), key(0x12, true)}));  // shift, ctrl, alt
  out.clear();
  sync_modifiers(s, Modifiers{true, true, true, true, false}, out);  // mac_cmd and command are never sent
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(s.modifiers.mac_cmd);
  sync_modifiers(s, Modifiers{false, true, false, true, false}, out);
  EXPECT_EQ(out, (Sent{key(0x10, false), key(0x12, false)}));

  InputState r;
  r.modifiers = Modifiers{true, true, true, true, true};
  r.held_buttons = {MouseButton::Right, MouseButton::Left, MouseButton::Back};
  r.last_pointer = Pixel{5, 6};
  out.clear();
  release_all(r, out);
  EXPECT_EQ(out, (Sent{key(0x10, false), key(0x11, false), key(0x12, false), button(MouseButton::Right, false),
                       button(MouseButton::Left, false), button(MouseButton::Back, false)}));
  EXPECT_EQ(r.modifiers, Modifiers{});
  EXPECT_TRUE(r.held_buttons.empty());
  EXPECT_EQ(r.last_pointer, (Pixel{5, 6}));
  out.clear();
  release_all(r, out);  // nothing is held any more
  EXPECT_TRUE(out.empty());
}

namespace {

// A 1000 × 500 picture fitted into a 1000 × 800 area: at (0, 150)–(1000, 650),
// so a point maps to (x, y − 150).
Screen screen() {
  Screen s;
  s.width = 1000;
  s.height = 500;
  s.placement = place_picture(Box{{0, 0}, {1000, 800}}, 1, 1000, 500, Sizing::Fit, std::nullopt);
  return s;
}

WindowEvent at(float x, float y) { return CursorMoved{{x, y}}; }
WindowEvent press(int b, int mods = 0) { return ButtonChanged{b, true, mods}; }
WindowEvent release(int b, int mods = 0) { return ButtonChanged{b, false, mods}; }
WindowEvent key_ev(int k, int action, int mods = 0) { return KeyChanged{k, action, mods}; }

}  // namespace

TEST(RemoteInput, PointerMovesAndButtons) {
  InputState s;
  const Screen sc = screen();
  // Inside: sent once per remote pixel; outside with nothing held: not sent.
  EXPECT_EQ(handle_frame(s, sc, {at(10, 160), at(10.4f, 160.2f), at(10, 100)}, true), Sent{move(10, 10)});
  EXPECT_EQ(s.pointer, (Vec2{10, 100}));
  // A press outside the picture is ignored, and so is its release.
  EXPECT_TRUE(handle_frame(s, sc, {press(GLFW_MOUSE_BUTTON_LEFT), release(GLFW_MOUSE_BUTTON_LEFT)}, true).empty());
  // A press inside, a move outside while held (clamped), a release outside.
  EXPECT_EQ(handle_frame(s, sc,
                         {at(20, 170), press(GLFW_MOUSE_BUTTON_LEFT), at(-50, 900), at(-60, 950),
                          release(GLFW_MOUSE_BUTTON_LEFT)},
                         true),
            (Sent{move(20, 20), button(MouseButton::Left, true), move(0, 499), button(MouseButton::Left, false)}));
  EXPECT_TRUE(s.held_buttons.empty());
  // Released once only.
  EXPECT_TRUE(handle_frame(s, sc, {release(GLFW_MOUSE_BUTTON_LEFT)}, true).empty());
  // Extra buttons: the fourth and fifth are Back and Forward, further ones are not sent.
  EXPECT_EQ(handle_frame(s, sc, {at(30, 180), press(3), release(3), press(4), release(4), press(5), release(5)}, true),
            (Sent{move(30, 30), button(MouseButton::Back, true), button(MouseButton::Back, false),
                  button(MouseButton::Forward, true), button(MouseButton::Forward, false)}));
  // A press carries its modifiers: Shift goes down before the button; at the
  // end of the frame the modifiers are those of the last event.
  EXPECT_EQ(handle_frame(s, sc, {press(GLFW_MOUSE_BUTTON_RIGHT, GLFW_MOD_SHIFT), release(GLFW_MOUSE_BUTTON_RIGHT, GLFW_MOD_SHIFT)}, true),
            (Sent{key(0x10, true), button(MouseButton::Right, true), button(MouseButton::Right, false)}));
  // The pointer left the window: a press has no place to go.
  EXPECT_EQ(handle_frame(s, sc, {CursorLeft{}, press(GLFW_MOUSE_BUTTON_LEFT)}, true), Sent{});
  EXPECT_FALSE(s.pointer);
}

TEST(RemoteInput, WheelOnlyOverThePicture) {
  InputState s;
  const Screen sc = screen();
  EXPECT_EQ(handle_frame(s, sc, {at(10, 100), Scrolled{{0, 1}}}, true), Sent{});  // above the picture
  EXPECT_EQ(handle_frame(s, sc, {at(10, 200), Scrolled{{0, 1}}}, true), (Sent{move(10, 50), wheel_ev(0, 120)}));
  EXPECT_EQ(handle_frame(s, sc, {CursorLeft{}, Scrolled{{0, 1}}}, true), Sent{});
}

TEST(RemoteInput, CopyPasteKeysAreSentOnce) {
  InputState s;
  const Screen sc = screen();
  // Ctrl+C as GLFW reports it on X11: the Ctrl press without its own bit, C with it.
  auto sent = handle_frame(s, sc,
                           {key_ev(GLFW_KEY_LEFT_CONTROL, GLFW_PRESS), key_ev(GLFW_KEY_C, GLFW_PRESS, GLFW_MOD_CONTROL),
                            CharTyped{'c'}, key_ev(GLFW_KEY_C, GLFW_RELEASE, GLFW_MOD_CONTROL),
                            key_ev(GLFW_KEY_LEFT_CONTROL, GLFW_RELEASE, GLFW_MOD_CONTROL)},
                           true);
  EXPECT_EQ(sent, (Sent{key(0x11, true), key(0x43, true), key(0x43, false), key(0x11, false)}));
  // Ctrl held from before (not yet sent) with V: Ctrl first, V once, and the
  // frame's closing sync adds nothing.
  InputState t;
  sent = handle_frame(t, sc, {key_ev(GLFW_KEY_V, GLFW_PRESS, GLFW_MOD_CONTROL), key_ev(GLFW_KEY_V, GLFW_RELEASE, GLFW_MOD_CONTROL)}, true);
  EXPECT_EQ(sent, (Sent{key(0x11, true), key(0x56, true), key(0x56, false)}));
  // The next frame without events keeps Ctrl down (it is still held).
  EXPECT_EQ(handle_frame(t, sc, {}, true), Sent{});
  // Auto-repeat is more presses; keys without an entry send only their modifiers.
  InputState u;
  sent = handle_frame(u, sc,
                      {key_ev(GLFW_KEY_X, GLFW_PRESS), key_ev(GLFW_KEY_X, GLFW_REPEAT), key_ev(GLFW_KEY_X, GLFW_RELEASE),
                       key_ev(GLFW_KEY_F25, GLFW_PRESS), key_ev(GLFW_KEY_F25, GLFW_RELEASE)},
                      true);
  EXPECT_EQ(sent, (Sent{key(0x58, true), key(0x58, true), key(0x58, false)}));
}

TEST(RemoteInput, CharactersOfKeysWithoutAnEntryGoAsText) {
  InputState s;
  const Screen sc = screen();
  // Letters of another script: the keyboard map makes them of keys GLFW has
  // no name for, and only their characters tell what they are.
  auto sent = handle_frame(s, sc,
                           {key_ev(GLFW_KEY_UNKNOWN, GLFW_PRESS), CharTyped{0x43C}, key_ev(GLFW_KEY_UNKNOWN, GLFW_RELEASE),
                            key_ev(GLFW_KEY_UNKNOWN, GLFW_PRESS), CharTyped{0x438}, key_ev(GLFW_KEY_UNKNOWN, GLFW_RELEASE)},
                           true);
  EXPECT_EQ(sent, (Sent{In::Text{"\xd0\xbc"}, In::Text{"\xd0\xb8"}}));
  // A key with an entry sends its key and never its character as well.
  sent = handle_frame(s, sc, {key_ev(GLFW_KEY_A, GLFW_PRESS), CharTyped{'a'}, key_ev(GLFW_KEY_A, GLFW_RELEASE)}, true);
  EXPECT_EQ(sent, (Sent{key(0x41, true), key(0x41, false)}));
  // The character may come a frame after its key; it goes once.
  EXPECT_EQ(handle_frame(s, sc, {key_ev(GLFW_KEY_UNKNOWN, GLFW_PRESS)}, true), Sent{});
  EXPECT_EQ(handle_frame(s, sc, {CharTyped{0x1F600}, CharTyped{0x1F600}}, true), (Sent{In::Text{"\xf0\x9f\x98\x80"}}));
  // With Ctrl held a keyless key sends nothing of its character; no
  // character follows a key with an entry even after a keyless one.
  sent = handle_frame(s, sc,
                      {key_ev(GLFW_KEY_LEFT_CONTROL, GLFW_PRESS), key_ev(GLFW_KEY_UNKNOWN, GLFW_PRESS, GLFW_MOD_CONTROL),
                       CharTyped{0x43C}, key_ev(GLFW_KEY_UNKNOWN, GLFW_RELEASE, GLFW_MOD_CONTROL),
                       key_ev(GLFW_KEY_LEFT_CONTROL, GLFW_RELEASE, GLFW_MOD_CONTROL)},
                      true);
  EXPECT_EQ(sent, (Sent{key(0x11, true), key(0x11, false)}));
  sent = handle_frame(s, sc, {key_ev(GLFW_KEY_UNKNOWN, GLFW_PRESS), key_ev(GLFW_KEY_B, GLFW_PRESS), CharTyped{'b'}}, true);
  EXPECT_EQ(sent, (Sent{key(0x42, true)}));
}

TEST(RemoteInput, FocusLossReleasesOnce) {
  InputState s;
  const Screen sc = screen();
  auto sent = handle_frame(s, sc, {key_ev(GLFW_KEY_LEFT_SHIFT, GLFW_PRESS), at(10, 160), press(GLFW_MOUSE_BUTTON_LEFT, GLFW_MOD_SHIFT)}, true);
  EXPECT_EQ(sent, (Sent{key(0x10, true), move(10, 10), button(MouseButton::Left, true)}));
  // GLFW follows a focus loss with releases of everything held, modifiers 0:
  // the frame lets go of Shift and the button once and drops the events.
  sent = handle_frame(s, sc, {key_ev(GLFW_KEY_LEFT_SHIFT, GLFW_RELEASE), release(GLFW_MOUSE_BUTTON_LEFT), at(40, 200)}, false);
  EXPECT_EQ(sent, (Sent{key(0x10, false), button(MouseButton::Left, false)}));
  EXPECT_EQ(s.pointer, (Vec2{40, 200}));
  EXPECT_EQ(handle_frame(s, sc, {}, false), Sent{});
  // Focus back: nothing is believed held, so nothing is sent until input comes.
  EXPECT_EQ(handle_frame(s, sc, {}, true), Sent{});
}

TEST(RemoteInput, FocusLossReleasesHeldKeysToo) {
  InputState s;
  const Screen sc = screen();
  // A and Z held with Ctrl; Z let go before the focus moves away.
  auto sent = handle_frame(s, sc,
                           {key_ev(GLFW_KEY_LEFT_CONTROL, GLFW_PRESS), key_ev(GLFW_KEY_A, GLFW_PRESS, GLFW_MOD_CONTROL),
                            key_ev(GLFW_KEY_Z, GLFW_PRESS, GLFW_MOD_CONTROL), key_ev(GLFW_KEY_A, GLFW_REPEAT, GLFW_MOD_CONTROL),
                            key_ev(GLFW_KEY_Z, GLFW_RELEASE, GLFW_MOD_CONTROL)},
                           true);
  EXPECT_EQ(sent, (Sent{key(0x11, true), key(0x41, true), key(0x5A, true), key(0x41, true), key(0x5A, false)}));
  // The releases GLFW makes up on the focus loss are dropped with the frame:
  // A and Ctrl go up once all the same, A first.
  sent = handle_frame(s, sc, {key_ev(GLFW_KEY_A, GLFW_RELEASE, GLFW_MOD_CONTROL)}, false);
  EXPECT_EQ(sent, (Sent{key(0x41, false), key(0x11, false)}));
  EXPECT_EQ(handle_frame(s, sc, {}, false), Sent{});
  // Keys released while focused are not released again.
  InputState t;
  handle_frame(t, sc, {key_ev(GLFW_KEY_B, GLFW_PRESS), key_ev(GLFW_KEY_B, GLFW_RELEASE)}, true);
  EXPECT_EQ(handle_frame(t, sc, {}, false), Sent{});
}

// A key whose press the partner never got is not released there either: its
// press went to a list of the window, or to another window.
TEST(RemoteInput, KeysUpOnlyWhenSentDown) {
  InputState s;
  const Screen sc = screen();
  EXPECT_EQ(handle_frame(s, sc, {key_ev(GLFW_KEY_ESCAPE, GLFW_RELEASE)}, true), Sent{});
  EXPECT_EQ(handle_frame(s, sc, {key_ev(GLFW_KEY_ESCAPE, GLFW_PRESS), key_ev(GLFW_KEY_ESCAPE, GLFW_RELEASE),
                                 key_ev(GLFW_KEY_ESCAPE, GLFW_RELEASE)},
                         true),
            (Sent{key(0x1B, true), key(0x1B, false)}));
}

// While a list is open over the picture its presses and typed characters
// stay with it; what lets go of held input still goes to the partner.
TEST(RemoteInput, AnOpenListKeepsPressesAndEscapeClosesIt) {
  struct Case {
    const char* what;
    std::vector<WindowEvent> events;
    size_t to_partner;  // events left for the partner
    bool close;
  };
  const std::vector<Case> cases = {
      {"Escape pressed and let go", {key_ev(GLFW_KEY_ESCAPE, GLFW_PRESS), key_ev(GLFW_KEY_ESCAPE, GLFW_RELEASE)}, 1, true},
      {"Escape held: its repeats", {key_ev(GLFW_KEY_ESCAPE, GLFW_REPEAT)}, 0, true},
      {"Escape let go only", {key_ev(GLFW_KEY_ESCAPE, GLFW_RELEASE)}, 1, false},
      {"a letter typed", {key_ev(GLFW_KEY_A, GLFW_PRESS), CharTyped{'a'}, key_ev(GLFW_KEY_A, GLFW_RELEASE)}, 1, false},
      {"arrows in the list", {key_ev(GLFW_KEY_DOWN, GLFW_PRESS), key_ev(GLFW_KEY_ENTER, GLFW_PRESS)}, 0, false},
      {"a click on a line", {at(10, 10), press(GLFW_MOUSE_BUTTON_LEFT), release(GLFW_MOUSE_BUTTON_LEFT)}, 2, false},
      {"Shift let go, the wheel", {key_ev(GLFW_KEY_LEFT_SHIFT, GLFW_RELEASE, GLFW_MOD_SHIFT), Scrolled{{0, 1}}}, 2, false},
  };
  for (const auto& c : cases) {
    const ListFrame f = while_list_open(c.events);
    EXPECT_EQ(f.partner.size(), c.to_partner) << c.what;
    EXPECT_EQ(f.close, c.close) << c.what;
    for (const auto& e : f.partner) {
      const auto* k = std::get_if<KeyChanged>(&e);
      const auto* b = std::get_if<ButtonChanged>(&e);
      EXPECT_FALSE(std::holds_alternative<CharTyped>(e)) << c.what;
      EXPECT_FALSE(k && k->action != GLFW_RELEASE) << c.what;
      EXPECT_FALSE(b && b->pressed) << c.what;
    }
  }
  // Shift held before the list opened comes up on the partner's side; the
  // Escape that closed the list reaches it neither down nor up.
  InputState s;
  const Screen sc = screen();
  EXPECT_EQ(handle_frame(s, sc, {key_ev(GLFW_KEY_LEFT_SHIFT, GLFW_PRESS)}, true), Sent{key(0x10, true)});
  const auto open = while_list_open({key_ev(GLFW_KEY_ESCAPE, GLFW_PRESS, GLFW_MOD_SHIFT),
                                     key_ev(GLFW_KEY_LEFT_SHIFT, GLFW_RELEASE, GLFW_MOD_SHIFT)});
  EXPECT_TRUE(open.close);
  EXPECT_EQ(handle_frame(s, sc, open.partner, true), Sent{key(0x10, false)});
  EXPECT_EQ(handle_frame(s, sc, {key_ev(GLFW_KEY_ESCAPE, GLFW_RELEASE)}, true), Sent{});
}

TEST(RemoteInput, FollowPointerAndWinKey) {
  InputState s;
  follow_pointer(s, {at(1, 2), key_ev(GLFW_KEY_A, GLFW_PRESS), at(3, 4)});
  EXPECT_EQ(s.pointer, (Vec2{3, 4}));
  follow_pointer(s, {CursorLeft{}});
  EXPECT_FALSE(s.pointer);
  EXPECT_EQ(win_key(), (Sent{key(0x5B, true), key(0x5B, false)}));
}
