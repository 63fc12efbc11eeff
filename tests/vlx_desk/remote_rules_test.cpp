// The session window's rules without a window: phase and status, clipboard
// ownership, statistics, texture uploads, refusals of files, the toolbar,
// the status screen and the files panel's rows.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "vlx_desk/remote/files_panel_rules.h"
#include "vlx_desk/remote/toolbar_rules.h"
#include "vlx_desk/settings.h"

using namespace vlx_desk::remote;
using namespace std::chrono_literals;
namespace fp = vlx_desk::files_panel;
using vl_session::files::FileTransfer;
using vl_session::files::RowState;

TEST(RemoteSessionRules, PhaseStageAndStatus) {
  struct Row {
    Phase phase;
    bool ended;
    Stage stage;
    Status status;
  } rows[] = {
      {Phase::connecting(), false, Stage::Connecting, Status::Connecting},
      {Phase::connected("1234"), false, Stage::Live, Status::Connected},
      {Phase::connected("1234"), true, Stage::Over, Status::Ended},
      {Phase::failed("no route"), false, Stage::Over, Status::Ended},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(stage_of(r.phase, r.ended), r.stage);
    EXPECT_EQ(status_of(r.phase, r.ended), r.status);
  }
  EXPECT_STREQ(STATUS_LABELS[static_cast<size_t>(Status::Connecting)], "Connecting");
  EXPECT_STREQ(STATUS_LABELS[static_cast<size_t>(Status::Connected)], "Connected");
  EXPECT_STREQ(STATUS_LABELS[static_cast<size_t>(Status::Ended)], "Ended");
  EXPECT_EQ(end_text(std::nullopt), "The session has ended.");
  EXPECT_EQ(end_text(std::string("read failed: connection reset")),
            "The connection was lost: read failed: connection reset");
}

TEST(RemoteSessionRules, SessionNumbersAreDistinctAndNeverZero) {
  const uint64_t a = next_uid();
  EXPECT_GE(a, 1u);
  EXPECT_EQ(next_uid(), a + 1);
  std::vector<std::thread> threads;
  std::vector<std::vector<uint64_t>> taken(4);
  for (auto& t : taken) threads.emplace_back([&t] {
      for (int i = 0; i < 1000; ++i) t.push_back(next_uid());
    });
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (auto& t : taken) all.insert(t.begin(), t.end());
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_GT(*all.begin(), a + 1);
}

TEST(RemoteSessionRules, ClipboardGoesOnlyThroughTheOwner) {
  auto owner = std::make_shared<std::atomic<uint64_t>>(0);
  std::vector<std::string> to_a, to_b;
  auto gate_a = clipboard_gate(owner, 1, [&](std::string t) { to_a.push_back(std::move(t)); });
  auto gate_b = clipboard_gate(owner, 2, [&](std::string t) { to_b.push_back(std::move(t)); });
  gate_a("none owns");
  gate_b("none owns");
  claim_clipboard(*owner, 1);  // the newest session, or the focused window
  gate_a("a1");
  gate_b("b1");
  claim_clipboard(*owner, 2);
  gate_a("a2");
  gate_b("b2");
  EXPECT_EQ(to_a, std::vector<std::string>{"a1"});
  EXPECT_EQ(to_b, std::vector<std::string>{"b2"});
  EXPECT_TRUE(owns_clipboard(*owner, 2));
  EXPECT_FALSE(owns_clipboard(*owner, 1));
}

TEST(RemoteSessionRules, StatisticsOncePerSecond) {
  const auto t0 = Clock::now();
  Stats s{t0};
  update_stats(s, t0 + 999ms, 30, 1'000'000);  // not yet a second
  EXPECT_EQ(s.fps, 0);
  EXPECT_EQ(s.rate, 0u);
  EXPECT_EQ(s.at, t0);
  update_stats(s, t0 - 5s, 30, 1'000'000);  // the clock went back
  EXPECT_EQ(s.at, t0);
  update_stats(s, t0 + 2s, 60, 2'516'582);
  EXPECT_FLOAT_EQ(s.fps, 30);
  EXPECT_EQ(s.rate, 1'258'291u);
  EXPECT_EQ(s.at, t0 + 2s);
  EXPECT_EQ(s.last_frames, 60u);
  EXPECT_EQ(s.last_bytes, 2'516'582u);
  update_stats(s, t0 + 2500ms, 90, 9'000'000);  // kept until the next second
  EXPECT_FLOAT_EQ(s.fps, 30);
  update_stats(s, t0 + 3s, 90, 2'516'582);
  EXPECT_FLOAT_EQ(s.fps, 30);
  EXPECT_EQ(s.rate, 0u);

  struct Row {
    float v;
    uint64_t want;
  } rows[] = {{-1, 0},
              {std::numeric_limits<float>::quiet_NaN(), 0},
              {1.9f, 1},
              {1.8446743e19f, 18446742974197923840u},
              {1.9e19f, UINT64_MAX},
              {std::numeric_limits<float>::infinity(), UINT64_MAX}};
  for (const auto& r : rows) EXPECT_EQ(rate_from_float(r.v), r.want) << r.v;
}

