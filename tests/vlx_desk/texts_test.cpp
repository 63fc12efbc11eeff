#include <gtest/gtest.h>

#include "vlx_desk/app/texts.h"

using namespace vlx_desk::app;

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

TEST(Texts, SumsSaturate) {
  EXPECT_EQ(add_saturating(UINT64_MAX - 1, 5), UINT64_MAX);
  EXPECT_EQ(add_saturating(2, 3), 5u);
}
