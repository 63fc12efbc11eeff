#include <gtest/gtest.h>

#include "vlx_desk/app/transfer_tasks.h"

using namespace vlx_desk::app;
namespace fs = std::filesystem;

TEST(SendQueue, AddPathsSortsByComponentsAndDropsRepeats) {
  struct Row {
    std::vector<std::string> have, add, want;
  } rows[] = {
      {{}, {"/d/b.txt", "/d/a.txt", "/d/a.txt"}, {"/d/a.txt", "/d/b.txt"}},
      {{"/d/b.txt"}, {"/d/a.txt"}, {"/d/a.txt", "/d/b.txt"}},
      {{"/d/photos"}, {"/d/Photos"}, {"/d/Photos", "/d/photos"}},        // upper case first
      {{"/d/x"}, {"/d/x/"}, {"/d/x"}},                                   // trailing separator
      {{"/d//x"}, {"/d/x"}, {"/d//x"}},                                  // empty component
      {{"/d/a\\b"}, {"/d/a/b"}, {"/d/a/b", "/d/a\\b"}},                   // '\' is a name byte
      {{"/d/a-b"}, {"/d/a/b"}, {"/d/a/b", "/d/a-b"}},                     // components, not strings
      {{"/d/folder"}, {"/d/folder"}, {"/d/folder"}},
  };
  for (const auto& r : rows) {
    std::vector<fs::path> q(r.have.begin(), r.have.end());
    add_paths(q, std::vector<fs::path>(r.add.begin(), r.add.end()));
    std::vector<std::string> got;
    for (const auto& p : q) got.push_back(p.string());
    EXPECT_EQ(got, r.want);
  }
}

TEST(SendQueue, CardVisibility) {
  EXPECT_FALSE(queue_card_view(nullptr).visible);

  QueueRun run(3);
  auto v = queue_card_view(&run);
  EXPECT_TRUE(v.visible);
  EXPECT_TRUE(v.buttons);
  EXPECT_EQ(v.note, "");

  run.control.set_paused(true);
  EXPECT_EQ(queue_card_view(&run).note, "Paused safely between chunks");
  run.control.cancel();
  EXPECT_EQ(queue_card_view(&run).note, "Cancelling — partial data stays resumable");

  QueueRun stopped(3);
  stopped.done = 1;
  stopped.running = false;
  v = queue_card_view(&stopped);
  EXPECT_TRUE(v.visible);
  EXPECT_FALSE(v.buttons);
  EXPECT_EQ(v.shown, 1u);
  EXPECT_FLOAT_EQ(v.fraction, 1.0f / 3);

  QueueRun finished(3);
  finished.done = 3;
  finished.running = false;
  EXPECT_TRUE(queue_card_view(&finished).drop);

  // A file whose connection dropped did not arrive: the card stays and says so.
  QueueRun dropped(3);
  dropped.done = 2;
  dropped.interrupted = true;
  dropped.running = false;
  v = queue_card_view(&dropped);
  EXPECT_TRUE(v.visible);
  EXPECT_EQ(v.shown, 2u);
  EXPECT_EQ(v.note, "Connection dropped — connect again to resume from here");

  QueueRun nothing(0);
  nothing.running = true;
  EXPECT_FLOAT_EQ(queue_card_view(&nothing).fraction, 1.0f);
}

