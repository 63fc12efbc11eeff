// Monitor order and naming, the cursor blend, and the desktop follower.
#include <gtest/gtest.h>

#include "vl_remote/capture_rules.h"
#include "vl_remote/follower.h"

namespace {

using namespace vl_remote::capture;

TEST(MonitorRules, NamesStrippedOfEveryWholePrefix) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"\\\\.\\DISPLAY1", "DISPLAY1"},
      {"\\\\.\\\\\\.\\DISPLAY2", "DISPLAY2"},
      {"\\\\.\\\\.\\DISPLAY2", "\\.\\DISPLAY2"},
      {"HDMI-1", "HDMI-1"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(strip_device_prefix(r.in), r.out) << r.in;
}

TEST(MonitorRules, PrimaryFirstThenXThenYStable) {
  auto out = arrange_monitors({
      {"left", 0, 0, 1920, 1080, false},
      {"right", 1920, 0, 3840, 1080, true},
      {"low", -1280, 500, 0, 1524, false},
      {"high", -1280, -524, 0, 500, false},
      {"twin-a", 0, 0, 0, 1080, false},  // same key as "left": stays after it
  });
  std::vector<std::string> names;
  for (const auto& m : out) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"right", "high", "low", "left", "twin-a"}));
  EXPECT_EQ(out[4].width, 1u);  // zero width becomes 1
  EXPECT_EQ(out[0].x, 1920);
  EXPECT_EQ(out[0].width, 1920u);
}

TEST(CursorBlend, PremultipliedOverClippedAtEveryEdge) {
  // A 4x4 picture of grey 100; a 3x3 cursor: opaque red, half-covering
  // white (premultiplied 128), transparent.
  const uint32_t RED = 0xffff0000, HALF = 0x80808080, NONE = 0x00000000;
  std::vector<uint32_t> cur = {RED, HALF, NONE, RED, HALF, NONE, RED, HALF, NONE};
  struct Row {
    int32_t left, top;
    int x, y;  // a picture pixel to check
    uint8_t b, g, r;
  } rows[] = {
      {0, 0, 0, 0, 0, 0, 255},           // opaque red
      {0, 0, 1, 0, 178, 178, 178},       // 128 + 100 * 127/255
      {0, 0, 2, 0, 100, 100, 100},       // transparent
      {-1, -1, 0, 0, 178, 178, 178},     // clipped left/top: the middle column lands at 0
      {3, 3, 3, 3, 0, 0, 255},           // clipped right/bottom
      {-5, -5, 0, 0, 100, 100, 100},     // wholly outside
      {10, 0, 3, 0, 100, 100, 100},
  };
  for (const auto& r : rows) {
    std::vector<uint8_t> pic(4 * 4 * 4, 100);
    for (size_t i = 3; i < pic.size(); i += 4) pic[i] = 7;
    blend_cursor(pic, 4, 4, CursorImage{cur, 3, 3}, r.left, r.top);
    const uint8_t* p = &pic[(r.y * 4 + r.x) * 4];
    EXPECT_EQ(p[0], r.b) << r.left << "," << r.top;
    EXPECT_EQ(p[1], r.g) << r.left << "," << r.top;
    EXPECT_EQ(p[2], r.r) << r.left << "," << r.top;
    EXPECT_EQ(p[3], 7) << "the fourth byte is left alone";
  }
}

// A desktop source whose input desktop the test sets.
struct FakeDesks : vl_remote::DesktopSource {
  bool available = true;
  std::optional<std::string> current = "Default";
  bool attach_ok = true;
  int opened = 0, closed = 0, attached = 0;
  bool open(std::optional<std::string>& name) override {
    if (!available) return false;
    ++opened;
    name = current;
    return true;
  }
  bool attach() override {
    if (!attach_ok) {
      ++closed;
      return false;
    }
    ++attached;
    return true;
  }
  void close_opened() override { ++closed; }
};

TEST(DesktopFollower, ReportsAMoveOnlyBetweenKnownNames) {
  auto src = std::make_unique<FakeDesks>();
  FakeDesks& f = *src;
  vl_remote::DesktopFollower follower(std::move(src));
  EXPECT_FALSE(follower.follow());  // first attachment
  EXPECT_EQ(f.attached, 1);
  EXPECT_FALSE(follower.follow());  // same name: the new handle is closed
  EXPECT_EQ(f.closed, 1);
  f.current = "Winlogon";
  EXPECT_TRUE(follower.follow());
  f.attach_ok = false;
  f.current = "Other";
  EXPECT_FALSE(follower.follow());  // could not move: nothing remembered changes
  f.attach_ok = true;
  f.current = std::nullopt;         // names unreadable: re-attach every time, one move reported
  EXPECT_TRUE(follower.follow());
  EXPECT_FALSE(follower.follow());
  EXPECT_FALSE(follower.follow());
  f.available = false;
  EXPECT_FALSE(follower.follow());
}

}  // namespace
