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

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/b3sum.h"
#include "support/forwarding_writer.h"
#include "support/netns.h"
#include "support/run_async.h"
#include "support/temp_files.h"
#include "event_log.h"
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
  explicit RouterLine(const std::string& rate, const std::string& latency = "5s") {
    ready = vl_test::link(sender, "10.247.0.1/30", "vlrsend", router, "10.247.0.2/30", "vlrfroms") &&
            vl_test::link(router, "10.247.0.5/30", "vlrtob", receiver, "10.247.0.6/30", "vlrrecv") &&
            router.run("sysctl -w net.ipv4.ip_forward=1") == 0 &&
            sender.run("ip route add 10.247.0.4/30 via 10.247.0.2") == 0 &&
            receiver.run("ip route add 10.247.0.0/30 via 10.247.0.5") == 0 &&
            router.run("tc qdisc add dev vlrtob root tbf rate " + rate + " burst 16kbit latency " + latency) == 0 &&
            // A loss-based congestion control fills a router's queue, as
            // the usual ones do on a long-lived upload. Reno is always
            // there and does it from the first round trips; cubic's slow
            // start leaves early on a line whose base delay is a veth's,
            // and this machine's default may be neither.
            sender.run("sysctl -w net.ipv4.tcp_congestion_control=reno") == 0 &&
            // The neighbours across the slow hop are known for good: the
            // router's answers to the receiver's address lookups would
            // otherwise wait in the queue behind seconds of data, and the
            // receiver would hold its acknowledgements for them.
            neighbours(router, "vlrtob", receiver, "vlrrecv", "10.247.0.6", "10.247.0.5");
  }
  static bool neighbours(const vl_test::NetNs& a, const std::string& dev_a, const vl_test::NetNs& b,
                         const std::string& dev_b, const std::string& addr_b, const std::string& addr_a) {
    // The namespace's own view: sysfs would show the test's.
    auto mac = [](const vl_test::NetNs& ns, const std::string& dev) {
      const auto out = ns.output("ip -o link show dev " + dev);
      const auto at = out.find("link/ether ");
      return at == std::string::npos ? std::string() : out.substr(at + 11, 17);
    };
    const auto mac_a = mac(a, dev_a), mac_b = mac(b, dev_b);
    return mac_a.size() == 17 && mac_b.size() == 17 &&
           a.run("ip neigh replace " + addr_b + " lladdr " + mac_b + " dev " + dev_a + " nud permanent") == 0 &&
           b.run("ip neigh replace " + addr_a + " lladdr " + mac_a + " dev " + dev_b + " nud permanent") == 0;
  }
  asio::ip::tcp::endpoint receiver_at() const { return {asio::ip::make_address("10.247.0.6"), 0}; }
  // The receiver's listening socket and the sender's dialling one, each made
  // inside its namespace; why a row cannot run, empty when it can.
  std::string open_sockets() {
    if (!ready) return "the namespaces, the router or its queue could not be set up";
    listening = vl_test::socket_in(receiver);
    dialling = vl_test::socket_in(sender);
    if (listening < 0 || dialling < 0) return "no socket inside the namespaces";
    return {};
  }

  vl_test::NetNs sender, router, receiver;
  bool ready = false;
  int listening = -1, dialling = -1;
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
asio::awaitable<vl_test::SecurePair> across(const RouterLine& line) {
  auto conns = co_await vl_test::tcp_pair_across(line.listening, line.dialling, line.receiver_at().address());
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
    if (e.setup = line.open_sockets(); !e.setup.empty()) return e;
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
      auto pair = co_await across(line);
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

  // What a spared cancel may say: the partner's computer had acknowledged
  // everything, or only that everything had left this one.
  const std::vector<std::string> SPARED = {
      "transfer cancelled: the receiver had the whole file already and may keep it",
      "transfer cancelled: every byte had left this computer, not all of it acknowledged yet, and the receiver may "
      "still get and keep the file",
  };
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
    } else if (std::find(SPARED.begin(), SPARED.end(), e.sent) != SPARED.end()) {
      EXPECT_TRUE(e.spared) << c.what;
    } else {
      ADD_FAILURE() << c.what << ": the sender ended with \"" << e.sent << "\"";
    }
  }
  EXPECT_GE(in_flight, 1u) << "no cancel came while the file was on its way: nothing was tested";
}

