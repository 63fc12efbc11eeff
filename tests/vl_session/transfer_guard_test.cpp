// Transfer jobs over 127.0.0.1 against an unlucky or hostile other side: two
// jobs for one name, links in the receive folder, a source rewritten while it
// is sent, names too long for the partial file's companions.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <fstream>

#include "support/run_async.h"
#include "support/temp_files.h"
#include "event_log.h"
#include "transfer_pair.h"
#include "vl_core/async/use.h"
#include "vl_session/session/transfer_job.h"
#include "vl_transfer/recv.h"

namespace vl_session::session {
namespace {

using namespace asio::experimental::awaitable_operators;
namespace fs = std::filesystem;
constexpr uint32_t MiB = 1 << 20;

struct Jobs {
  JobResult<SendOutcome> sent;
  JobResult<RecvOutcome> got;
};

// One sender and one receiver on a fresh connection; `done` is set when both ended.
asio::awaitable<Jobs> job(fs::path src, fs::path folder, const SendOpts& opts, vl_test::EventLog& send_log,
                          vl_test::EventLog& recv_log, std::atomic<bool>* done = nullptr) {
  auto pair = co_await vl_test::secure_job_pair();
  auto ssink = send_log.sink();
  auto rsink = recv_log.sink();
  auto [s, r] = co_await (run_sender(std::move(pair.dialled), src, opts, ssink) &&
                          run_receiver(std::move(pair.accepted), folder, rsink));
  if (done) *done = true;
  co_return Jobs{std::move(s), std::move(r)};
}

// Polls `pred` on the job's own run time; the test's hook, not a delay.
asio::awaitable<void> until(std::function<bool()> pred) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!pred()) {
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(vl_core::async::use_tuple);
  }
}

Jobs run_one(const fs::path& src, const fs::path& folder, const SendOpts& opts) {
  vl_test::EventLog a, b;
  return vl_test::run_async<Jobs>([&](asio::any_io_executor) { return job(src, folder, opts, a, b); });
}

SendOpts opts_for(std::string job_id) {
  SendOpts o;
  o.job_id = std::move(job_id);
  o.chunk_size = MiB;
  return o;
}

std::vector<uint8_t> bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Job A holds "report.pdf" (its sender paused) while job B offers the same
// name; B's sender is paused too, so that both partial files would exist at
// once. A then completes: what it reports as verified must be its own bytes.
TEST(TransferGuard, TwoReceiversForOneName) {
  vl_test::TempDir dir;
  const auto a_data = vl_test::random_bytes(2 * MiB, 1), b_data = vl_test::random_bytes(3 * MiB, 2);
  vl_test::write_file(dir / "a.pdf", a_data);
  vl_test::write_file(dir / "b.pdf", b_data);
  auto a_opts = opts_for("upload-a"), b_opts = opts_for("upload-b");
  a_opts.rel_path = b_opts.rel_path = "report.pdf";
  a_opts.control.emplace();
  b_opts.control.emplace();
  a_opts.control->set_paused(true);
  b_opts.control->set_paused(true);
  vl_test::EventLog a_send, a_recv, b_send, b_recv;
  std::atomic<bool> a_done{false}, b_done{false};

  auto [a, b] = vl_test::run_async<std::pair<Jobs, Jobs>>([&](asio::any_io_executor) -> asio::awaitable<std::pair<Jobs, Jobs>> {
    auto driver = [&]() -> asio::awaitable<Jobs> {
      co_await until([&] { return a_send.count<Event::TransferStarted>() > 0; });
      auto hook = [&]() -> asio::awaitable<void> {
        co_await until([&] { return b_send.count<Event::TransferStarted>() > 0 || b_done.load(); });
        a_opts.control->set_paused(false);
        co_await until([&] { return a_done.load(); });
        b_opts.control->cancel();
      };
      co_return co_await (job(dir / "b.pdf", dir / "in", b_opts, b_send, b_recv, &b_done) && hook());
    };
    auto [a_jobs, b_jobs] =
        co_await (job(dir / "a.pdf", dir / "in", a_opts, a_send, a_recv, &a_done) && driver());
    co_return std::pair<Jobs, Jobs>{std::move(a_jobs), std::move(b_jobs)};
  });

  ASSERT_TRUE(a.got.ok()) << a.got.error().full_text();
  const auto* verified = a.got->get_if<RecvOutcome::Verified>();
  ASSERT_TRUE(verified);
  EXPECT_EQ(vl_test::read_file(verified->path), a_data) << "verified bytes are the ones placed";
  ASSERT_FALSE(b.got.ok());
  EXPECT_EQ(b.got.error().message(), "io error at " + (dir / "in" / "report.pdf").string() +
                                           ": another transfer is already receiving this file");
  EXPECT_TRUE(b_recv.snapshot().empty());
}

// A retry that comes while the attempt before it still holds the name (its
// link gone, its partial file not yet let go) waits for it.
TEST(TransferGuard, RetryWaitsForTheAttemptBeforeIt) {
  vl_test::TempDir dir;
  const auto data = vl_test::random_bytes(2 * MiB + 1, 7);
  vl_test::write_file(dir / "x.bin", data);
  auto held = vl_transfer::PartialFile::open(dir / "in" / "x.bin", "job", 1, data.size(), MiB, {});
  ASSERT_TRUE(held.ok());
  std::optional<vl_transfer::PartialFile> before(std::move(held).value());
  vl_test::EventLog send_log, recv_log;
  const auto opts = opts_for("job");
  auto jobs = vl_test::run_async<Jobs>([&](asio::any_io_executor) -> asio::awaitable<Jobs> {
    auto let_go = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
      co_await t.async_wait(vl_core::async::use_tuple);
      before.reset();
    };
    co_return co_await (job(dir / "x.bin", dir / "in", opts, send_log, recv_log) && let_go());
  });
  ASSERT_TRUE(jobs.got.ok()) << jobs.got.error().full_text();
  EXPECT_EQ(jobs.got->get_if<RecvOutcome::Verified>()->path, dir / "in" / "x.bin");
  EXPECT_EQ(vl_test::read_file(dir / "in" / "x.bin"), data);
}