TEST(RemoteSessionRules, DirtyRectanglesMergeFrom25) {
  std::vector<Rect> rects;
  for (uint32_t i = 0; i < 24; ++i) rects.push_back({10 + i * 20, 5 + i, 8, 4});
  EXPECT_EQ(merge_dirty(rects), rects);  // 24: as they are, in order
  rects.push_back({700, 300, 1, 1});
  EXPECT_EQ(merge_dirty(rects), (std::vector<Rect>{{10, 5, 691, 296}}));

  using K = TextureStep::Kind;
  const TextureSize same{1920, 1080};
  struct Row {
    bool have;
    bool full;
    uint32_t w, h;
    TextureSize size;
    size_t dirty;
    K kind;
    size_t rects;
  } cases[] = {
      {false, false, 0, 0, {}, 3, K::Waiting, 0},  // no picture yet
      {false, false, 1920, 1080, {}, 0, K::Whole, 0},
      {true, true, 1920, 1080, same, 3, K::Whole, 0},
      {true, false, 1280, 1024, same, 0, K::Whole, 0},  // the host's screen changed size
      {true, false, 1920, 1080, same, 0, K::Nothing, 0},
      {true, false, 1920, 1080, same, 24, K::Rects, 24},
      {true, false, 1920, 1080, same, 25, K::Rects, 1},
  };
  for (const auto& c : cases) {
    auto step = texture_step(c.have, c.full, c.w, c.h, c.size, std::vector<Rect>(rects.begin(), rects.begin() + c.dirty));
    EXPECT_EQ(step.kind, c.kind);
    EXPECT_EQ(step.rects.size(), c.rects);
  }
}

