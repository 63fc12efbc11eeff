// The small pieces of the transfer jobs: path checks, hex, pause and cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/run_async.h"
#include "vl_session/session/transfer_job.h"
#include "vl_transport/pipe.h"

namespace vl_session::session {
namespace {

TEST(SafeRelativePath, Table) {
  struct Row {
    std::string in;
    std::string out_or_error;
  };
  const std::string not_relative = "destination path is not relative";
  const std::string unsafe = "destination path contains an unsafe component";
  const std::string reserved = "destination path uses a reserved Windows name";
  const std::string invalid = "invalid destination path";
  const Row rows[] = {
      {"a/b/c.txt", "a/b/c.txt"}, {"a\\b\\c.txt", "a/b/c.txt"}, {"a//b/", "a/b"}, {"a/./b", "a/b"},
      {"COM0", "COM0"}, {"LPT10", "LPT10"}, {"CONIN$", "CONIN$"}, {" CON", " CON"}, {"console", "console"},
      {"", invalid}, {std::string(1025, 'a'), invalid}, {"/x", not_relative}, {"\\x", not_relative},
      {"C:x", not_relative}, {"C:/x", not_relative}, {"//server/share/x", not_relative},
      {"\\\\?\\C:\\x", not_relative}, {"./x", not_relative}, {".", not_relative}, {"a/../b", not_relative},
      {"..\\x", not_relative}, {"ab:c", unsafe}, {"a/name.", unsafe}, {"name ", unsafe}, {"a\tb", unsafe},
      {"a\xc2\x85" "b", unsafe}, {std::string("a\0b", 3), unsafe}, {"CON", reserved}, {"con.txt", reserved},
      {"aux.tar.gz", reserved}, {"COM1", reserved}, {"lpt9", reserved}, {"x/Nul", reserved},
  };
  for (const auto& r : rows) {
    auto p = safe_relative_path(r.in);
    const std::string got = p.ok() ? p->string() : p.error().full_text();
    EXPECT_EQ(got, r.out_or_error) << r.in;
  }
  EXPECT_TRUE(safe_relative_path(std::string(1024, 'a')).ok());
}

TEST(Hex, EncodeAndStrictDecode) {
  const uint8_t bytes[] = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(hex(bytes), "00abff");
  const std::string lower(64, 'c'), upper(64, 'C');
  EXPECT_EQ(*unhex32(lower), *unhex32(upper));
  EXPECT_EQ(unhex32(lower.substr(1)).error().full_text(), "expected 64 hex chars, got 63");
  EXPECT_EQ(unhex32(lower + "c").error().full_text(), "expected 64 hex chars, got 65");
  for (const std::string bad : {"g", " ", "+"}) {
    std::string t = lower;
    t.replace(10, 1, bad);
    EXPECT_EQ(unhex32(t).error().full_text(), "bad hex: invalid digit found in string");
  }
  std::string non_ascii = lower.substr(0, 62) + "\xc3\xa9";
  EXPECT_EQ(unhex32(non_ascii).error().full_text(), "bad hex: invalid digit found in string");
}

TEST(SendOptsDefaults, Values) {
  SendOpts o;
  EXPECT_EQ(o.job_id, "job-local");
  EXPECT_EQ(o.file_id, 1u);
  EXPECT_EQ(o.chunk_size, 4194304u);
  EXPECT_EQ(o.link_rate_hint, 0u);
  EXPECT_FALSE(o.rel_path || o.fail_after || o.control);
}

TEST(TransferControl, PauseHoldsAndCancelEnds) {
  TransferControl ctl;
  const TransferControl copy = ctl;
  copy.set_paused(true);
  EXPECT_TRUE(ctl.is_paused());
  // The wait must end only after the resume, whenever the threads get to run:
  // the resume comes a while after the waiter is known to be on its way.
  std::atomic<bool> waiting{false}, resumed{false};
  std::thread resume([ctl, &waiting, &resumed] {
    while (!waiting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    resumed = true;
    ctl.set_paused(false);
  });
  const bool after_resume =
      vl_test::run_async<bool>([ctl, &waiting, &resumed](asio::any_io_executor) -> asio::awaitable<bool> {
        waiting = true;
        auto st = co_await ctl.wait_ready();
        EXPECT_TRUE(st.ok());
        co_return resumed.load();
      });
  resume.join();
  EXPECT_TRUE(after_resume) << "the paused wait ended before the resume";

  ctl.set_paused(true);
  ctl.cancel();
  auto text = vl_test::run_async<std::string>([ctl](asio::any_io_executor) -> asio::awaitable<std::string> {
    auto st = co_await ctl.wait_ready();
    co_return st.ok() ? "ok" : st.error().full_text();
  });
  EXPECT_EQ(text, "transfer cancelled");
}

namespace {
// A writer that only counts the aborts it was given.
struct AbortCounter final : vl_transport::ByteWriter {
  asio::awaitable<std::error_code> write_all(std::span<const uint8_t>) override { co_return std::error_code{}; }
  asio::awaitable<std::error_code> flush() override { co_return std::error_code{}; }
  asio::awaitable<std::error_code> shutdown() override { co_return std::error_code{}; }
  void abort() override { ++aborts; }
  bool unsent() const override { return held.load(); }
  std::atomic<int> aborts{0};
  std::atomic<bool> held{true};  // something written has not left this computer
};
}  // namespace

// A cancel ends the connection of the job it watches, whatever that job
// waits for; a pause does not, and a job whose watch has ended is not touched.
TEST(TransferControl, CancelAbortsTheWatchedWriters) {
  TransferControl ctl;
  AbortCounter running, gone;
  {
    CancelWatch dropped(ctl, gone);
  }
  {
    const TransferControl jobs_copy = ctl;  // the job holds a copy of the window's control
    CancelWatch watch(jobs_copy, running);
    ctl.set_paused(true);
    EXPECT_EQ(running.aborts.load(), 0);
    std::thread gui([ctl] { ctl.cancel(); });
    gui.join();
    EXPECT_EQ(running.aborts.load(), 1);
    EXPECT_EQ(gone.aborts.load(), 0);
  }
  // A job that starts after the cancel ends at once.
  AbortCounter late;
  CancelWatch watch(ctl, late);
  EXPECT_EQ(late.aborts.load(), 1);
}

// Once a job has written its trailer a cancel no longer ends its writer by
// itself: the job judges it, and ends the writer only while some of what
// was written has not left this computer; a job whose every byte has gone
// out is spared, and the control says so. Several jobs under one control
// are judged each by its own connection, and a job that starts after the
// cancel ends at once.
TEST(TransferControl, AfterTheTrailerACancelSparesAJobWhoseBytesHaveAllGoneOut) {
  struct Case {
    const char* what;
    bool held;
    int aborts;
    bool spared;
  } cases[] = {
      {"some of it has not left this computer", true, 1, false},
      {"everything has gone out", false, 0, true},
  };
  for (const auto& c : cases) {
    TransferControl ctl;
    AbortCounter finishing, sending;
    finishing.held = c.held;
    sending.held = false;  // before its trailer what has gone out does not matter
    CancelWatch last(ctl, finishing), other(ctl, sending);
    last.only_while_owed();
    std::thread([ctl] { ctl.cancel(); }).join();
    EXPECT_EQ(finishing.aborts.load(), 0) << c.what << ": cut by the cancel itself, not judged by the job";
    EXPECT_FALSE(last.cut()) << c.what;
    EXPECT_EQ(last.judge_cancel(), c.aborts == 1) << c.what;
    EXPECT_EQ(last.judge_cancel(), c.aborts == 1) << c.what << ": judged twice, differently";
    EXPECT_EQ(last.spared(), c.spared) << c.what;
    EXPECT_EQ(finishing.aborts.load(), c.aborts) << c.what;
    EXPECT_EQ(last.cut(), c.aborts == 1) << c.what;
    EXPECT_EQ(sending.aborts.load(), 1) << c.what;
    EXPECT_TRUE(other.cut()) << c.what;
    EXPECT_EQ(ctl.spared(), c.spared) << c.what;

    AbortCounter late;
    late.held = false;
    CancelWatch after(ctl, late);
    EXPECT_EQ(late.aborts.load(), 1) << c.what;
    EXPECT_TRUE(after.cut()) << c.what;
  }
}

TEST(ReadControlFrame, TimeOutAndCleanEnd) {
  auto texts = vl_test::run_async<std::pair<std::string, std::string>>(
      [](asio::any_io_executor ex) -> asio::awaitable<std::pair<std::string, std::string>> {
        auto pipe = vl_transport::duplex_pipe(ex, 1024);
        auto& a = pipe.a;
        auto& b = pipe.b;
        auto silent = co_await read_frame_within(*b.reader, std::chrono::milliseconds(100));
        a.writer.reset();  // the peer ends its direction before any frame
        auto closed = co_await read_control_frame(*b.reader);
        co_return std::pair{silent.ok() ? "frame" : silent.error().full_text(),
                            closed.ok() ? vl_transport::frame::debug_read(*closed) : closed.error().full_text()};
      });
  EXPECT_EQ(texts.first, "peer timed out during session negotiation");
  EXPECT_EQ(texts.second, "None");
}

}  // namespace
}  // namespace vl_session::session
