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
      {"evil\r\nname\x1b[31m\x7f\xc2\x85.txt", 120, "evil name[31m .txt"},
      // Line breaks and tabs keep the words apart, as one space.
      {"Anna\r\nPetrova", 120, "Anna Petrova"},
      {"Anna\nPetrova", 120, "Anna Petrova"},
      {"Anna\tPetrova", 120, "Anna Petrova"},
      {"Anna \r\n Petrova", 120, "Anna Petrova"},
      {"Anna\xe2\x80\xa8Petrova", 120, "Anna Petrova"},
      {"\r\nAnna\n", 120, "Anna"},
      {"ab\ncd", 3, "ab…"},
      {"ab\ncd", 5, "ab cd"},
      {"ab\ncde", 5, "ab c…"},
      {"bad\xff utf8", 120, "bad\xEF\xBF\xBD utf8"},
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcde…"},
      {"ééééé", 3, "éé…"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.in, c.max), c.want) << c.in;
}

// One point per character, as if every character were as wide.
float per_char(std::string_view s) {
  float n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(Text, FitCutsWholeCharactersWithAnEllipsis) {
  struct Case {
    std::string in;
    float width;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"abcdef", 6, "abcdef"},   {"abcdefg", 6, "abcde…"}, {"ééééé", 3, "éé…"},
      {"Анна Петрова", 6, "Анна …"}, {"abc", 0.5f, "…"},    {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fit(c.in, c.width, per_char), c.want) << c.in << " in " << c.width;
}

TEST(Text, WrappedLinesLeaveNoLastWordAlone) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string in;
    float width;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"short", 20, {"short"}},
      {"", 20, {""}},
      // Broken as late as possible, "server" would stand alone.
      {"Can't reach the connection server", 26, {"Can't reach the", "connection server"}},
      {"It could not be reached, try it", 27, {"It could not be", "reached, try it"}},
      // Three lines stay three, only more even.
      {"aa bb cc dd ee ff gg", 9, {"aa bb cc", "dd ee", "ff gg"}},
      // A word wider than the line stands alone; the line breaks of the text stay.
      {"a verylongword b", 5, {"a", "verylongword", "b"}},
      {"one two\nthree four five", 15, {"one two", "three four five"}},
      {"one two three\nfour", 9, {"one two", "three", "four"}},
  };
  for (const auto& c : cases) {
    const Lines got = wrap_balanced(c.in, c.width, per_char);
    EXPECT_EQ(got, c.want) << c.in << " in " << c.width;
    for (const auto& l : got) {
      if (l.find(' ') != std::string::npos) {
        EXPECT_LE(per_char(l), c.width) << l;
      }
    }
  }
}

TEST(Text, NamedLineGivesWayInTheName) {
  struct Case {
    NamedLine line;
    float width;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"", "Anna", " was refused"}, 40, "Anna was refused"},
      // The verb stays; the name is cut to the room left.
      {{"", "Анна Петрова из отдела продаж", " was refused"}, 20, "Анна Пе… was refused"},
      {{"Receiving ", "a-very-long-file-name.iso", ""}, 20, "Receiving a-very-lo…"},
      {{"", "Ann", " is now controlling this computer"}, 34, "… is now controlling this computer"},
      // Not even the words around the name fit: the line is cut at its end.
      {{"", "Ann", " was refused"}, 8, "… was r…"},
  };
  for (const auto& c : cases) {
    const std::string got = fit(c.line, c.width, per_char);
    EXPECT_EQ(got, c.want) << c.line.text() << " in " << c.width;
    EXPECT_LE(per_char(got), c.width);
  }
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

// Whether the ranges (pairs, then 0) hold the character.
bool in_ranges(const std::vector<ImWchar>& r, unsigned c) {
  for (size_t i = 0; i + 1 < r.size(); i += 2)
    if (r[i] <= c && c <= r[i + 1]) return true;
  return false;
}

