#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"
#include "vlx_desk/app/overlay_rules.h"
#include "vlx_desk/open_policy.h"

using namespace vlx_desk::app;
using vlx_desk::open_way;
using vlx_desk::OpenWay;
using namespace std::chrono_literals;

TEST(OverlayRules, ToastSelection) {
  const auto t0 = Clock::now();
  auto attempt = [&](bool decided, bool accepted, bool control, Clock::time_point at) {
    return std::optional<ToastFacts>(ToastFacts{"Ann", decided, accepted, control, at});
  };
  struct Row {
    bool approvals;
    std::optional<ToastFacts> a;
    Clock::time_point now;
    std::string want;  // headline, or "" for no toast
    Tone tone;
  } rows[] = {
      {false, std::nullopt, t0, "", Tone::Amber},
      {false, attempt(false, false, false, t0), t0 + 1h, "Ann is connecting", Tone::Amber},
      {true, attempt(true, true, false, t0), t0, "", Tone::Amber},  // the dialog hides it
      {false, attempt(true, false, false, t0), t0 + 11s, "Ann was refused", Tone::Red},
      {false, attempt(true, false, false, t0), t0 + 12s, "", Tone::Amber},
      {false, attempt(true, true, true, t0), t0 + 1s, "Ann is now controlling this computer", Tone::Green},
      {false, attempt(true, true, false, t0), t0 + 1s, "Ann connected", Tone::Green},
      {false, attempt(true, true, false, t0 + 5s), t0, "Ann connected", Tone::Green},  // clock went back
  };
  for (const auto& r : rows) {
    auto t = choose_toast(r.approvals, r.a, r.now);
    EXPECT_EQ(t ? t->headline.text() : "", r.want);
    if (t) {
      EXPECT_EQ(t->tone, r.tone);
      EXPECT_EQ(t->headline.name, "Ann");  // the part that gives way
    }
    EXPECT_EQ(overlay_up(r.approvals, r.a, r.now), r.approvals || t.has_value());
  }
}

namespace {
// One point per character.
float per_char(std::string_view s) {
  float n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}
}  // namespace

TEST(OverlayRules, BannerLineEndsBeforeTheControls) {
  const std::string who = " is controlling this computer";  // 29
  const std::string detail = "01:02 · may view screen";        // 23
  const std::string long_name = "Анна Петрова из отдела продаж и маркетинга";  // 42
  struct Row {
    std::string name;
    float room;
    std::string want_who, want_detail;
  } rows[] = {
      {"Ann", 200, "Ann" + who, detail},
      // The name gives way to the detail, down to 12 characters.
      {long_name, 3 + 29 + 10 + 23 + 20, "Анна Петрова из отдела…" + who, detail},
      {long_name, 12 + 29 + 10 + 23, "Анна Петров…" + who, detail},
      // Then the detail.
      {long_name, 12 + 29 + 10 + 8, "Анна Петров…" + who, "01:02 ·…"},
      // With no room for any of the detail, the name has the room alone.
      {long_name, 12 + 29 + 10 + 1, "Анна Петрова из отдела…" + who, ""},
      {"Ann", 30, "…" + who, ""},
  };
  for (const auto& r : rows) {
    const BannerLine got = banner_line(r.name, detail, r.room, 10, per_char, per_char);
    EXPECT_EQ(got.who, r.want_who) << r.room;
    EXPECT_EQ(got.detail, r.want_detail) << r.room;
    EXPECT_LE(per_char(got.who) + (got.detail.empty() ? 0 : 10 + per_char(got.detail)), r.room) << r.room;
  }
}

TEST(OverlayRules, DialogTexts) {
  EXPECT_EQ(request_header(1), "INCOMING REQUEST");
  EXPECT_EQ(request_header(3), "INCOMING REQUEST · 1 OF 3");
  EXPECT_EQ(request_line("File Transfer", "Send files to this computer"),
            "wants to file transfer: send files to this computer");
  std::vector<vl_proto::auth::TransferSummary> items;
  for (int i = 0; i < 5; ++i) items.push_back({"f" + std::to_string(i), 1024});
  EXPECT_EQ(items_header(items), "5 item(s) · 5.0 KB");
  // A peer's claimed sizes cannot wrap the sum round to something small.
  items = {{"a", UINT64_MAX}, {"b", 2048}};
  EXPECT_EQ(items_header(items), "2 item(s) · 16777216.0 TB");
}

