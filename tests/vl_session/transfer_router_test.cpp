// A cancel after the trailer over a slow uplink whose router holds seconds
// of data: three network namespaces of the test's own, the sender and the
// receiver each behind a veth pair to a router whose way to the receiver is
// a token bucket with a deep queue. Bytes that have left the sender's
// computer reach the receiver whatever the sender does afterwards, so the
// sender's word on a cancel must follow what had left it, not what the
// receiver had acknowledged: the two ends must agree on whether the
// receiver keeps the file.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "support/b3sum.h"
#include "support/forwarding_writer.h"
#include "support/netns.h"
#include "support/run_async.h"
#include "support/temp_files.h"
#include "transfer_pair.h"
#include "vl_core/async/signal.h"
#include "vl_core/async/timeout.h"
#include "vl_core/async/use.h"
#include "vl_proto/chunk_header.h"
#include "vl_session/session/transfer_job.h"

namespace vl_session::session {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using vl_proto::control::Control;
constexpr uint32_t MiB = 1 << 20;

// The sender's computer S and the receiver's B, each joined to the router R
// by a veth pair; R forwards between them and sends towards B at `rate`
// through a queue that holds several seconds of it.
struct RouterLine {
  explicit RouterLine(const std::string& rate) {
    ready = vl_test::link(sender, "10.247.0.1/30", "vlrsend", router, "10.247.0.2/30", "vlrfroms") &&
            vl_test::link(router, "10.247.0.5/30", "vlrtob", receiver, "10.247.0.6/30", "vlrrecv") &&
            router.run("sysctl -w net.ipv4.ip_forward=1") == 0 &&
            sender.run("ip route add 10.247.0.4/30 via 10.247.0.2") == 0 &&
            receiver.run("ip route add 10.247.0.0/30 via 10.247.0.5") == 0 &&
            router.run("tc qdisc add dev vlrtob root tbf rate " + rate + " burst 16kbit latency 5s") == 0 &&
            // A loss-based congestion control fills a router's queue, as
            // the usual ones do on a long-lived upload. Reno is always
            // there and does it from the first round trips; cubic's slow
            // start leaves early on a line whose base delay is a veth's,
            // and this machine's default may be neither.
            sender.run("sysctl -w net.ipv4.tcp_congestion_control=reno") == 0;
  }
  asio::ip::tcp::endpoint receiver_at() const { return {asio::ip::make_address("10.247.0.6"), 0}; }

  vl_test::NetNs sender, router, receiver;
  bool ready = false;
};

// The sender's writer, which tells when the trailer (the control frame after
// the chunks) has been handed whole to the channel: the moment the job waits
// for the answer from.
class TrailerClock final : public vl_test::ForwardingWriter {
 public:
  TrailerClock(vl_transport::BoxedWriter inner, std::function<void()> written)
      : ForwardingWriter(std::move(inner)), written_(std::move(written)) {}
  asio::awaitable<std::error_code> write_all(std::span<const uint8_t> buf) override {
    // A control frame is its tag alone, then its body's length and the body, then a flush.
    if (after_control_tag_ && buf.size() > 4) {
      const auto msg = Control::decode(buf.subspan(4));
      trailer_ = msg.ok() && msg->is<Control::Trailer>();
    }
    after_control_tag_ = buf.size() == 1 && buf[0] == vl_proto::chunk_header::TAG_CONTROL;
    co_return co_await inner_->write_all(buf);
  }
  asio::awaitable<std::error_code> flush() override {
    const auto ec = co_await inner_->flush();
    if (trailer_ && !ec) {
      trailer_ = false;
      written_();
    }
    co_return ec;
  }