// The card says what state the run is in: sending (and pausing or
// cancelling) only while it runs; once it has ended, how it ended, in that
// state's colour, with no buttons and no note of a pause or a cancel under way.
TEST(SendQueue, CardSaysWhatStateTheRunIsIn) {
  enum class End { Running, Failed, Cancelled, Interrupted };
  struct Case {
    const char* what;
    End end;
    bool paused, cancelled;
    bool writing;  // a job of the run is writing a chunk frame
    std::string title;
    Tone tone;
    bool buttons;
    std::string note;
    Tone note_tone;
    bool lost_after_all = false;  // every byte of the failed file had left when the connection went
    // How much of it was acknowledged then, as the job says.
    vl_session::session::Delivered delivered = vl_session::session::Delivered::Unknown;
  };
  using vl_session::session::Delivered;
  const std::string cancelling = "Cancelling — partial data stays resumable";
  const std::string dropped = "Connection dropped — connect again to resume from here";
  const std::vector<Case> cases = {
      {"sending", End::Running, false, false, false, "Sending", Tone::Accent, true, "", Tone::Amber},
      {"paused", End::Running, true, false, false, "Sending", Tone::Accent, true, "Paused safely between chunks",
       Tone::Amber},
      // The chunk under way still goes: the pause holds the send only after it.
      {"pause asked for while a chunk is written", End::Running, true, false, true, "Sending", Tone::Accent, true,
       "Pausing after the chunk under way", Tone::Amber},
      {"sending while a chunk is written", End::Running, false, false, true, "Sending", Tone::Accent, true, "",
       Tone::Amber},
      {"a cancel wins over a pause under way", End::Running, true, true, true, "Sending", Tone::Accent, true,
       cancelling, Tone::Amber},
      {"cancel under way", End::Running, true, true, false, "Sending", Tone::Accent, true, cancelling, Tone::Amber},
      {"a file failed", End::Failed, false, false, false, "Send failed", Tone::Red, false, "", Tone::Amber},
      {"a file failed while the run was paused", End::Failed, true, false, false, "Send failed", Tone::Red, false, "",
       Tone::Amber},
      {"the connection was lost after the partner had the whole file", End::Failed, false, false, false, "Send failed",
       Tone::Red, false, "Connection lost after the partner had the whole file — it may have kept it", Tone::Hint,
       true, Delivered::AllTaken},
      // Bytes that only left, or that only the relay took, may not have
      // reached the partner: the card does not say it had the file.
      {"the connection was lost after every byte had left", End::Failed, false, false, false, "Send failed",
       Tone::Red, false, "Connection lost after every byte had been sent — the partner may have kept the file",
       Tone::Hint, true, Delivered::AllLeft},
      {"the connection was lost after the relay had every byte", End::Failed, false, false, false, "Send failed",
       Tone::Red, false, "Connection lost after every byte had been sent — the partner may have kept the file",
       Tone::Hint, true, Delivered::AllRelayed},
      {"the cancel has ended the run", End::Cancelled, false, true, false, "Send cancelled", Tone::Hint, false,
       "Cancelled — partial data stays resumable", Tone::Hint},
      {"a file's connection dropped", End::Interrupted, false, false, false, "Send interrupted", Tone::Amber, false, dropped,
       Tone::Amber},
      {"a paused file's connection was found gone", End::Interrupted, true, false, false, "Send interrupted", Tone::Amber,
       false, dropped, Tone::Amber},
  };
  for (const auto& c : cases) {
    QueueRun run(1);
    run.control.set_paused(c.paused);
    if (c.cancelled) run.control.cancel();
    std::optional<vl_session::session::TransferControl::Writing> writing;
    if (c.writing) writing.emplace(run.control);
    if (c.end != End::Running) run.running = false;
    run.interrupted = c.end == End::Interrupted;
    if (c.lost_after_all) run.control.set_lost_after_all();
    run.control.set_delivered(c.delivered);
    const auto v = queue_card_view(&run);
    EXPECT_TRUE(v.visible) << c.what;
    EXPECT_EQ(v.title, c.title) << c.what;
    EXPECT_EQ(v.tone, c.tone) << c.what;
    EXPECT_EQ(v.buttons, c.buttons) << c.what;
    EXPECT_EQ(v.note, c.note) << c.what;
    if (!c.note.empty()) {
      EXPECT_EQ(v.note_tone, c.note_tone) << c.what;
    }
    EXPECT_EQ(v.shown, 0u) << c.what;
  }
}

// A pause asked for while the file under way is into its last chunk does
// not hold that file: the card says it is finishing, in the colour of a send
// in progress, until the run reaches its next file, where the pause holds.
// Once the partner has the whole file the card says what the file's row
// says, that the partner checks it, paused or not; over the relay, that
// everything is sent and the partner's answer awaited.
TEST(SendQueue, CardOfAPauseInTheLastChunkSaysTheFileIsFinishing) {
  using Stage = vl_session::Event::Stage;
  const std::string finishing = "Finishing — the last chunk is already on its way";
  const std::string checking = "The partner has the whole file and is checking it";
  const std::string awaiting = "Everything sent — waiting for the partner's answer";
  struct Case {
    const char* what;
    bool paused, writing;
    Stage stage;  // as the file's last report said
    bool cancelled;
    std::string note;
    Tone note_tone;
  };
  const std::vector<Case> cases = {
      {"the partner checks the file", false, false, Stage::Checking, false, checking, Tone::Accent},
      {"paused while the partner checks the file", true, false, Stage::Checking, false, checking, Tone::Accent},
      {"a cancel while the partner checks the file", true, false, Stage::Checking, true,
       "Cancelling — partial data stays resumable", Tone::Amber},
      {"the relay has taken the file", false, false, Stage::Awaiting, false, awaiting, Tone::Accent},
      {"paused while the relay has taken the file", true, false, Stage::Awaiting, false, awaiting, Tone::Accent},
      {"a cancel once the relay has taken the file", true, false, Stage::Awaiting, true,
       "Cancelling — partial data stays resumable", Tone::Amber},
      {"running in the last chunk", false, true, Stage::LastChunk, false, "", Tone::Amber},
      {"paused while the last chunk is written", true, true, Stage::LastChunk, false, finishing, Tone::Accent},
      {"paused once the last chunk went, the check awaited", true, false, Stage::LastChunk, false, finishing,
       Tone::Accent},
      {"paused while an earlier chunk is written", true, true, Stage::Sending, false,
       "Pausing after the chunk under way", Tone::Amber},
      {"paused between chunks, or before the next file", true, false, Stage::Sending, false,
       "Paused safely between chunks", Tone::Amber},
      {"a cancel wins", true, false, Stage::LastChunk, true, "Cancelling — partial data stays resumable", Tone::Amber},
  };
  for (const auto& c : cases) {
    QueueRun run(2);
    run.control.set_paused(c.paused);
    if (c.cancelled) run.control.cancel();
    std::optional<vl_session::session::TransferControl::Writing> writing;
    if (c.writing) writing.emplace(run.control);
    run.stage = c.stage;
    const auto v = queue_card_view(&run);
    EXPECT_EQ(v.note, c.note) << c.what;
    EXPECT_EQ(v.note_tone, c.note_tone) << c.what;
    EXPECT_EQ(v.paused, c.paused) << c.what;  // Resume stays on offer: it concerns the files after this one
  }
}

