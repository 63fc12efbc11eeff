// Sender against receiver over a real connection on 127.0.0.1, real files in
// a temporary folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "support/forwarding_writer.h"
#include "vl_core/async/runtime.h"
#include "vl_core/async/timeout.h"

#include "support/b3sum.h"
#include "support/run_async.h"
#include "support/temp_files.h"
#include "event_log.h"
#include "transfer_pair.h"
#include "vl_session/session/transfer_job.h"

namespace vl_session::session {
namespace {

using namespace asio::experimental::awaitable_operators;
using vl_test::b3sum;
constexpr uint32_t MiB = 1 << 20;

struct Jobs {
  JobResult<SendOutcome> sent;
  JobResult<RecvOutcome> got;
};

Jobs run_jobs(const std::filesystem::path& src, const std::filesystem::path& folder, const SendOpts& opts,
              vl_test::EventLog& send_events, vl_test::EventLog& recv_events) {
  return vl_test::run_async<Jobs>([&](asio::any_io_executor) -> asio::awaitable<Jobs> {
    auto pair = co_await vl_test::secure_job_pair();
    auto ssink = send_events.sink();
    auto rsink = recv_events.sink();
    auto [s, r] = co_await (run_sender(std::move(pair.dialled), src, opts, ssink) &&
                            run_receiver(std::move(pair.accepted), folder, rsink));
    co_return Jobs{std::move(s), std::move(r)};
  });
}

SendOpts small_chunks() {
  SendOpts o;
  o.chunk_size = MiB;
  return o;
}

TEST(TransferJob, FreshTransfersMatchB3sum) {
  vl_test::TempDir dir;
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"empty.bin", {}},
      {"one.bin", vl_test::random_bytes(MiB, 1)},
      {"three.bin", vl_test::random_bytes(3 * MiB, 2)},
      {"odd.bin", vl_test::random_bytes(2 * MiB + MiB / 2 + 7, 3)},
      {"text.txt", std::vector<uint8_t>(2 * MiB + 3, 'v')},
  };
  for (const auto& c : cases) {
    const auto src = dir / ("src-" + c.name);
    vl_test::write_file(src, c.data);
    vl_test::EventLog sev, rev;
    auto opts = small_chunks();
    auto jobs = run_jobs(src, dir / "in", opts, sev, rev);
    ASSERT_TRUE(jobs.sent.ok()) << jobs.sent.error().full_text();
    ASSERT_TRUE(jobs.got.ok()) << jobs.got.error().full_text();
    const auto* verified = jobs.got->get_if<RecvOutcome::Verified>();
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->path, dir / "in" / ("src-" + c.name));
    EXPECT_EQ(vl_test::read_file(verified->path), c.data) << c.name;
    EXPECT_EQ(hex(verified->root), b3sum(src)) << c.name;
    EXPECT_EQ(jobs.sent->get_if<SendOutcome::Completed>()->root, verified->root);
    if (c.name == "text.txt") {
      EXPECT_LT(jobs.sent->get_if<SendOutcome::Completed>()->bytes_sent, c.data.size() / 10);
    }

    auto done = rev.of<Event::TransferVerified>();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].root_hash, b3sum(src));
    EXPECT_EQ(done[0].bytes, c.data.size());
    EXPECT_TRUE(rev.of<Event::TransferStarted>().at(0).incoming);
    EXPECT_FALSE(sev.of<Event::TransferStarted>().at(0).incoming);
    EXPECT_TRUE(sev.of<Event::TransferVerified>().empty()) << "the caller reports a send's outcome";
    EXPECT_FALSE(std::filesystem::exists(verified->path.string() + ".vlpart.vlstate"));
  }
}

// `rounds` one-byte round trips over a loopback connection of the calling
// task's worker, both ends on it; how many were answered.
asio::awaitable<int> ping_pong(int rounds) {
  auto pair = co_await vl_test::tcp_pair();
  vl_core::async::spawn(co_await asio::this_coro::executor,
                        [](vl_transport::Conn c, int rounds) -> asio::awaitable<void> {
                          std::array<uint8_t, 1> b{};
                          for (int i = 0; i < rounds; ++i) {
                            auto [ec, n] = co_await c.reader->read_some(b);
                            if (ec || n == 0) co_return;
                            co_await vl_test::put(*c.writer, b);
                          }
                        }(std::move(pair.server), rounds));
  int answered = 0;
  std::array<uint8_t, 1> b{7};
  for (int i = 0; i < rounds; ++i) {
    co_await vl_test::put(*pair.client.writer, b);
    auto [ec, n] = co_await pair.client.reader->read_some(b);
    if (ec || n == 0) break;
    ++answered;
  }
  co_return answered;
}