// The progress a sender reports over a slow uplink whose router queues all
// it is given: 2 MiB in chunks of 1 MiB at 400 kbit/s through a queue of a
// minute, over the secure channel. What is written leaves the sender's
// computer long before the line carries it, at every chunk's end and after
// the last write. The figure is what the partner took: from the first
// report to the one that says the partner checks the file it rises at least
// every 2 s, never goes back and never runs ahead of what the line carries.
TEST(RouterQueue, TheRowFollowsWhatThePartnerTookToTheLastByte) {
  if (const auto why = vl_test::namespaces_unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr size_t SIZE = 2 * MiB;
  // The line's bytes a second, headers and all: the file's bytes go slower.
  constexpr double LINE = 400'000 / 8.0;
  // What a report may be ahead of the line by: the segments one
  // acknowledgement covers, and the moment between a report's instant and
  // its look at the socket.
  constexpr double ROOM = 32 * 1024;
  RouterLine line("400kbit", "60s");
  ASSERT_EQ(line.open_sockets(), "");
  vl_test::TempDir dir;
  vl_test::write_file(dir / "t.bin", vl_test::random_bytes(SIZE, 53));
  std::filesystem::create_directories(dir / "in");
  SendOpts opts;
  opts.chunk_size = MiB;
  vl_test::EventLog sent_log;
  const EventSink quiet;
  struct Ends {
    JobResult<SendOutcome> sent = vl_core::fail(AnyError("not run"));
    std::string got;
    Clock::time_point finished{};
  };
  Clock::time_point finished{};
  auto ends = vl_test::run_async<Ends>([&](asio::any_io_executor) -> asio::awaitable<Ends> {
    auto pair = co_await across(line);
    auto sink = sent_log.sink();
    auto sending = [&]() -> asio::awaitable<JobResult<SendOutcome>> {
      auto r = co_await run_sender(vl_test::plain_of(std::move(pair.client)), dir / "t.bin", opts, sink);
      finished = Clock::now();
      co_return r;
    };
    auto receiving = [&]() -> asio::awaitable<std::string> {
      auto r = co_await vl_core::async::with_timeout(
          180s, run_receiver(vl_test::plain_of(std::move(pair.server)), dir / "in", quiet));
      if (!r.ok()) co_return "still waiting";
      if (!r->ok()) co_return r->error().full_text();
      co_return (*r)->get_if<RecvOutcome::Verified>() ? "verified" : "interrupted";
    };
    auto [sent, got] = co_await (sending() && receiving());
    co_return Ends{std::move(sent), std::move(got), finished};
  }, 2);
  ASSERT_TRUE(ends.sent.ok()) << ends.sent.error().full_text();
  ASSERT_EQ(ends.got, "verified");

  // Up to the report that says the partner checks the file, or, where its
  // answer came first, to the send's end.
  const auto reports = sent_log.of<Event::TransferProgress>();
  const auto checking = std::find_if(reports.begin(), reports.end(),
                                     [](const auto& p) { return p.stage == Event::Stage::Checking; });
  const auto last = checking != reports.end() ? checking : reports.end() - 1;
  const Clock::time_point end = checking != reports.end() ? checking->at : ends.finished;
  ASSERT_GT(last - reports.begin(), 4) << "too few reports before the check to judge them";
  if (checking != reports.end()) {
    EXPECT_EQ(checking->done, SIZE);
  }
  const auto secs = [&](Clock::time_point t) { return std::chrono::duration<double>(t - reports.front().at).count(); };
  double longest_still = 0, fastest = 0;
  Clock::time_point rose = reports.front().at;
  auto stood = [&](Clock::time_point until, uint64_t at) {
    const double still = std::chrono::duration<double>(until - rose).count();
    longest_still = std::max(longest_still, still);
    EXPECT_LE(still, 2.0) << "the figure stood at " << at << " for " << still << " s, until " << secs(until) << " s";
  };
  for (auto p = reports.begin() + 1; p <= last; ++p) {
    const auto& before = *(p - 1);
    EXPECT_GE(p->done, before.done) << "the figure went back at " << secs(p->at) << " s";
    if (p->done > before.done) {
      stood(p->at, before.done);
      rose = p->at;
    }
    // The shortest span of at least a second that ends here.
    auto q = p;
    while (q != reports.begin() && p->at - q->at < 1s) --q;
    const double span = std::chrono::duration<double>(p->at - q->at).count();
    if (span < 1.0) continue;
    const double gained = double(p->done) - double(q->done);
    fastest = std::max(fastest, gained / span);
    EXPECT_LE(gained, LINE * span + ROOM) << "the figure ran ahead of the line: " << gained << " bytes in " << span
                                          << " s, from " << secs(q->at) << " s";
  }
  stood(end, last->done);
  std::printf("[ router ] %zu reports to the %s at %.1f s; longest standstill %.2f s; fastest second %.0f B/s "
              "(the line %.0f B/s)\n",
              size_t(last - reports.begin()) + 1, checking != reports.end() ? "check" : "answer", secs(end),
              longest_still, fastest, LINE);
}

// The sender's writer as the test sees it from outside the job: whether all
// it was given has left this computer, and whether the partner acknowledged
// all of it, looked at from another thread while the job still has it.
class Watched final : public vl_test::ForwardingWriter {
 public:
  struct Look {
    std::mutex m;
    const vl_transport::ByteWriter* writer = nullptr;  // none once the job let go
    // Every byte has left, and not every byte is acknowledged; none once the writer is gone.
    std::optional<bool> left_unsettled() {
      std::lock_guard lk(m);
      if (!writer) return std::nullopt;
      return !writer->unsent() && writer->unsettled();
    }
  };
  Watched(vl_transport::BoxedWriter inner, std::shared_ptr<Look> look)
      : ForwardingWriter(std::move(inner)), look_(std::move(look)) {
    std::lock_guard lk(look_->m);
    look_->writer = inner_.get();
  }
  ~Watched() override {
    std::lock_guard lk(look_->m);
    look_->writer = nullptr;
  }

 private:
  std::shared_ptr<Look> look_;
};

// Once every byte of the file and its trailer has left the sender's
// computer, with much of it still in the router's queue, what the sender
// says claims only that: bytes on the line may still be lost, or reach the
// partner, and only the partner's own acknowledgement tells which. Over a
// router holding seconds of data on the way to the receiver, rows side by
// side:
// - the user cancels then, and the receiver's link is lost for good: the
//   cancel is spared, and neither its text nor the row says that the
//   receiver had the whole file, which it never gets;
// - the way back from the receiver is lost then, before the last
//   acknowledgements return, while the receiver gets everything and keeps
//   the file: the failure says that every byte had been sent and that the
//   receiver may have kept the file.
TEST(RouterQueue, AfterEveryByteLeftTheWordsClaimOnlyThat) {
  if (const auto why = vl_test::namespaces_unavailable(); !why.empty()) GTEST_SKIP() << why;
  // A partner that answers nothing is given up within moments, so that the
  // lost way back ends the send here rather than in minutes.
  const auto liveness = vl_transport::tcp::liveness();
  auto shortened = liveness;
  shortened.unanswered = 4s;
  vl_transport::tcp::set_liveness(shortened);
  struct Restore {
    vl_transport::tcp::Liveness l;
    ~Restore() { vl_transport::tcp::set_liveness(l); }
  } restore{liveness};
  constexpr size_t SIZE = 256 * 1024 + 7;
  enum class Lost { ToTheReceiverAfterACancel, TheWayBack };
  struct Case {
    const char* what;
    Lost lost;
    const char* said;  // the end of the sender's error
    bool kept;         // the receiver keeps the whole file
  } cases[] = {
      {"a cancel, then the receiver's link lost for good", Lost::ToTheReceiverAfterACancel,
       "transfer cancelled: every byte had left this computer, not all of it acknowledged yet, and the receiver "
       "may still get and keep the file",
       false},
      {"the way back lost before the last acknowledgements", Lost::TheWayBack,
       ": every byte had been sent, not all of it acknowledged, and the receiver may have kept the file", true},
  };
  struct Ended {
    std::string setup;
    std::string sent, got;
    bool spared = false, lost_after_all = false, checking = false;
    Delivered delivered = Delivered::Unknown;
    bool kept_whole = false, same_file = false;
  };
  auto run = [&](const Case& c) {
    Ended e;
    RouterLine line("512kbit");
    if (e.setup = line.open_sockets(); !e.setup.empty()) return e;
    vl_test::TempDir dir;
    vl_test::write_file(dir / "t.bin", vl_test::random_bytes(SIZE, 59));
    std::filesystem::create_directories(dir / "in");
    SendOpts opts;
    opts.chunk_size = MiB;
    opts.control = TransferControl{};
    vl_test::EventLog sent_log;
    const EventSink quiet;
    auto look = std::make_shared<Watched::Look>();
    struct Ends {
      JobResult<SendOutcome> sent = vl_core::fail(AnyError("not run"));
      std::string got;
    };
    auto ends = vl_test::run_async<Ends>([&](asio::any_io_executor ex) -> asio::awaitable<Ends> {
      auto pair = co_await across(line);
      // Raised once the trailer is written, or once the send ended without one.
      vl_core::async::Signal trailer(ex);
      auto conn = vl_test::plain_of(std::move(pair.client));
      conn.writer = std::make_unique<Watched>(
          std::make_unique<TrailerClock>(std::move(conn.writer), [&] { trailer.raise(); }), look);
      auto sink = sent_log.sink();
      auto sending = [&]() -> asio::awaitable<JobResult<SendOutcome>> {
        auto r = co_await run_sender(std::move(conn), dir / "t.bin", opts, sink);
        trailer.raise();
        co_return r;
      };
      // Once the trailer and everything before it have left, and the router
      // still holds some of it.
      auto losing = [&]() -> asio::awaitable<void> {
        (void)co_await trailer.wait();
        asio::steady_timer t(ex);
        for (;;) {
          const auto now = look->left_unsettled();
          if (!now) {
            e.setup = "the send ended before everything had left";
            co_return;
          }
          if (*now) break;
          t.expires_after(2ms);
          (void)co_await t.async_wait(vl_core::async::use_tuple);
        }
        if (c.lost == Lost::ToTheReceiverAfterACancel) {
          opts.control->cancel();
          // A new queue drops what the old one held, and then everything.
          if (line.router.run("tc qdisc replace dev vlrtob root blackhole") != 0) e.setup = "the link stayed";
        } else if (line.router.run("tc qdisc replace dev vlrfroms root blackhole") != 0) {
          e.setup = "the way back stayed";
        }
      };
      auto receiving = [&]() -> asio::awaitable<std::string> {
        auto r = co_await vl_core::async::with_timeout(
            12s, run_receiver(vl_test::plain_of(std::move(pair.server)), dir / "in", quiet));
        if (!r.ok()) co_return "still waiting";
        if (!r->ok()) co_return r->error().full_text();
        co_return (*r)->get_if<RecvOutcome::Verified>() ? "verified" : "interrupted";
      };
      auto [sent, got] = co_await ((sending() && losing()) && receiving());
      co_return Ends{std::move(sent), std::move(got)};
    }, 2);
    e.sent = ends.sent.ok() ? "completed" : ends.sent.error().full_text();
    e.got = ends.got;
    e.spared = opts.control->spared();
    e.lost_after_all = opts.control->lost_after_all();
    e.delivered = opts.control->delivered();
    for (const auto& p : sent_log.of<Event::TransferProgress>())
      e.checking = e.checking || p.stage == Event::Stage::Checking;
    e.kept_whole = std::filesystem::exists(dir / "in" / "t.bin");
    e.same_file = e.kept_whole && vl_test::b3sum(dir / "in" / "t.bin") == vl_test::b3sum(dir / "t.bin");
    return e;
  };
  std::vector<std::future<Ended>> ends;
  for (const auto& c : cases) ends.push_back(std::async(std::launch::async, run, c));
  for (size_t i = 0; i < ends.size(); ++i) {
    const auto& c = cases[i];
    const auto e = ends[i].get();
    std::printf("[ router ] %s: sender \"%s\", receiver \"%s\", whole file %s\n", c.what, e.sent.c_str(),
                e.got.c_str(), e.kept_whole ? "kept" : "not kept");
    ASSERT_TRUE(e.setup.empty()) << c.what << ": " << e.setup;
    EXPECT_TRUE(e.sent.ends_with(c.said)) << c.what << ": " << e.sent;
    EXPECT_EQ(e.sent.find("whole file"), std::string::npos) << c.what << ": " << e.sent;
    EXPECT_FALSE(e.checking) << c.what << ": the row said that the partner checks the file";
    EXPECT_EQ(e.delivered, Delivered::AllLeft) << c.what;
    EXPECT_EQ(e.spared, c.lost == Lost::ToTheReceiverAfterACancel) << c.what;
    EXPECT_EQ(e.lost_after_all, c.lost == Lost::TheWayBack) << c.what;
    EXPECT_EQ(e.kept_whole, c.kept) << c.what;
    if (c.kept) {
      EXPECT_TRUE(e.same_file) << c.what;
      EXPECT_TRUE(e.sent.starts_with("io: ")) << c.what;
    }
  }
}

}  // namespace
}  // namespace vl_session::session