TEST(TransferGuard, LinksInTheReceiveFolderAreNotFollowed) {
  vl_test::TempDir dir, outside;
  vl_test::write_file(dir / "x.bin", vl_test::random_bytes(MiB + 5, 3));
  fs::create_directories(dir / "in");
  fs::create_directory_symlink(outside.path(), dir / "in" / "link");
  const auto victim = outside / "victim.txt";
  vl_test::write_file(victim, bytes_of("precious"));
  fs::create_symlink(victim, dir / "in" / "x.bin.vlpart.vlstate.tmp");

  auto through = opts_for("j1");
  through.rel_path = "link/x.bin";
  auto jobs = run_one(dir / "x.bin", dir / "in", through);
  ASSERT_FALSE(jobs.got.ok());
  EXPECT_EQ(jobs.got.error().full_text(), "destination path goes through a link: link");
  EXPECT_FALSE(fs::exists(outside / "x.bin.vlpart"));
  EXPECT_FALSE(fs::exists(outside / "x.bin"));

  auto plain = run_one(dir / "x.bin", dir / "in", opts_for("j2"));
  ASSERT_TRUE(plain.got.ok()) << plain.got.error().full_text();
  EXPECT_EQ(plain.got->get_if<RecvOutcome::Verified>()->path, dir / "in" / "x (1).bin");
  EXPECT_EQ(vl_test::read_file(victim), bytes_of("precious"));
  EXPECT_EQ(fs::directory_iterator(outside.path())->path(), victim) << "nothing else outside";
}

// The sender is held before its first chunk while the test rewrites the
// source in place: the copy would mix old and new bytes.
TEST(TransferGuard, SourceRewrittenWhileSent) {
  vl_test::TempDir dir;
  const auto src = dir / "src.bin";
  vl_test::write_file(src, vl_test::random_bytes(8 * MiB, 4));
  fs::last_write_time(src, fs::last_write_time(src) - std::chrono::hours(1));
  const auto changed = vl_test::random_bytes(8 * MiB, 5);
  auto opts = opts_for("job");
  opts.control.emplace();
  opts.control->set_paused(true);
  vl_test::EventLog send_log, recv_log;
  auto jobs = vl_test::run_async<Jobs>([&](asio::any_io_executor) -> asio::awaitable<Jobs> {
    auto hook = [&]() -> asio::awaitable<void> {
      co_await until([&] { return send_log.count<Event::TransferStarted>() > 0; });
      {
        std::fstream f(src, std::ios::in | std::ios::out | std::ios::binary);
        f.write(reinterpret_cast<const char*>(changed.data()), static_cast<std::streamsize>(changed.size()));
      }
      fs::last_write_time(src, fs::file_time_type::clock::now());
      opts.control->set_paused(false);
    };
    co_return co_await (job(src, dir / "in", opts, send_log, recv_log) && hook());
  });
  ASSERT_FALSE(jobs.sent.ok());
  EXPECT_EQ(jobs.sent.error().full_text(), "source file changed since the transfer started: " + src.string());
  ASSERT_TRUE(jobs.got.ok()) << jobs.got.error().full_text();
  EXPECT_TRUE(jobs.got->get_if<RecvOutcome::Interrupted>());
  EXPECT_FALSE(fs::exists(dir / "in" / "src.bin"));
  EXPECT_TRUE(fs::exists(dir / "in" / "src.bin.vlpart.vlstate"));

  auto again = run_one(src, dir / "in", opts_for("job"));
  ASSERT_TRUE(again.got.ok()) << again.got.error().full_text();
  EXPECT_EQ(again.sent->get_if<SendOutcome::Completed>()->bytes_sent, changed.size()) << "the changed file starts over";
  EXPECT_EQ(vl_test::read_file(dir / "in" / "src.bin"), changed);
}

// The temporary sidecar adds 19 bytes to the name; 255 is the file system's limit.
TEST(TransferGuard, NameTooLongForThePartialFilesIsRefusedAtTheOffer) {
  vl_test::TempDir dir;
  vl_test::write_file(dir / "x.bin", vl_test::random_bytes(100, 6));
  struct Case {
    size_t len;
    bool fits;
  } cases[] = {{236, true}, {237, false}, {240, false}};
  for (const auto& c : cases) {
    auto opts = opts_for("job");
    opts.rel_path = "sub/" + std::string(c.len - 4, 'n') + ".bin";
    const auto folder = dir / ("in" + std::to_string(c.len));
    auto jobs = run_one(dir / "x.bin", folder, opts);
    if (c.fits) {
      ASSERT_TRUE(jobs.got.ok()) << jobs.got.error().full_text();
      continue;
    }
    ASSERT_FALSE(jobs.got.ok()) << c.len;
    EXPECT_EQ(jobs.got.error().full_text(),
              "destination file name is too long: " + std::to_string(c.len) + " bytes, at most 236");
    EXPECT_FALSE(fs::exists(folder)) << "nothing made for a name that cannot complete";
  }
}

}  // namespace
}  // namespace vl_session::session
