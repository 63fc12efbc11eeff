#include <gtest/gtest.h>

#include "vlx_desk/app/texts.h"

using namespace vlx_desk::app;

TEST(Texts, Sizes) {
  const std::pair<uint64_t, const char*> rows[] = {
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KB"},          {1536, "1.5 KB"},
      {1048576, "1.0 MB"},  {5ull << 30, "5.0 GB"},   {1ull << 40, "1.0 TB"},    {1ull << 50, "1024.0 TB"},
      {UINT64_MAX, "16777216.0 TB"},
  };
  for (auto [n, want] : rows) EXPECT_EQ(size_text(n), want) << n;
}

TEST(Texts, AgesOfRecentPartners) {
  const uint64_t now = 1'000'000;
  const std::pair<uint64_t, const char*> rows[] = {
      {0, "just now"},          {59, "just now"},      {61, "1 min ago"}, {3599, "59 min ago"},
      {3600, "1 h ago"},        {25 * 3600, "yesterday"}, {48 * 3600, "2 days ago"}, {86399, "23 h ago"},
  };
  for (auto [age, want] : rows) EXPECT_EQ(age_text(now, now - age), want) << age;
  EXPECT_EQ(age_text(now, now + 500), "just now");  // a clock that went backwards
}

TEST(Texts, RemainingTimes) {
  const std::pair<uint64_t, const char*> rows[] = {
      {0, "0s"}, {59, "59s"}, {60, "1m 0s"}, {3599, "59m 59s"}, {3600, "1h 0m"}, {7325, "2h 2m"},
  };
  for (auto [t, want] : rows) EXPECT_EQ(eta_text(t), want) << t;
}

TEST(Texts, RowDetails) {
  const std::string digest(64, 'a');
  struct Row {
    RowFacts facts;
    bool digest;
    const char* want;
  } rows[] = {
      {{true, true, false, 2048, 2048, 0, &digest}, true, "Received  ·  2.0 KB  ·  blake3 aaaaaaaaaaaa"},
      {{true, true, false, 2048, 2048, 0, &digest}, false, "Received  ·  2.0 KB"},
      {{false, false, true, 512, 2048, 0, nullptr}, true, "Sent  ·  512 B of 2.0 KB"},
      {{false, false, true, 0, 60, 1, nullptr}, false, "Sent  ·  0 B of 60 B  ·  1 B/s  ·  1m 0s left"},
      {{false, false, true, 900, 800, 10, nullptr}, false, "Sent  ·  900 B of 800 B  ·  10 B/s  ·  0s left"},
      {{false, false, false, 10, 20, 5, nullptr}, false, "Sent  ·  10 B of 20 B"},  // interrupted: no speed
  };
  for (const auto& r : rows) EXPECT_EQ(row_details(r.facts, r.digest), r.want);
  EXPECT_EQ(join_details({"a", "", "b"}), "a  ·  b");
  EXPECT_FLOAT_EQ(row_fraction(5, 0), 1.0f);
  EXPECT_FLOAT_EQ(row_fraction(900, 800), 1.0f);
  EXPECT_FLOAT_EQ(row_fraction(1, 4), 0.25f);
}

TEST(Texts, PeerTextDropsControlsAndBounds) {
  const std::pair<std::string, std::string> rows[] = {
      {"Office PC", "Office PC"},
      {"Evil\nName\r\x1b[31m", "EvilName[31m"},
      {"a\xc2\x85" "b\x7f" "c", "abc"},                      // C1 NEL and DEL
      {"pay\xe2\x80\xae" "exe.txt", "payexe.txt"},               // right-to-left override
      {"bad\xff\xfe", "bad\xef\xbf\xbd\xef\xbf\xbd"},          // invalid bytes become U+FFFD
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(peer_text(in), want);
  EXPECT_EQ(peer_text(std::string(200, 'x'), 10), std::string(10, 'x') + "…");
  EXPECT_EQ(peer_text("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9…");  // counts code points, not bytes
  EXPECT_EQ(add_saturating(UINT64_MAX - 1, 5), UINT64_MAX);
}
