// Where mouse moves land, wheel clicks, and which key a code means.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <set>
#include <string>

#include "vl_remote/input_rules.h"

namespace {

using namespace vl_remote::input;

TEST(MoveTarget, NormalisedOverTheWholeDesktop) {
  struct Row {
    int32_t x, y, ox, oy;
    VirtualDesktop desk;
    MoveTarget want;
  } rows[] = {
      {100, 50, 0, 0, {-1920, 0, 3840, 1080}, {2020, 50, int32_t(2020LL * 65535 / 3839), int32_t(50LL * 65535 / 1079)}},
      {-5, -5, 0, 0, {0, 0, 1920, 1080}, {0, 0, 0, 0}},
      {1920, 2000, 0, 0, {0, 0, 1920, 1080}, {1919, 1079, 65535, 65535}},
      {10, 10, 1920, 0, {0, 0, 3840, 1080}, {1930, 10, int32_t(1930LL * 65535 / 3839), int32_t(10LL * 65535 / 1079)}},
      {5, 5, 0, 0, {0, 0, 1, 1}, {1, 1, 65535, 65535}},  // width 1 counts as 2
      {0, 0, 0, 0, {0, 0, 1, 1}, {0, 0, 0, 0}},
  };
  for (const auto& r : rows) {
    auto t = move_target(r.x, r.y, r.ox, r.oy, r.desk);
    EXPECT_EQ(std::tie(t.px, t.py, t.dx, t.dy), std::tie(r.want.px, r.want.py, r.want.dx, r.want.dy))
        << r.x << "," << r.y;
  }
}

TEST(WheelClicks, ClampedAndRemainderCarried) {
  struct Row {
    std::vector<int32_t> amounts;
    std::vector<int32_t> clicks;
    int32_t carry;
  } rows[] = {
      {{3600}, {20}, 0},             // clamped to 2400
      {{-5000}, {-20}, 0},
      {{120}, {1}, 0},
      {{60, 60}, {0, 1}, 0},         // two half clicks make one
      {{-90, -40}, {0, -1}, -10},
      {{100, -100}, {0, 0}, -100},   // a turn back drops the remainder
      {{1, -3600}, {0, -20}, 0},
      {{-119, 120}, {0, 1}, 0},
      {{60, -60, -60}, {0, 0, -1}, 0},
  };
  for (const auto& r : rows) {
    int32_t carry = 0;
    std::vector<int32_t> got;
    for (auto a : r.amounts) got.push_back(wheel_clicks(a, carry));
    EXPECT_EQ(got, r.clicks);
    EXPECT_EQ(carry, r.carry);
  }
}

TEST(KeyEvents, CodesToKeysyms) {
  struct Row {
    uint16_t vk;
    uint32_t keysym;
    bool extended;
  } rows[] = {
      {0x41, XK_a, false},       {0x5A, XK_z, false},        {0x30, XK_0, false},
      {0x0D, XK_Return, false},  {0x10, XK_Shift_L, false},  {0xA5, XK_Alt_R, true},
      {0xA4, XK_Alt_L, false},   {0x25, XK_Left, true},      {0x2E, XK_Delete, true},
      {0x70, XK_F1, false},      {0x87, XK_F24, false},      {0x6F, XK_KP_Divide, true},
      {0xBA, XK_semicolon, false}, {0x07, 0, false},         {0xFF, 0, false},
  };
  for (const auto& r : rows) {
    auto k = key_event(r.vk, true);
    EXPECT_EQ(k.keysym, r.keysym) << std::hex << r.vk;
    EXPECT_EQ(k.extended, r.extended) << std::hex << r.vk;
    EXPECT_TRUE(k.down);
  }
  EXPECT_FALSE(is_key(0));
  EXPECT_FALSE(is_key(255));
  EXPECT_TRUE(is_key(1));
  EXPECT_TRUE(is_key(254));
}

TEST(KeyPosition, LettersDigitsAndPunctuationHaveTheirUsPlace) {
  struct Row {
    uint16_t vk;
    const char* name;  // nullptr: not a place on the keyboard's letter block
    uint16_t evdev;
  } rows[] = {
      {'A', "AC01", 30}, {'Q', "AD01", 16}, {'Z', "AB01", 44}, {'M', "AB07", 50},   {'1', "AE01", 2},
      {'0', "AE10", 11}, {0xBA, "AC10", 39}, {0xBE, "AB09", 52}, {0xC0, "TLDE", 41}, {0xE2, "LSGT", 86},
      {0x20, nullptr, 0}, {0x70, nullptr, 0}, {0x60, nullptr, 0}, {0x10, nullptr, 0},
  };
  for (const auto& r : rows) {
    auto p = key_position(r.vk);
    EXPECT_EQ(p.name ? std::string(p.name) : "-", r.name ? std::string(r.name) : "-") << std::hex << r.vk;
    EXPECT_EQ(p.evdev, r.evdev) << std::hex << r.vk;
  }
  // Every letter and digit is a place, each its own.
  std::set<std::string> names;
  for (uint16_t vk : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")) names.insert(key_position(vk).name);
  EXPECT_EQ(names.size(), 36u);
}

TEST(TextKeysyms, ByCharacterAndCapped) {
  EXPECT_EQ(text_keysyms("aB é"), (std::vector<uint32_t>{'a', 'B', ' ', 0xE9}));
  EXPECT_EQ(text_keysyms("€\xF0\x9F\x98\x80"), (std::vector<uint32_t>{0x010020AC, 0x0101F600}));
  EXPECT_EQ(text_keysyms("a\r\nb\n\t"), (std::vector<uint32_t>{'a', XK_Return, 'b', XK_Return, XK_Tab}));
  EXPECT_EQ(text_keysyms("\xFFz"), (std::vector<uint32_t>{0x0100FFFD, 'z'}));
  EXPECT_TRUE(text_keysyms("").empty());
  std::string long_text(5000, 'x');
  EXPECT_EQ(text_keysyms(long_text).size(), 4096u);
}

}  // namespace