namespace {
// A job's connection that tells whether some of what was written on it has
// not left this computer, and whether a cancel ended it.
class Owing final : public vl_transport::ByteWriter {
 public:
  explicit Owing(bool held) : held_(held) {}
  asio::awaitable<std::error_code> write_all(std::span<const uint8_t>) override { co_return std::error_code{}; }
  asio::awaitable<std::error_code> flush() override { co_return std::error_code{}; }
  asio::awaitable<std::error_code> shutdown() override { co_return std::error_code{}; }
  bool unsent() const override { return held_; }
  void abort() override { aborted = true; }
  bool aborted = false;

 private:
  bool held_;
};
}  // namespace

// A cancel after a file's last chunk says what the partner is left with: a
// resumable partial file while some of our bytes had not left this computer
// (its connection is reset and they are dropped, so it cannot have the whole
// trailer), else the whole file, which it may keep (its connection is left
// to close in order). Before the last chunk every cancel resets, whatever
// the partner has. Only the partner's own computer's acknowledgement tells
// that it has the file; bytes that merely left, or that the relay took, may
// still reach it, and the card says no more than that.
TEST(SendQueue, ACancelAfterTheLastChunkSaysWhatThePartnerKeeps) {
  using vl_session::session::Delivered;
  const std::string left_cancelling = "Cancelling — every byte has left; the partner may still get the file",
                    left_ended = "Cancelled after every byte had left — the partner may still get and keep the file";
  struct Case {
    const char* what;
    bool last_chunk_gone, held;
    Delivered delivered;  // what the job found acknowledged when it ended spared
    bool reset;
    std::string cancelling, ended;
  } cases[] = {
      {"before the last chunk, the partner up to date", false, false, Delivered::Unknown, true,
       "Cancelling — partial data stays resumable", "Cancelled — partial data stays resumable"},
      {"trailer written, some of it still here", true, true, Delivered::Unknown, true,
       "Cancelling — partial data stays resumable", "Cancelled — partial data stays resumable"},
      {"trailer written, all of it taken by the partner's computer", true, false, Delivered::AllTaken, false,
       "Cancelling — the partner has the whole file",
       "Cancelled after the partner had the whole file — it may keep it"},
      {"trailer written, all of it gone out, not acknowledged", true, false, Delivered::AllLeft, false,
       left_cancelling, left_ended},
      {"trailer written, all of it taken by the relay", true, false, Delivered::AllRelayed, false, left_cancelling,
       left_ended},
  };
  for (const auto& c : cases) {
    QueueRun run(1);
    run.running = true;
    Owing conn(c.held);
    {
      vl_session::session::CancelWatch watch(run.control, conn);
      if (c.last_chunk_gone) watch.only_while_owed();
      run.control.cancel();
      if (c.last_chunk_gone) watch.judge_cancel();  // as the job does, a moment later
      EXPECT_EQ(watch.cut(), c.reset) << c.what;
    }
    if (!c.reset) run.control.set_delivered(c.delivered);  // as the job does before it ends spared
    EXPECT_EQ(conn.aborted, c.reset) << c.what;
    EXPECT_EQ(run.control.spared(), !c.reset) << c.what;
    EXPECT_EQ(queue_card_view(&run).note, c.cancelling) << c.what;
    run.running = false;
    const auto v = queue_card_view(&run);
    EXPECT_EQ(v.title, "Send cancelled") << c.what;
    EXPECT_EQ(v.note, c.ended) << c.what;
  }
}