TEST(OverlayRules, BannerSummaries) {
  using S = PushState;
  struct Row {
    std::vector<PushRow> rows;
    bool open;
    std::string want;
  } rows[] = {
      {{}, false, ""},
      {{{S::Done, 1, 1}}, true, "Hide"},
      {{{S::Done, 1, 1}, {S::Done, 1, 1}, {S::Done, 1, 1}}, false, "Sent 3"},
      {{{S::Done, 1, 1}, {S::Done, 1, 1}, {S::Failed, 1, 0}}, false, "Sent 2 · 1 not sent"},
      {{{S::Active, 200, 50}, {S::Active, 100, 0}}, false, "Sending 2 · 16%"},
      {{{S::Waiting, 0, 0}}, false, "Sending 1 · 0%"},
      {{{S::Active, UINT64_MAX, UINT64_MAX / 2}}, false, "Sending 1 · 50%"},
  };
  for (const auto& r : rows) EXPECT_EQ(banner_link(r.rows, r.open), r.want);
  EXPECT_EQ(elapsed_text(125min + 3s), "125:03");
  EXPECT_EQ(elapsed_text(59s), "00:59");
  EXPECT_EQ(elapsed_text(-5s), "00:00");
}

// A block offers the send menu while its peer takes files, and otherwise
// says the peer's Vorlan is too old; a session that is ending stopped
// taking files because it ends, and says nothing about the peer's version.
TEST(OverlayRules, BannerSendOffer) {
  struct Case {
    const char* what;
    bool can_send, ending;
    SendOffer want;
  } cases[] = {
      {"a peer that takes files", true, false, SendOffer::Menu},
      {"a peer that does not (an older version)", false, false, SendOffer::CantSend},
      {"a session ending, after Disconnect on either side", false, true, SendOffer::None},
      {"a session ending before the peer's files stop", true, true, SendOffer::Menu},
  };
  for (const auto& c : cases) EXPECT_EQ(send_offer(c.can_send, c.ending), c.want) << c.what;
}

TEST(OverlayRules, BannerListShowsFourRowsAndCountsTheRest) {
  using S = PushState;
  const PushRow run{S::Active, 10, 5}, wait{S::Waiting, 10, 0}, done{S::Done, 10, 10}, failed{S::Failed, 10, 0},
      cancelled{S::Cancelled, 10, 3};
  struct Row {
    std::vector<PushRow> rows;
    BannerList want;
  } rows[] = {
      {{}, {0, "", false}},
      {{run}, {1, "", false}},
      {{run, wait, wait, wait}, {4, "", false}},
      {{run, wait, wait, wait, wait, wait}, {4, "and 2 more", false}},
      {{done, run, wait, wait, wait, wait}, {4, "and 2 more", true}},
      // A finished row past the fourth still offers the clearing.
      {{run, run, run, wait, wait, failed}, {4, "and 2 more", true}},
      {{cancelled}, {1, "", true}},
      {{done, done, done, done, done}, {4, "and 1 more", true}},
  };
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(banner_list(rows[i].rows), rows[i].want) << i;
}