 private:
  std::function<void()> written_;
  bool after_control_tag_ = false;
  bool trailer_ = false;
};

// The receiver listens inside B, the sender dials from inside S.
asio::awaitable<vl_test::SecurePair> across(const RouterLine& line, int listening, int dialling) {
  auto conns = co_await vl_test::tcp_pair_across(listening, dialling, line.receiver_at().address());
  co_return co_await vl_test::secure_pair(std::move(conns));
}

// A cancel at moments after the trailer was written, while the file's tail
// waits in the router's queue and after the receiver had answered: the
// sender's verdict and what the receiver keeps agree in every row. A
// "transfer cancelled" says the partial file stays resumable, so the
// receiver must not have verified the file; "may keep it" allows either;
// a completed send means the receiver verified the very file. The rows run
// side by side, each over a line of its own.
TEST(RouterQueue, ACancelAfterTheTrailerSaysWhatTheReceiverKeeps) {
  if (const auto why = vl_test::namespaces_unavailable(); !why.empty()) GTEST_SKIP() << why;
  // 256 KiB at 512 kbit/s take about 4 s through the router; the sender's
  // socket is empty about 2 s before the receiver has the last byte.
  constexpr size_t SIZE = 256 * 1024 + 7;
  const std::string RATE = "512kbit";
  struct Case {
    const char* what;
    std::chrono::milliseconds after;  // from the trailer's write to the cancel
  } cases[] = {
      {"at once", 0ms},
      {"100 ms later", 100ms},
      {"half a second later", 500ms},
      {"1.5 s later", 1500ms},
      {"3 s later", 3000ms},
      {"6 s later, past the receiver's answer", 6000ms},
  };
  // A receiver whose end never comes is stopped here: what it holds then is judged as it is.
  constexpr auto RECEIVER_LIMIT = 20s;
  struct Ended {
    std::string setup;  // why the row could not run, empty when it ran
    std::string sent;   // "completed" or the sender's error
    bool spared = false;
    std::string got;         // "verified", "interrupted", "still waiting" or the receiver's error
    uint64_t got_bytes = 0;  // what an interrupted receiver had committed
    std::optional<Clock::time_point> trailer_at, cancelled_at;
    Clock::time_point sender_ended{}, receiver_ended{};
    bool kept_whole = false, same_file = false;
    size_t partials = 0;
  };
  auto run = [&](const Case& c) {
    Ended e;
    RouterLine line(RATE);
    if (!line.ready) {
      e.setup = "the namespaces, the router or its queue could not be set up";
      return e;
    }
    const int listening = vl_test::socket_in(line.receiver), dialling = vl_test::socket_in(line.sender);
    if (listening < 0 || dialling < 0) {
      e.setup = "no socket inside the namespaces";
      return e;
    }
    vl_test::TempDir dir;
    vl_test::write_file(dir / "t.bin", vl_test::random_bytes(SIZE, 47));
    std::filesystem::create_directories(dir / "in");
    SendOpts opts;
    opts.chunk_size = MiB;
    opts.control = TransferControl{};
    const EventSink quiet;
    struct Ends {
      JobResult<SendOutcome> sent = vl_core::fail(AnyError("not run"));
      std::optional<JobResult<RecvOutcome>> got;  // none: still waiting at the limit
    };
    auto ends = vl_test::run_async<Ends>([&](asio::any_io_executor ex) -> asio::awaitable<Ends> {
      auto pair = co_await across(line, listening, dialling);
      // Raised once the trailer is written, or once the send ended without one.
      vl_core::async::Signal go(ex);
      auto conn = vl_test::plain_of(std::move(pair.client));
      conn.writer = std::make_unique<TrailerClock>(std::move(conn.writer), [&] {
        e.trailer_at = Clock::now();
        go.raise();
      });
      auto sending = [&]() -> asio::awaitable<JobResult<SendOutcome>> {
        auto r = co_await run_sender(std::move(conn), dir / "t.bin", opts, quiet);
        e.sender_ended = Clock::now();
        go.raise();
        co_return r;
      };
      auto cancelling = [&]() -> asio::awaitable<void> {
        (void)co_await go.wait();
        if (!e.trailer_at) co_return;
        asio::steady_timer t(ex, *e.trailer_at + c.after);
        (void)co_await t.async_wait(vl_core::async::use_tuple);
        e.cancelled_at = Clock::now();
        opts.control->cancel();
      };
      auto receiving = [&]() -> asio::awaitable<std::optional<JobResult<RecvOutcome>>> {
        auto r = co_await vl_core::async::with_timeout(
            RECEIVER_LIMIT, run_receiver(vl_test::plain_of(std::move(pair.server)), dir / "in", quiet));
        e.receiver_ended = Clock::now();
        if (!r.ok()) co_return std::nullopt;
        co_return std::move(r).value();
      };
      auto [sent, got] = co_await ((sending() && cancelling()) && receiving());
      co_return Ends{std::move(sent), std::move(got)};
    }, 2);
    e.sent = ends.sent.ok() ? (ends.sent->get_if<SendOutcome::Completed>() ? "completed" : "interrupted")
                            : ends.sent.error().full_text();
    e.spared = opts.control->spared();
    if (!ends.got) e.got = "still waiting";
    else if (!ends.got->ok()) e.got = ends.got->error().full_text();
    else if ((*ends.got)->get_if<RecvOutcome::Verified>()) e.got = "verified";
    else {
      e.got = "interrupted";
      e.got_bytes = (*ends.got)->get_if<RecvOutcome::Interrupted>()->bytes_done;
    }
    e.kept_whole = std::filesystem::exists(dir / "in" / "t.bin");
    e.same_file = e.kept_whole && vl_test::b3sum(dir / "in" / "t.bin") == vl_test::b3sum(dir / "t.bin");
    for (const auto& entry : std::filesystem::directory_iterator(dir / "in"))
      e.partials += entry.path().filename().string().ends_with(".vlpart");
    return e;
  };
  std::vector<std::future<Ended>> ends;
  for (const auto& c : cases) ends.push_back(std::async(std::launch::async, run, c));

  const std::string KEPT = "transfer cancelled: the receiver had the whole file already and may keep it";
  size_t in_flight = 0;  // rows whose cancel came after the trailer and before the receiver's end
  for (size_t i = 0; i < ends.size(); ++i) {
    const auto& c = cases[i];
    const auto e = ends[i].get();
    ASSERT_TRUE(e.setup.empty()) << c.what << ": " << e.setup;
    // From the trailer's write; -1 without one.
    const auto ms = [&](Clock::time_point t) -> long long {
      if (!e.trailer_at) return -1;
      return std::chrono::duration_cast<std::chrono::milliseconds>(t - *e.trailer_at).count();
    };
    std::printf("[ router ] cancel %s: sender \"%s\"%s at %lld ms, receiver \"%s\" at %lld ms, whole file %s\n",
                c.what, e.sent.c_str(), e.spared ? " (spared)" : "", ms(e.sender_ended), e.got.c_str(),
                ms(e.receiver_ended), e.kept_whole ? "kept" : "not kept");
    ASSERT_TRUE(e.trailer_at) << c.what << ": the trailer was never written; sender: " << e.sent;
    ASSERT_TRUE(e.cancelled_at) << c.what;
    if (*e.cancelled_at < e.receiver_ended && *e.cancelled_at < e.sender_ended) ++in_flight;
    // The verdict comes within moments of the click, however long the router's queue.
    if (*e.cancelled_at < e.sender_ended) {
      EXPECT_LT(e.sender_ended - *e.cancelled_at, 8s) << c.what;
    }
    // Whatever the receiver keeps whole is the very file.
    EXPECT_TRUE(!e.kept_whole || e.same_file) << c.what << ": the receiver kept another file";
    if (e.sent == "completed") {
      EXPECT_EQ(e.got, "verified") << c.what;
      EXPECT_TRUE(e.kept_whole) << c.what << ": the sender completed but the receiver has no file";
    } else if (e.sent == "transfer cancelled") {
      EXPECT_FALSE(e.spared) << c.what;
      EXPECT_FALSE(e.kept_whole) << c.what << ": the sender says the partial file stays resumable, but the "
                                 << "receiver verified and keeps the whole file";
      EXPECT_NE(e.got, "verified") << c.what;
      if (e.got_bytes > 0) {
        EXPECT_EQ(e.partials, 1u) << c.what << ": nothing kept to resume from";
      }
    } else if (e.sent == KEPT) {
      EXPECT_TRUE(e.spared) << c.what;
    } else {
      ADD_FAILURE() << c.what << ": the sender ended with \"" << e.sent << "\"";
    }
  }
  EXPECT_GE(in_flight, 1u) << "no cancel came while the file was on its way: nothing was tested";
}

}  // namespace
}  // namespace vl_session::session