constexpr unsigned HELD[] = {0x0416 /* Ж */, 0x044F /* я */, 0x03A9 /* Ω */, 0x0142 /* ł */, 0x0151 /* ő */,
                             0x2192 /* → */, 0x20AC /* € */, 0xFFFD};

TEST(Theme, RangesComeFromTheFontFile) {
  const auto sans = theme::load_first({"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"});
  const auto mono = theme::load_first({"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"});
  ASSERT_TRUE(sans && mono);
  for (const auto* file : {&*sans, &*mono}) {
    const auto r = theme::font_ranges(*file);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back(), 0);
    for (unsigned c : HELD) EXPECT_TRUE(in_ranges(r, c)) << std::hex << c;
    EXPECT_FALSE(in_ranges(r, 0x4E00));  // no CJK in DejaVu
    EXPECT_FALSE(in_ranges(r, 0x0019));
  }
  // DejaVu Sans holds thousands of characters, the Mono fewer.
  auto count = [](const std::vector<ImWchar>& r) {
    size_t n = 0;
    for (size_t i = 0; i + 1 < r.size(); i += 2) n += size_t(r[i + 1] - r[i] + 1);
    return n;
  };
  EXPECT_GT(count(theme::font_ranges(*sans)), 5000u);
  EXPECT_GT(count(theme::font_ranges(*mono)), 3000u);
  EXPECT_EQ(theme::font_ranges({'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'}), std::vector<ImWchar>{0});
}

TEST(Theme, AtlasHoldsEveryScriptOfTheFontsAndMarksTheRest) {
  ImFontAtlas atlas;
  theme::install_fonts(atlas);
  ASSERT_TRUE(atlas.IsBuilt());
  using theme::Family;
  const std::pair<Family, float> sizes[] = {{Family::Proportional, 12.5f}, {Family::Proportional, 14.f},
                                            {Family::Bold, 13.5f},         {Family::Bold, 22.f},
                                            {Family::Monospace, 12.5f},    {Family::Monospace, 15.f}};
  for (const auto& [family, size] : sizes) {
    ImFont* f = theme::font(family, size);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->ContainerAtlas, &atlas);
    for (unsigned c : HELD) EXPECT_TRUE(f->FindGlyphNoFallback(ImWchar(c))) << std::hex << c << " at " << size;
    // A character no font holds is drawn as the replacement mark, not "?".
    EXPECT_EQ(f->FallbackChar, 0xFFFD);
    ASSERT_TRUE(f->FindGlyph(0x4E00));
    EXPECT_EQ(f->FindGlyph(0x4E00)->Codepoint, 0xFFFDu);
    EXPECT_NE(f->FindGlyph(0x0416)->Codepoint, 0xFFFDu);
  }
  // The verification code's own size, and the partner list's IDs at 14.5
  // rather than the body's 14.
  EXPECT_EQ(theme::font(Family::Monospace, 34.f)->FontSize, 34.f);
  EXPECT_EQ(theme::font(Family::Proportional, 14.5f)->FontSize, 14.5f);
}

TEST(Theme, TooltipsGoAboveTheItemOrElseBelowIt) {
  struct Case {
    ImVec2 item_min, item_max, size;
    float x, y;
  };
  const ImVec2 area_min(0, 0), area_max(980, 700);
  const Case cases[] = {
      {{260, 600}, {580, 642}, {300, 40}, 260, 554},  // above, 6 clear of it
      {{260, 10}, {400, 40}, {300, 40}, 260, 46},     // no room above: below
      {{900, 300}, {960, 330}, {300, 40}, 680, 254},  // kept inside on the right
      {{-20, 300}, {40, 330}, {100, 20}, 0, 274},     // and on the left
      {{0, 20}, {980, 690}, {100, 40}, 0, 660},       // room nowhere: inside, at the bottom
  };
  for (const auto& c : cases) {
    const ImVec2 p = theme::tooltip_pos(c.item_min, c.item_max, c.size, area_min, area_max);
    EXPECT_FLOAT_EQ(p.x, c.x);
    EXPECT_FLOAT_EQ(p.y, c.y);
  }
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