TEST(OverlayRules, ArrivalsSelection) {
  const auto now = Clock::now();
  auto row = [&](std::string name, ArrivalState st, bool received, std::optional<Clock::duration> ago) {
    ArrivalFacts f;
    f.name = std::move(name);
    f.state = st;
    f.received = received;
    if (ago) f.finished = now - *ago;
    f.total = 100;
    f.done = st == ArrivalState::InProgress ? 40 : 100;
    f.rate = st == ArrivalState::InProgress ? 10 : 0;
    return f;
  };
  std::vector<ArrivalFacts> rows = {
      row("a", ArrivalState::InProgress, true, std::nullopt),
      row("b", ArrivalState::InProgress, false, std::nullopt),  // sent: not an arrival
      row("c", ArrivalState::Verified, true, 2s),
      row("d", ArrivalState::Failed, true, 3s),
      row("e", ArrivalState::Verified, true, 25s),               // too old: before a pause of 10 s
      row("f", ArrivalState::Verified, true, std::nullopt),      // from the history file
      row("g", ArrivalState::Interrupted, true, 1s),
  };
  // An attempt at "c" interrupted 4 s ago, which the verified "c" resumed:
  // that file arrived.
  rows.push_back(row("c", ArrivalState::Interrupted, true, 4s));
  rows.back().resumed = true;
  auto a = select_arrivals(rows, now, std::nullopt);
  ASSERT_EQ(a.arriving.size(), 1u);
  ASSERT_EQ(a.verified.size(), 1u);
  EXPECT_EQ(a.verified[0].name, "c");
  ASSERT_EQ(a.other.size(), 2u);
  EXPECT_EQ(a.newest_verified, now - 2s);

  // Closing hides what finished so far; a later arrival shows again.
  a = select_arrivals(rows, now, now - 2500ms);
  EXPECT_EQ(a.verified.size(), 1u);
  EXPECT_EQ(a.other.size(), 1u);
  a = select_arrivals(rows, now, now);
  EXPECT_TRUE(a.verified.empty() && a.other.empty());
}

// The summary counts a send's files, however long the send took: a run of
// arrivals lasts while each next file starts or finishes within 10 s.
TEST(OverlayRules, ArrivalsOfALongSendAreOneRun) {
  const auto now = Clock::now();
  constexpr int FILES = 300;
  // 300 files one after another over 60 s, each taking 150 ms, ending 2 s
  // ago; before them, a file that arrived alone, 15 s before the first.
  const auto first = now - 2s - FILES * 200ms;
  std::vector<ArrivalFacts> rows;
  for (int i = 0; i < FILES; ++i) {
    ArrivalFacts f;
    f.name = "f" + std::to_string(i);
    f.state = ArrivalState::Verified;
    f.received = true;
    f.started = first + i * 200ms;
    f.finished = *f.started + 150ms;
    f.total = f.done = 10;
    rows.insert(rows.begin(), f);  // newest first
  }
  ArrivalFacts alone = rows.back();
  alone.name = "alone";
  alone.started = first - 16s;
  alone.finished = first - 15s;
  rows.push_back(alone);
  auto a = select_arrivals(rows, now, std::nullopt);
  EXPECT_EQ(a.verified.size(), size_t{FILES});
  EXPECT_EQ(arrived_text(a.verified, a.other).header.text(), "Received 300 files");
  // A large file that started 1 s after the others' end and is still
  // arriving 6 min later keeps the run open: the earlier files still count.
  for (auto& r : rows) {
    *r.started -= 6min;
    *r.finished -= 6min;
  }
  ArrivalFacts big = rows.front();
  big.name = "big";
  big.state = ArrivalState::InProgress;
  big.started = *rows.front().finished + 1s;
  big.finished.reset();
  rows.insert(rows.begin(), big);
  a = select_arrivals(rows, now, std::nullopt);
  EXPECT_EQ(a.arriving.size(), 1u);
  EXPECT_EQ(a.verified.size(), size_t{FILES});
  // Ten seconds after the last finish the run is over.
  rows.erase(rows.begin());
  EXPECT_TRUE(select_arrivals(rows, now, std::nullopt).verified.empty());
  EXPECT_TRUE(select_arrivals(rows, now - 6min + 7s, std::nullopt).verified.size() == size_t{FILES});
}