TEST(RemoteSessionRules, WhyFilesCannotBeSent) {
  Grants upload;
  upload.file_upload = true;
  const Grants none;
  struct Row {
    Stage stage;
    std::optional<Grants> grants;
    bool host_sends;
    SendBlock want;
    bool allowed;  // files_allowed
  } rows[] = {
      {Stage::Live, upload, false, SendBlock::None, true},
      {Stage::Live, upload, true, SendBlock::None, true},
      {Stage::Connecting, std::nullopt, false, SendBlock::Connecting, false},
      {Stage::Over, upload, true, SendBlock::Ended, true},
      {Stage::Live, std::nullopt, false, SendBlock::NotReady, false},
      {Stage::Live, none, true, SendBlock::NotGranted, true},  // the panel shows, a drop is refused
      {Stage::Live, none, false, SendBlock::OldVersion, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(upload_block(r.stage, r.grants, r.host_sends), r.want);
    EXPECT_EQ(files_allowed(r.host_sends, r.grants), r.allowed);
    const auto notice = block_notice(r.want);
    // Only a host without file support needs a newer Vorlan.
    EXPECT_EQ(notice.find("newer") != std::string::npos, r.want == SendBlock::OldVersion) << notice;
    EXPECT_EQ(drop_texts(r.want, "123 456 789").subtitle.find("newer") != std::string::npos,
              r.want == SendBlock::OldVersion);
  }
  EXPECT_EQ(block_notice(SendBlock::OldVersion), "Files can't be sent to this computer. It needs a newer Vorlan.");
  EXPECT_EQ(block_notice(SendBlock::Connecting), "Files can be sent once the session is connected.");
  EXPECT_EQ(block_notice(SendBlock::NotGranted),
            "Files can't be sent to this computer: sending files was not allowed for this session.");
  auto ok = drop_texts(SendBlock::None, "123 456 789");
  EXPECT_EQ(ok.title, "Drop to send to 123 456 789");
  EXPECT_EQ(ok.subtitle, "Files and folders are checked when they arrive.");
  auto old = drop_texts(SendBlock::OldVersion, "123 456 789");
  EXPECT_EQ(old.title, "Files can't be sent to this computer");
  EXPECT_EQ(old.subtitle, "It needs a newer version of Vorlan.");
}

TEST(RemoteSessionRules, NoticeLivesSevenSeconds) {
  const auto t = Clock::now();
  EXPECT_TRUE(notice_fresh(t, t));
  EXPECT_TRUE(notice_fresh(t, t + 6999ms));
  EXPECT_FALSE(notice_fresh(t, t + 7s));
  EXPECT_TRUE(notice_fresh(t + 1h, t));  // set in the future: fresh
}

namespace {

ToolbarFacts live_facts() {
  ToolbarFacts f;
  f.live = true;
  f.partner = "123 456 789";
  f.fps = 29.6f;
  f.rate = 1'258'291;
  f.code = "4821";
  f.input_allowed = true;
  f.grants_known = true;
  f.files_allowed = true;
  f.unfinished_rows = 2;
  f.monitors = {{"a", 0, 0, 1920, 1080, true}, {"b", 1920, 0, 1280, 1024, false}};
  return f;
}

std::vector<std::string> labels(const Toolbar& t) {
  std::vector<std::string> out;
  for (const auto& i : t.items) out.push_back(i.action == ToolAction::Monitor ? "<monitor>" : i.label);
  return out;
}

}  // namespace

TEST(RemoteToolbar, WhatEachPhaseShows) {
  ToolbarFacts off;
  off.partner = "123 456 789";
  off.monitors = live_facts().monitors;
  off.input_allowed = true;
  auto t = toolbar(off);
  EXPECT_EQ(t.dot, Tone::Amber);
  EXPECT_EQ(t.partner, "123 456 789");
  EXPECT_FALSE(t.stats);
  EXPECT_EQ(labels(t), std::vector<std::string>{"Disconnect"});

  auto f = live_facts();
  t = toolbar(f);
  EXPECT_EQ(t.dot, Tone::Green);
  EXPECT_EQ(t.stats, std::optional<std::string>("30 fps · 1.2 MB/s · code 4821"));
  EXPECT_EQ(labels(t), (std::vector<std::string>{"Disconnect", "Files · 2", "Full screen", "Actual size", "Ctrl+Alt+Del",
                                                 "Win", "<monitor>"}));
  EXPECT_EQ(t.items[1].hover, std::optional<std::string>("Send files to this computer, and see the files they send you"));
  EXPECT_EQ(t.items[4].hover, std::optional<std::string>("Send Ctrl+Alt+Del to the remote computer"));
  EXPECT_EQ(t.items[5].hover, std::optional<std::string>("Press the Windows key on the remote computer"));

  // View only: no Ctrl+Alt+Del or Win, the picker stays; one monitor: no picker.
  f.input_allowed = false;
  f.code.reset();
  t = toolbar(f);
  EXPECT_EQ(t.stats, std::optional<std::string>("30 fps · 1.2 MB/s · view only"));
  EXPECT_EQ(labels(t), (std::vector<std::string>{"Disconnect", "Files · 2", "Full screen", "Actual size", "<monitor>"}));
  f.monitors.pop_back();
  f.files_open = true;
  f.full_screen = true;
  f.fit = false;
  EXPECT_EQ(labels(toolbar(f)), (std::vector<std::string>{"Disconnect", "Hide files", "Exit full screen", "Fit to window"}));

  // The Files button: plain without unfinished rows; disabled, saying why.
  f.files_open = false;
  f.unfinished_rows = 0;
  EXPECT_EQ(toolbar(f).items[1].label, "Files");
  f.files_allowed = false;
  auto files = toolbar(f).items[1];
  EXPECT_FALSE(files.enabled);
  EXPECT_EQ(files.hover, std::optional<std::string>("This computer needs a newer Vorlan to transfer files"));
  f.grants_known = false;  // the host has not said anything yet
  files = toolbar(f).items[1];
  EXPECT_FALSE(files.enabled);
  EXPECT_EQ(files.hover->find("newer"), std::string::npos);
}

TEST(RemoteToolbar, TextsAndMonitorPicker) {
  EXPECT_EQ(stats_text(30, 1023, std::nullopt, true), "30 fps · 1023 B/s");
  EXPECT_EQ(stats_text(0, 1024, std::nullopt, true), "0 fps · 1.0 KB/s");
  EXPECT_EQ(stats_text(59.5f, 0, "12", false), "60 fps · 0 B/s · code 12 · view only");
  const std::vector<MonitorInfo> mons = {{"a", 0, 0, 1920, 1080, true}, {"b", 0, 0, 1280, 1024, false}};
  EXPECT_EQ(monitor_label(0, mons[0]), "Screen 1 (main) · 1920×1080");
  EXPECT_EQ(monitor_label(1, mons[1]), "Screen 2 · 1280×1024");
  EXPECT_EQ(monitor_preview(mons, 1), "Screen 2 · 1280×1024");
  EXPECT_EQ(monitor_preview(mons, 2), "");
  EXPECT_EQ(monitor_choice(1, 1), std::nullopt);  // the current one: nothing sent
  EXPECT_EQ(monitor_choice(1, 0), std::optional<uint64_t>(0));
}

TEST(RemoteToolbar, StatusScreens) {
  const std::string who = "123 456 789";
  struct Row {
    Phase phase;
    std::optional<std::string> ended;
    std::optional<StatusScreen> want;
  } rows[] = {
      {Phase::connecting(), std::nullopt,
       StatusScreen{false, "Connecting…",
                    "Waiting for the person at 123 456 789 to accept. They will see a request on their screen.", ""}},
      // Once the channel is secured the code shows while the partner decides.
      {Phase::connecting("48213"), std::nullopt,
       StatusScreen{false, "Connecting…",
                    "Waiting for the person at 123 456 789 to accept. They will see a request on their screen.",
                    "48213"}},
      {Phase::connected("1"), std::nullopt, std::nullopt},
      {Phase::connected("1"), "The session has ended.", StatusScreen{true, "Session ended", "The session has ended.", ""}},
      {Phase::failed("the other computer did not allow its screen to be viewed"), std::nullopt,
       StatusScreen{true, "Could not connect", "the other computer did not allow its screen to be viewed", ""}},
  };
  for (const auto& r : rows) EXPECT_EQ(status_screen_for(r.phase, r.ended, who), r.want);
  EXPECT_STREQ(status_button(false), "Cancel");
  EXPECT_STREQ(status_button(true), "Back");
  EXPECT_EQ(status_box_width(400), 368);
  EXPECT_EQ(status_box_width(452), 420);
  EXPECT_EQ(status_box_width(1000), 420);
}

namespace {

FileTransfer row(RowState st, std::string name, bool outgoing, uint64_t size = 2048, uint64_t done = 1024, uint64_t id = 1) {
  return FileTransfer{std::move(st), std::move(name), id, size, done, outgoing};
}

}  // namespace

TEST(RemoteFilesPanel, OpensWhenThePartnerSends) {
  fp::FilesPanel p;
  std::vector<FileTransfer> rows = {row(RowState::waiting(), "up.txt", true)};
  fp::auto_open(p, rows);
  EXPECT_FALSE(p.open);  // an upload of our own does not open it
  rows.push_back(row(RowState::active(), "down.txt", false));
  fp::auto_open(p, rows);
  EXPECT_TRUE(p.open);
  EXPECT_EQ(p.seen_incoming, 1u);
  p.open = false;  // closed by the user: the same row does not reopen it
  fp::auto_open(p, rows);
  EXPECT_FALSE(p.open);
  rows.pop_back();  // "Clear finished" lowered the count
  fp::auto_open(p, rows);
  EXPECT_EQ(p.seen_incoming, 0u);
  rows.push_back(row(RowState::waiting(), "next.txt", false));
  fp::auto_open(p, rows);
  EXPECT_TRUE(p.open);
}

TEST(RemoteFilesPanel, RowsAsDrawn) {
  using T = Tone;
  struct Row {
    FileTransfer r;
    const char* arrow;
    bool cancel;
    std::optional<float> progress;
    std::string status;
    Tone tone;
    bool show;
  } rows[] = {
      {row(RowState::waiting(), "a.txt", true), "↑", true, 0.5f, "Waiting…", T::Muted, false},
      {row(RowState::waiting(), "e.txt", true, 0, 0), "↑", true, 0.0f, "Waiting…", T::Muted, false},
      {row(RowState::active(), "a.txt", true, 2048, 1024), "↑", true, 0.5f, "1.0 KB of 2.0 KB", T::Muted, false},
      {row(RowState::active(), "a.txt", false, 0, 0), "↓", true, 0.0f, "0 B of 0 B", T::Muted, false},
      {row(RowState::done("a (1).txt"), "a.txt", true), "↑", false, std::nullopt, "Delivered as a (1).txt", T::Green, false},
      {row(RowState::done("a.txt"), "a.txt", true), "↑", false, std::nullopt, "Delivered · 2.0 KB", T::Green, false},
      {row(RowState::done(), "a.txt", true), "↑", false, std::nullopt, "Delivered · 2.0 KB", T::Green, false},
      {row(RowState::done("/home/me/Downloads/Vorlan/b.txt"), "b.txt", false), "↓", false, std::nullopt,
       "Received · 2.0 KB", T::Green, true},
      {row(RowState::done(), "b.txt", false), "↓", false, std::nullopt, "Received · 2.0 KB", T::Green, false},
      {row(RowState::failed("the file cannot be read"), "c.txt", true), "↑", false, std::nullopt,
       "the file cannot be read", T::Red, false},
      {row(RowState::cancelled(), "d.txt", false), "↓", false, std::nullopt, "Cancelled", T::Hint, false},
  };
  for (const auto& r : rows) {
    auto v = fp::row_view(r.r);
    EXPECT_STREQ(v.arrow, r.arrow);
    EXPECT_EQ(v.arrow_tone, r.r.outgoing ? Tone::Accent : Tone::Green);
    EXPECT_EQ(v.cancel, r.cancel);
    EXPECT_EQ(v.progress, r.progress);
    EXPECT_EQ(v.status, r.status);
    EXPECT_EQ(v.status_tone, r.tone);
    EXPECT_EQ(v.show.has_value(), r.show) << r.status;
  }
  // What the partner named is drawn on one line without its control characters.
  auto v = fp::row_view(row(RowState::failed("bad\nname\x1b[2J"), "x\ny.txt", true));
  EXPECT_EQ(v.name.find('\n'), std::string::npos);
  EXPECT_EQ(v.status.find('\x1b'), std::string::npos);
}

TEST(RemoteFilesPanel, TransferHeadingAndClearing) {
  std::vector<FileTransfer> done_only = {row(RowState::done(), "a", true), row(RowState::cancelled(), "b", false)};
  auto h = fp::transfers_heading(done_only);
  EXPECT_FALSE(h.in_progress);
  EXPECT_TRUE(h.clear_finished);
  std::vector<FileTransfer> open_only = {row(RowState::waiting(), "a", true), row(RowState::active(), "b", false)};
  h = fp::transfers_heading(open_only);
  EXPECT_EQ(h.in_progress, std::optional<std::string>("2 in progress"));
  EXPECT_FALSE(h.clear_finished);

  std::vector<FileTransfer> mixed = {row(RowState::done(), "1", true, 1, 1, 1), row(RowState::active(), "2", true, 1, 0, 2),
                                     row(RowState::failed("x"), "3", false, 1, 0, 3), row(RowState::waiting(), "4", false, 1, 0, 4)};
  fp::clear_finished(mixed);
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed[0].id, 2u);
  EXPECT_EQ(mixed[1].id, 4u);
  EXPECT_EQ(fp::unfinished_count(mixed), 2u);
}

