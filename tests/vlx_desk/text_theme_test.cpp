// Display texts and the palette's tints.
#include <gtest/gtest.h>

#include "vlx_desk/text.h"
#include "vlx_desk/theme.h"

namespace vlx_desk {
namespace {

TEST(Text, PeerTextsAreShownSafely) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain.txt", 120, "plain.txt"},
      {"evil\r\nname\x1b[31m\x7f\xc2\x85.txt", 120, "evilname[31m.txt"},
      {"bad\xff utf8", 120, "bad\xEF\xBF\xBD utf8"},
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcde…"},
      {"ééééé", 3, "éé…"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.in, c.max), c.want) << c.in;
}

TEST(Text, SizeTexts) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"},
      {5ull << 20, "5.0 MB"}, {3ull << 30, "3.0 GB"}, {2048ull << 40, "2048.0 TB"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(size_text(n), want);
}

TEST(Theme, TintsAreScaledPremultipliedBytes) {
  using namespace theme;
  EXPECT_EQ(scale(ACCENT, 0.12f), (Rgba{0x00, 0x15, 0x1F, 0x1F}));
  EXPECT_EQ(scale(RED, 0.22f), (Rgba{0x34, 0x18, 0x18, 0x38}));
  EXPECT_EQ(scale(opaque(Rgba{0xE8, 0xA5, 0x4B, 0x80}), 0.10f).a, 26);
  EXPECT_EQ(scale(AMBER, 0.35f).a, 89);
  EXPECT_EQ(scale(TEXT, 2.0f), (Rgba{255, 255, 255, 255}));
  // ImGui takes straight alpha: the tint comes back as its hue (within rounding) at its alpha.
  EXPECT_EQ(u32(scale(ACCENT, 0.12f)), IM_COL32(0x00, 0xAD, 0xFF, 0x1F));
}

TEST(Theme, ProgressBar) {
  using theme::progress_bar_width;
  EXPECT_FALSE(progress_bar_width(0.f, 300.f));
  EXPECT_FLOAT_EQ(*progress_bar_width(0.001f, 300.f), 6.f);
  EXPECT_FLOAT_EQ(*progress_bar_width(0.5f, 300.f), 150.f);
  EXPECT_FLOAT_EQ(*progress_bar_width(1.5f, 300.f), 450.f);
}

TEST(Theme, FontCandidatesFirstReadableWins) {
  const auto& src = theme::font_sources();
  ASSERT_EQ(src.size(), 3u);
  EXPECT_EQ(src[2].candidates.back(), "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf");
  auto bytes = theme::load_first({"/nonexistent/a.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                                  "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"});
  ASSERT_TRUE(bytes);
  auto bold = theme::load_first({"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"});
  EXPECT_EQ(*bytes, *bold);
  EXPECT_FALSE(theme::load_first({"/nonexistent/a.ttf"}));
}

TEST(Theme, ImagesDecode) {
  auto icon = theme::window_icon();
  EXPECT_EQ(icon->width, 256);
  EXPECT_EQ(icon->rgba.size(), 256u * 256u * 4u);
  EXPECT_EQ(icon.get(), theme::window_icon().get());  // decoded once
  auto logo = theme::logo_image();
  EXPECT_EQ(logo.width, 117);
  EXPECT_EQ(logo.height, 128);
}

}  // namespace
}  // namespace vlx_desk