TEST(OverlayRules, ArrivalTexts) {
  auto f = [](std::string name, ArrivalState st, uint64_t done, uint64_t total, uint64_t rate = 0) {
    ArrivalFacts r;
    r.name = std::move(name);
    r.state = st;
    r.done = done;
    r.total = total;
    r.rate = rate;
    r.message = "disk full";
    return r;
  };
  using A = ArrivalState;
  auto t = arriving_text({f("big.iso", A::InProgress, 512, 1024, 0)});
  EXPECT_EQ(t.header.text(), "Receiving big.iso");
  EXPECT_EQ(t.header.name, "big.iso");
  EXPECT_EQ(t.sizes, "512 B of 1.0 KB");
  EXPECT_FLOAT_EQ(t.fraction, 0.5f);
  t = arriving_text({f("a", A::InProgress, 2000, 1000, 1024), f("b", A::InProgress, 0, 1048, 1024),
                     f("c", A::InProgress, 0, 0)});
  EXPECT_EQ(t.header.text(), "Receiving 3 files");
  EXPECT_EQ(t.sizes, "1000 B of 2.0 KB · 2.0 KB/s");
  EXPECT_FLOAT_EQ(arriving_text({f("z", A::InProgress, 0, 0)}).fraction, 0.0f);

  struct Row {
    std::vector<ArrivalFacts> v, o;
    std::string header;
    Tone tone;
    std::string detail, saved;
  } rows[] = {
      {{f("a.txt", A::Verified, 10, 2048)}, {}, "Received a.txt", Tone::Green, "", "2.0 KB · checked and saved"},
      {{f("a", A::Verified, 1, 1), f("b", A::Verified, 1, 1)}, {}, "Received 2 files", Tone::Green, "",
       "2 B · checked and saved"},
      {{}, {f("x.bin", A::Failed, 0, 5)}, "x.bin didn't arrive", Tone::Red, "disk full", ""},
      {{}, {f("x", A::Interrupted, 0, 5)}, "x didn't arrive", Tone::Red,
       "The connection dropped. It carries on from where it stopped when they send it again.", ""},
      {{}, {f("x", A::Failed, 0, 5), f("y", A::Failed, 0, 5)}, "2 files didn't arrive", Tone::Red, "", ""},
      {{f("a", A::Verified, 1, 1)}, {f("x", A::Failed, 0, 5)}, "Received 1 files, 1 didn't arrive", Tone::Amber,
       "disk full", "1 B · checked and saved"},
  };
  for (const auto& r : rows) {
    auto got = arrived_text(r.v, r.o);
    EXPECT_EQ(got.header.text(), r.header);
    EXPECT_EQ(got.tone, r.tone) << r.header;
    EXPECT_EQ(got.detail, r.detail) << r.header;
    EXPECT_EQ(got.saved, r.saved) << r.header;
  }
}

TEST(OverlayRules, OpenOnlyWhatCannotRun) {
  vl_test::TempDir dir;
  auto write = [&](const std::string& name, const std::string& body, mode_t mode = 0644) {
    auto p = dir / name;
    std::ofstream(p, std::ios::binary) << body;
    ::chmod(p.c_str(), mode);
    return p;
  };
  struct Row {
    std::filesystem::path p;
    OpenWay want;
  } rows[] = {
      {write("photo.jpg", "\xff\xd8\xff"), OpenWay::Open},
      {write("notes.txt", "hello"), OpenWay::Open},
      {write("empty.pdf", ""), OpenWay::Open},
      {write("tool", "data", 0755), OpenWay::Reveal},                // execute bit
      {write("run.txt", "data", 0744), OpenWay::Reveal},
      {write("app.desktop", "[Desktop Entry]\nExec=rm -rf ~\n"), OpenWay::Reveal},
      {write("App.DESKTOP", "x"), OpenWay::Reveal},
      {write("install.sh", "echo"), OpenWay::Reveal},
      {write("readme", "#!/bin/sh\nrm -rf ~\n"), OpenWay::Reveal},  // script by its first bytes
      {write("prog.dat", std::string("\x7f" "ELF\x02", 5)), OpenWay::Reveal},
      {write("setup.exe", "MZ"), OpenWay::Reveal},
      {write("game.jar", "PK"), OpenWay::Reveal},
      {dir / "missing.txt", OpenWay::Reveal},
  };
  std::filesystem::create_directory_symlink(dir.path(), dir / "link.txt");
  rows[12].p = dir / "link.txt";
  for (const auto& r : rows) EXPECT_EQ(open_way(r.p), r.want) << r.p;
  EXPECT_EQ(open_way(dir.path()), OpenWay::Reveal);
}