// A receiver's disk waits (the first record of a file of several chunks as
// it is opened; the last flush of every file) run on the run time's
// blocking-work threads, not on its worker: while they are held (the only
// such thread is busy), nothing of the file is saved, another connection of
// the same worker keeps moving, and the file is placed once they may go on.
TEST(TransferJob, ReceiverFlushHoldsNoOtherConnectionOfItsWorker) {
  namespace va = vl_core::async;
  struct Case {
    std::string name;
    size_t size;
  } cases[] = {{"small.bin", 64 * 1024}, {"two.bin", 4 * MiB + 1}};
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    vl_test::TempDir dir;
    const auto src = dir / one.name;
    const auto data = vl_test::random_bytes(one.size, 11);
    vl_test::write_file(src, data);
    va::Runtime rt(2, 1);
    const auto recv_ex = rt.executor(), send_ex = rt.executor();

    std::promise<void> holding, release;
    auto released = release.get_future().share();
    // Made outside a coroutine: g++ 12 mangles a lambda's captures made inside one.
    auto hold = va::run_blocking(recv_ex, [&holding, released] {
      holding.set_value();
      released.wait();
      return 0;
    });
    va::spawn(recv_ex, [](asio::awaitable<std::optional<int>> hold) -> asio::awaitable<void> {
      (void)co_await std::move(hold);
    }(std::move(hold)));
    holding.get_future().wait();

    asio::ip::tcp::acceptor listener(recv_ex, {asio::ip::make_address("127.0.0.1"), 0});
    std::promise<JobResult<RecvOutcome>> got;
    std::promise<JobResult<SendOutcome>> sent;
    va::spawn(recv_ex, [](asio::ip::tcp::acceptor& l, std::filesystem::path folder,
                          std::promise<JobResult<RecvOutcome>>& got) -> asio::awaitable<void> {
      auto c = co_await vl_transport::tcp::accept(l);
      if (!c) throw std::runtime_error("no connection");
      auto s = co_await vl_transport::secure::accept(std::move(*c), vl_test::random_key());
      if (!s) throw std::runtime_error("no secure channel");
      const EventSink sink;
      auto conn = vl_test::plain_of(std::move(*s));
      auto r = co_await run_receiver(std::move(conn), folder, sink);
      got.set_value(std::move(r));
    }(listener, dir / "in", got));
    va::spawn(send_ex, [](asio::ip::tcp::endpoint to, std::filesystem::path src,
                          std::promise<JobResult<SendOutcome>>& sent) -> asio::awaitable<void> {
      auto c = co_await vl_transport::tcp::connect(to);
      if (!c) throw std::runtime_error("no connection");
      auto s = co_await vl_transport::secure::connect(std::move(*c), vl_test::random_key());
      if (!s) throw std::runtime_error("no secure channel");
      const SendOpts opts;
      const EventSink sink;
      auto conn = vl_test::plain_of(std::move(*s));
      auto r = co_await run_sender(std::move(conn), src, opts, sink);
      sent.set_value(std::move(r));
    }(listener.local_endpoint(), src, sent));

    auto received = got.get_future();
    EXPECT_EQ(received.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the receiver placed its file without the blocking-work thread";
    std::promise<int> moved;
    va::spawn(recv_ex, [](std::promise<int>& moved) -> asio::awaitable<void> {
      const int answered = co_await ping_pong(200);
      moved.set_value(answered);
    }(moved));
    auto answered = moved.get_future();
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the worker was held while a receiver waited for its flush";
    EXPECT_EQ(answered.get(), 200);
    EXPECT_EQ(received.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_FALSE(std::filesystem::exists(dir / "in" / (one.name + ".vlpart.vlstate")))
        << "the receiver saved its record on its worker";

    release.set_value();
    ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = received.get();
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    const auto* verified = r->get_if<RecvOutcome::Verified>();
    ASSERT_TRUE(verified);
    EXPECT_EQ(vl_test::read_file(verified->path), data);
    auto s = sent.get_future().get();
    ASSERT_TRUE(s.ok()) << s.error().full_text();
  }
}

TEST(TransferJob, InterruptedTransferResumesWithMissingChunksOnly) {
  vl_test::TempDir dir;
  const auto data = vl_test::random_bytes(5 * MiB + 11, 4);
  vl_test::write_file(dir / "big.bin", data);
  auto opts = small_chunks();
  opts.fail_after = 2;
  vl_test::EventLog sev, rev;
  auto first = run_jobs(dir / "big.bin", dir / "in", opts, sev, rev);
  ASSERT_TRUE(first.sent.ok()) << first.sent.error().full_text();
  EXPECT_EQ(first.sent->get_if<SendOutcome::Interrupted>()->chunks_sent, 2u);
  ASSERT_TRUE(first.got.ok()) << first.got.error().full_text();
  EXPECT_EQ(first.got->get_if<RecvOutcome::Interrupted>()->bytes_done, 2u * MiB);
  ASSERT_EQ(rev.of<Event::TransferInterrupted>().size(), 1u);
  EXPECT_EQ(rev.of<Event::TransferInterrupted>()[0].done, 2u * MiB);
  EXPECT_FALSE(std::filesystem::exists(dir / "in" / "big.bin"));

  opts.fail_after.reset();
  vl_test::EventLog sev2, rev2;
  auto second = run_jobs(dir / "big.bin", dir / "in", opts, sev2, rev2);
  ASSERT_TRUE(second.sent.ok()) << second.sent.error().full_text();
  ASSERT_TRUE(second.got.ok()) << second.got.error().full_text();
  EXPECT_EQ(second.sent->get_if<SendOutcome::Completed>()->bytes_sent, data.size() - 2u * MiB);
  EXPECT_EQ(vl_test::read_file(dir / "in" / "big.bin"), data);
}

TEST(TransferJob, SourceChangedBetweenAttemptsStartsOver) {
  vl_test::TempDir dir;
  vl_test::write_file(dir / "doc.bin", vl_test::random_bytes(4 * MiB, 5));
  auto opts = small_chunks();
  opts.fail_after = 3;
  vl_test::EventLog a, b;
  ASSERT_TRUE(run_jobs(dir / "doc.bin", dir / "in", opts, a, b).got.ok());

  const auto changed = vl_test::random_bytes(4 * MiB, 6);
  vl_test::write_file(dir / "doc.bin", changed);
  std::filesystem::last_write_time(dir / "doc.bin",
                                   std::filesystem::last_write_time(dir / "doc.bin") + std::chrono::seconds(5));
  opts.fail_after.reset();
  vl_test::EventLog c, d;
  auto again = run_jobs(dir / "doc.bin", dir / "in", opts, c, d);
  ASSERT_TRUE(again.got.ok()) << again.got.error().full_text();
  EXPECT_EQ(again.sent->get_if<SendOutcome::Completed>()->bytes_sent, changed.size()) << "every chunk again";
  EXPECT_EQ(vl_test::read_file(dir / "in" / "doc.bin"), changed);
}

// The receiver's writer, which cancels the sender's control just before it
// passes on the control message whose JSON holds `marker`: a cancel that
// lands at a known step of the job, while the sender waits for that message.
class CancelsBefore final : public vl_test::ForwardingWriter {
 public:
  CancelsBefore(vl_transport::BoxedWriter inner, std::string marker, TransferControl control)
      : ForwardingWriter(std::move(inner)), marker_(std::move(marker)), control_(std::move(control)) {}
  asio::awaitable<std::error_code> write_all(std::span<const uint8_t> buf) override {
    const std::string_view text(reinterpret_cast<const char*>(buf.data()), buf.size());
    if (text.find(marker_) != std::string_view::npos) control_.cancel();
    co_return co_await inner_->write_all(buf);
  }

 private:
  std::string marker_;
  TransferControl control_;
};

// A cancel acts until the partner has answered. Before the last chunk it
// cuts the connection and the partner keeps a resumable partial file; once
// the partner has the whole file and its trailer, and checks it, the cancel
// ends the wait without a reset, and the job says that the partner may keep
// the file, or, when the answer comes while the cancel is judged, that it
// completed. The partner keeps the file either way: one whole copy, nothing
// left to resume, and never a sender that calls it resumable.
TEST(TransferJob, ACancelActsUntilThePartnerHasAnswered) {
  struct Case {
    const char* what;
    const char* marker;  // the receiver's message that the cancel comes just before
    bool kept;
  } cases[] = {
      {"cancel while the sender waits for the resume request", "\"resume_request\"", false},
      {"cancel while the sender waits for the file-complete answer", "\"file_complete\"", true},
  };
  for (const auto& c : cases) {
    vl_test::TempDir dir;
    const auto data = vl_test::random_bytes(3 * MiB + 5, 9);
    vl_test::write_file(dir / "doc.bin", data);
    auto opts = small_chunks();
    opts.control.emplace();
    vl_test::EventLog sev, rev;
    auto jobs = vl_test::run_async<Jobs>([&](asio::any_io_executor) -> asio::awaitable<Jobs> {
      auto pair = co_await vl_test::secure_job_pair();
      pair.accepted.writer = std::make_unique<CancelsBefore>(std::move(pair.accepted.writer), c.marker, *opts.control);
      auto ssink = sev.sink();
      auto rsink = rev.sink();
      auto [s, r] = co_await (run_sender(std::move(pair.dialled), dir / "doc.bin", opts, ssink) &&
                              run_receiver(std::move(pair.accepted), dir / "in", rsink));
      co_return Jobs{std::move(s), std::move(r)};
    });
    ASSERT_TRUE(opts.control->is_cancelled()) << c.what;
    if (!c.kept) {
      ASSERT_FALSE(jobs.sent.ok()) << c.what;
      EXPECT_EQ(jobs.sent.error().full_text(), "transfer cancelled") << c.what;
      EXPECT_FALSE(opts.control->spared()) << c.what;
      EXPECT_FALSE(std::filesystem::exists(dir / "in" / "doc.bin")) << c.what;
      continue;
    }
    if (jobs.sent.ok()) {
      EXPECT_TRUE(jobs.sent->get_if<SendOutcome::Completed>()) << c.what;
    } else {
      // That the partner's computer had every byte is said once the job has
      // seen it; a cancel that comes first says that every byte had left.
      const std::string text = jobs.sent.error().full_text();
      EXPECT_TRUE(text == "transfer cancelled: the receiver had the whole file already and may keep it" ||
                  text == "transfer cancelled: every byte had left this computer, not all of it acknowledged yet, "
                          "and the receiver may still get and keep the file")
          << c.what << ": " << text;
      EXPECT_TRUE(opts.control->spared()) << c.what;
    }
    ASSERT_TRUE(jobs.got.ok()) << c.what << ": " << jobs.got.error().full_text();
    ASSERT_TRUE(jobs.got->get_if<RecvOutcome::Verified>()) << c.what;
    // Exactly one copy, whole, and nothing left to resume.
    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(dir / "in")) kept.push_back(e.path().filename());
    EXPECT_EQ(kept, std::vector<std::string>{"doc.bin"}) << c.what;
    EXPECT_EQ(vl_test::read_file(dir / "in" / "doc.bin"), data) << c.what;
  }
}

TEST(TransferJob, UnsafeDestinationIsRefusedBeforeAnyFile) {
  vl_test::TempDir dir;
  vl_test::write_file(dir / "x.bin", vl_test::random_bytes(100));
  auto opts = small_chunks();
  opts.rel_path = "../escape.bin";
  vl_test::EventLog sev, rev;
  auto jobs = run_jobs(dir / "x.bin", dir / "in", opts, sev, rev);
  ASSERT_FALSE(jobs.got.ok());
  EXPECT_EQ(jobs.got.error().full_text(), "destination path is not relative");
  ASSERT_FALSE(jobs.sent.ok());
  EXPECT_EQ(jobs.sent.error().full_text(), "expected ResumeRequest, got None");
  EXPECT_TRUE(rev.snapshot().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "in"));
  EXPECT_FALSE(std::filesystem::exists(dir / "escape.bin"));
}

}  // namespace
}  // namespace vl_session::session