TEST(RemoteFilesPanel, TextsAndNotes) {
  EXPECT_EQ(fp::privacy_text(true),
            "For their privacy, you can't open their folders. Ask them to click Send files in the Vorlan bar at the top of "
            "their screen; what they send is saved here.");
  EXPECT_EQ(fp::privacy_text(false),
            "For their privacy, you can't open their folders. Their Vorlan is too old to send you files; ask them to "
            "update it.");
  fp::FilesPanel p;
  fp::SendPlan empty;
  empty.note = fp::NOTHING_TO_SEND_NOTE;
  fp::take_note(p, empty);
  EXPECT_EQ(p.note, std::optional<std::string>("There was nothing to send in that."));
  fp::take_note(p, fp::SendPlan{{{"/x", "x"}}, std::nullopt});  // a later plan without a note clears it
  EXPECT_FALSE(p.note);
}

// The caption names the folder the partner's program saves into, written as
// paths are written on this system.
TEST(RemoteFilesPanel, CaptionNamesTheReceiveFolderAsThisSystemWritesIt) {
  const std::string caption = fp::SEND_CAPTION;
  const auto dir = vlx_desk::Settings::defaults().receive_dir;
  const std::string shown = (dir.parent_path().filename() / dir.filename()).string();
  EXPECT_NE(caption.find(" " + shown + " folder"), std::string::npos) << caption << " / " << shown;
  EXPECT_EQ(caption.find('\\'), std::string::npos) << caption;
}
