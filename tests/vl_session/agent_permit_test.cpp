// The permits of remote-control sessions whose host loop has ended while
// their connections still hold what the viewer has not taken, against a real
// agent on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <cstring>
#include <thread>

#include "agent_harness.h"
#include "slow_peer.h"
#include "support/open_sockets.h"
#include "support/secure_pair.h"

namespace {

using namespace vl_test;
using vl_session::Event;

constexpr uint32_t WIDTH = 512;
constexpr uint32_t HEIGHT = 384;

// A screen of fresh noise at every look: no picture compresses or repeats, so
// a session always has large updates on their way to its viewer.
class NoiseCapturer final : public vl_remote::capture::Capturer {
 public:
  std::vector<vl_remote::capture::MonitorInfo> monitors() override { return {{"noise", 0, 0, WIDTH, HEIGHT, true}}; }
  size_t current() override { return 0; }
  vl_remote::capture::SelectResult select(size_t index) override {
    if (index != 0) return vl_core::fail(vl_core::AnyError("no monitor " + std::to_string(index)));
    return vl_core::ok_unit;
  }
  std::pair<int32_t, int32_t> origin() override { return {0, 0}; }
  vl_remote::capture::FrameResult capture() override {
    for (size_t i = 0; i + 8 <= pixels_.size(); i += 8) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      std::memcpy(pixels_.data() + i, &state_, 8);
    }
    return vl_remote::capture::CapturedFrame{pixels_, WIDTH, HEIGHT};
  }

 private:
  std::vector<uint8_t> pixels_ = std::vector<uint8_t>(size_t(WIDTH) * HEIGHT * 4);
  uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

// Remote control on that screen.
vl_session::agent::ControlServices noisy_sessions() {
  vl_session::agent::ControlServices s;
  s.input = []() -> vl_remote::input::InputResult {
    return std::unique_ptr<vl_remote::input::InputSink>(std::make_unique<NoInput>());
  };
  s.capture = []() -> vl_remote::capture::CapturerResult {
    return std::unique_ptr<vl_remote::capture::Capturer>(std::make_unique<NoiseCapturer>());
  };
  return s;
}

// The closing rule of connections secured, and of sessions ending, while it
// lives.
class ClosingFor {
 public:
  explicit ClosingFor(std::chrono::milliseconds linger) { vl_transport::secure::set_closing({linger}); }
  ~ClosingFor() { vl_transport::secure::set_closing({}); }
};

// A viewer whose socket takes next to nothing: a receive buffer of 4 KiB, set
// before it connects, and no read after the agent's answer unless told. The
// secure channel is driven by hand, so that nothing reads for it either.
struct StuckViewer {
  std::unique_ptr<RawPeer> peer;
  std::unique_ptr<RecordStream> records;
  uint16_t port = 0;  // its own end's
  std::optional<Auth::Response> answer;
  std::string error;
};

asio::awaitable<StuckViewer> ask_for_control(asio::ip::tcp::endpoint to, Auth::Request req, Key32 device) {
  StuckViewer v;
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  s.open(asio::ip::tcp::v4());
  s.set_option(asio::socket_base::receive_buffer_size(4096));
  auto [failed] = co_await s.async_connect(to, vl_core::async::use_tuple);
  if (failed) {
    v.error = failed.message();
    co_return v;
  }
  v.port = s.local_endpoint().port();
  auto conn = vl_transport::tcp::from_stream(std::move(s), vl_transport::Route::Lan);
  if (!conn) {
    v.error = conn.error().message();
    co_return v;
  }
  v.peer = std::make_unique<RawPeer>(co_await raw_initiator(std::move(conn).value(), device));
  v.records = std::make_unique<RecordStream>(*v.peer);
  const auto asked = encoded(req);
  co_await put(*v.peer->conn.writer, v.peer->record(asked));
  std::array<uint8_t, 4> len{};
  if (auto failed = co_await vl_transport::read_exact(*v.records, len)) co_return v;
  std::vector<uint8_t> body(len[0] | len[1] << 8 | len[2] << 16 | uint32_t(len[3]) << 24);
  if (auto failed = co_await vl_transport::read_exact(*v.records, body)) co_return v;
  auto msg = Auth::decode(std::span<const uint8_t>(body));
  if (msg && msg.value().is<Auth::Response>()) v.answer = *msg.value().get_if<Auth::Response>();
  co_return v;
}

// The viewer ends its side as a viewer does (the closing record, then the
// socket's sending direction), and goes on reading nothing.
asio::awaitable<bool> end_side(StuckViewer& v) {
  co_await put(*v.peer->conn.writer, v.peer->record({}));
  auto failed = co_await v.peer->conn.writer->shutdown();
  co_return !failed;
}

// The viewer takes everything until the agent ends the connection; the
// plaintext bytes it got.
asio::awaitable<uint64_t> take_everything(StuckViewer& v) {
  uint64_t got = 0;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto [ec, n] = co_await v.records->read_some(buf);
    if (ec || n == 0) co_return got;
    got += n;
  }
}

// The viewer resets its connection: the socket is closed at once, with
// what it holds unread.
asio::awaitable<bool> reset(StuckViewer& v) {
  v.peer->conn.writer->abort();
  v.records.reset();
  v.peer.reset();
  co_return true;
}

// The agent's end of the connection from `port`, if it is open: its descriptor.
std::optional<int> agent_end(uint16_t agent_port, uint16_t port) {
  for (const auto& s : open_sockets())
    if (s.local_port == agent_port && s.peer_port == port) return s.fd;
  return std::nullopt;
}

const std::string DEVICE_FULL =
    "this computer already has 4 connections from your device, the most one device may have; try again when one "
    "of them ends";

// One device asks for remote control four times, each time ending its side
// at once while its socket takes nothing, so that each host loop ends but
// leaves its writer with updates the viewer never takes. Those four
// connections keep the device's four permits: its fifth request is refused,
// however long ago their sessions ended. When one of them closes (the viewer
// resets it, takes everything, or the closing rule gives it up) its permit
// is back at once.
TEST(AgentPermit, AnEndedSessionKeepsItsPermitUntilItsConnectionCloses) {
  enum class End { ViewerResets, ViewerTakesEverything, ClosingRule };
  struct Row {
    const char* what;
    End end;
  };
  const Row rows[] = {
      {"the viewer resets its connection", End::ViewerResets},
      {"the viewer takes everything", End::ViewerTakesEverything},
      {"the closing rule gives up the viewer", End::ClosingRule},
  };
  // An ended session's drain follows the closing rule in force when the
  // session ends: the last one ends under windows long enough to see the
  // fifth refused after the four host loops ended (two of them pass before
  // a viewer that takes nothing is cut), short beside the program's 30 s
  // that the other sessions keep.
  constexpr auto SHORT_LINGER = 4s;
  // Bytes past what a 4 KiB receive buffer lets in.
  constexpr int STUCK = 8192;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    AgentUnderTest agent;
    agent.opts.control = noisy_sessions();
    agent.start();
    const auto device = fresh_key();

    std::vector<StuckViewer> held;
    std::optional<ClosingFor> closing;
    for (int i = 0; i < 4; ++i) {
      held.push_back(agent.run(ask_for_control(agent.at(), request(agent.password()), device)));
      auto& v = held.back();
      ASSERT_TRUE(v.answer && v.answer->accepted) << v.error;
      // The first picture is on its way: more than the viewer's socket can
      // ever take waits at the agent, unacknowledged. The agent's socket
      // holds only what the link takes in a moment of it (the rest waits in
      // front of the socket), so what shows that the viewer's window is
      // shut is that the socket's bytes stay unacknowledged.
      auto unacknowledged = [&] {
        const auto fd = agent_end(agent.port, v.port);
        int queued = 0;
        return fd && ::ioctl(*fd, TIOCOUTQ, &queued) == 0 && queued > 0;
      };
      ASSERT_TRUE(eventually([&] {
        if (!unacknowledged()) return false;
        std::this_thread::sleep_for(300ms);
        return unacknowledged();
      }));
      if (i == 3 && row.end == End::ClosingRule) closing.emplace(SHORT_LINGER);
      ASSERT_TRUE(agent.run(end_side(v)));
    }
    // Every host loop has ended, which is when the permits went back before...
    ASSERT_TRUE(agent.log.wait([](auto& all) { return EventLog::count_in<Event::ControlEnded>(all) == 4; }, 20s));
    // The last loop's drain took its rule when the loop ended, before the
    // loop waited for its writer: the program's rule may come back.
    closing.reset();
    // ... while the agent still holds every connection.
    for (const auto& v : held) EXPECT_TRUE(agent_end(agent.port, v.port)) << "port " << v.port;

    const auto fifth = agent.call(request(agent.password()), device);
    ASSERT_TRUE(fifth.response) << fifth.error;
    EXPECT_FALSE(fifth.response->accepted);
    EXPECT_EQ(fifth.response->message, DEVICE_FULL);

    auto& ending = held.back();
    uint64_t taken = 0;
    switch (row.end) {
      case End::ViewerResets: ASSERT_TRUE(agent.run(reset(ending))); break;
      case End::ViewerTakesEverything: taken = agent.run(take_everything(ending)); break;
      case End::ClosingRule: break;
    }
    ASSERT_TRUE(eventually([&] { return !agent_end(agent.port, ending.port); }, 30s));
    if (row.end == End::ViewerTakesEverything) {
      EXPECT_GT(taken, uint64_t{8 * STUCK}) << "the agent held little that the viewer had not taken";
    }
    // The other three keep theirs.
    for (size_t i = 0; i + 1 < held.size(); ++i) EXPECT_TRUE(agent_end(agent.port, held[i].port));
    Call again;
    EXPECT_TRUE(eventually([&] {
      again = agent.call(request(agent.password()), device);
      return again.response && again.response->accepted;
    }, 5s)) << (again.response ? again.response->message : again.error);
    // ... and the device is at its four again.
    const auto beyond = agent.call(request(agent.password()), device);
    ASSERT_TRUE(beyond.response) << beyond.error;
    EXPECT_EQ(beyond.response->message, DEVICE_FULL);
  }
}

// What the agent's remote-control sessions do, in the order they start: one
// whose input cannot be set up is never started; one that ends at once
// leaves a burst for its viewer, more than a viewer that stopped reading
// lets in; a live one runs until its viewer leaves.
enum class Hosting { NotStarted, EndsLeavingBurst, Live };
constexpr size_t BURST = 200 * 1024;  // within the secure channel's pipe: the session never waits

vl_session::agent::ControlServices scripted_sessions(std::vector<Hosting> script) {
  vl_session::agent::ControlServices s;
  auto next_input = std::make_shared<std::atomic<size_t>>(0);
  auto next_host = std::make_shared<std::atomic<size_t>>(0);
  std::vector<Hosting> started;
  for (auto h : script)
    if (h != Hosting::NotStarted) started.push_back(h);
  s.input = [next_input, script]() -> vl_remote::input::InputResult {
    const size_t n = next_input->fetch_add(1);
    if (n < script.size() && script[n] == Hosting::NotStarted)
      return vl_core::fail(vl_core::AnyError("no input on this computer"));
    return std::unique_ptr<vl_remote::input::InputSink>(std::make_unique<NoInput>());
  };
  s.host = [next_host, started](vl_transport::BoxedReader r, vl_transport::BoxedWriter w,
                                vl_session::desktop::HostOpts, vl_remote::capture::CaptureFactory,
                                std::unique_ptr<vl_remote::input::InputSink>)
      -> asio::awaitable<vl_session::desktop::HostStatus> {
    const size_t n = next_host->fetch_add(1);
    if (n < started.size() && started[n] == Hosting::Live) {
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto [ec, got] = co_await r->read_some(buf);
        if (ec || got == 0) co_return vl_core::ok_unit;
      }
    }
    const std::vector<uint8_t> burst(BURST, 0x42);
    auto failed = co_await w->write_all(burst);
    (void)failed;
    co_return vl_core::ok_unit;
  };
  return s;
}

// What an admitted caller does once its session or job has ended: it stays
// connected and sends nothing while it reads what comes, or trickles bytes
// of a record it never finishes while it reads, or reads nothing at all.
enum class Stays { Silent, Trickling, ReadingNothing };
constexpr auto TRICKLE = 500ms;

// The tasks a test started for its callers, so that it can wait for them to
// end before the callers go.
struct Tasks {
  std::atomic<int> running{0};
};

asio::awaitable<void> drain(std::shared_ptr<StuckViewer> v, std::shared_ptr<Tasks> tasks) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto [ec, n] = co_await v->peer->conn.reader->read_some(buf);
    if (ec || n == 0) break;
  }
  tasks->running.fetch_sub(1);
}

asio::awaitable<void> trickle(std::shared_ptr<StuckViewer> v, std::shared_ptr<Tasks> tasks) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const uint8_t head[2] = {0xE8, 0x03};  // a record of 1000 bytes, never finished
  auto failed = co_await v->peer->conn.writer->write_all(head);
  for (int i = 0; i < 200 && !failed; ++i) {
    t.expires_after(TRICKLE);
    auto [waited] = co_await t.async_wait(vl_core::async::use_tuple);
    (void)waited;
    const uint8_t byte = 0x5A;
    failed = co_await v->peer->conn.writer->write_all(std::span(&byte, 1));
  }
  tasks->running.fetch_sub(1);
}

void stay(AgentUnderTest& agent, const std::shared_ptr<StuckViewer>& v, Stays how,
          const std::shared_ptr<Tasks>& tasks) {
  if (how == Stays::ReadingNothing) return;
  tasks->running.fetch_add(1);
  vl_core::async::spawn(agent.io.get_executor(), drain(v, tasks));
  if (how != Stays::Trickling) return;
  tasks->running.fetch_add(1);
  vl_core::async::spawn(agent.io.get_executor(), trickle(v, tasks));
}

size_t gave_up_jobs(const std::vector<Event>& all) {
  size_t n = 0;
  for (const auto& e : all)
    if (const auto* err = e.get_if<Event::Error>())
      n += err->text.find(vl_session::session::TIMED_OUT_TEXT) != std::string::npos;
  return n;
}

}  // namespace

// Five admitted callers, four of one device and one of another, whose
// sessions or jobs have ended (a session that ended leaving a burst for its
// viewer, one that never started, uploads that gave up waiting for the
// sender's first message) and who stay connected, whatever they do there,
// hold the agent's permits only until the agent has closed their
// connections: within about the closing limit a third device is let in, and
// the first has its share back. A session still running is not closed.
TEST(AgentPermit, CallersThatStayAfterTheirSessionsEndedGiveTheirPermitsBack) {
  struct Row {
    const char* what;
    Stays stays;
  };
  const Row rows[] = {
      {"the callers stay silent", Stays::Silent},
      {"the callers trickle a byte at a time", Stays::Trickling},
      {"the callers read nothing", Stays::ReadingNothing},
  };
  constexpr auto LINGER = 2s;
  const ClosingFor closing(LINGER);
  const Auth::Request upload =
      request("", Purpose::Transfer, TransferDirection::Upload, {TransferSummary{"upload.bin", 1000}});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    AgentUnderTest agent;
    agent.opts.timing.negotiation = 1s;
    agent.opts.control = scripted_sessions(
        {Hosting::EndsLeavingBurst, Hosting::NotStarted, Hosting::EndsLeavingBurst, Hosting::Live});
    agent.start();
    auto ask = [&](Auth::Request r) {
      r.password = agent.password();
      return r;
    };
    const auto first = fresh_key(), second = fresh_key(), third = fresh_key();
    struct Caller {
      vl_core::crypto::Key32 device;
      bool control;
    };
    const Caller five[] = {{first, true}, {first, true}, {first, false}, {first, false}, {second, true}};
    auto tasks = std::make_shared<Tasks>();
    std::vector<std::shared_ptr<StuckViewer>> callers;
    size_t sessions_ended = 0, jobs_ended = 0;
    for (const auto& c : five) {
      const auto req = c.control ? request(agent.password()) : ask(upload);
      auto v = std::make_shared<StuckViewer>(agent.run(ask_for_control(agent.at(), req, c.device)));
      ASSERT_TRUE(v->answer && v->answer->accepted) << v->error;
      callers.push_back(v);
      stay(agent, v, row.stays, tasks);
      // Each one's session or job has ended before the next caller asks.
      if (c.control) {
        ++sessions_ended;
        ASSERT_TRUE(agent.log.wait(
            [&](auto& all) { return EventLog::count_in<Event::ControlEnded>(all) == sessions_ended; }, 10s));
      } else {
        ++jobs_ended;
        ASSERT_TRUE(agent.log.wait([&](auto& all) { return gave_up_jobs(all) == jobs_ended; }, 10s));
      }
    }

    std::shared_ptr<StuckViewer> live;
    EXPECT_TRUE(eventually([&] {
      auto v = std::make_shared<StuckViewer>(agent.run(ask_for_control(agent.at(), request(agent.password()), third)));
      if (!v->answer || !v->answer->accepted) return false;
      live = v;
      return true;
    }, 20s)) << "a third device is still refused";
    // Every one of the five is closed by the agent, within about the limit too.
    for (size_t i = 0; i < callers.size(); ++i) {
      EXPECT_TRUE(eventually([&] { return !agent_end(agent.port, callers[i]->port); }, 2 * LINGER + 5s))
          << "caller " << i << " still connected";
    }
    Call again;
    EXPECT_TRUE(eventually([&] {
      again = agent.call(ask(upload), first);
      return again.response && again.response->accepted;
    }, 10s)) << "the first device is still at its share: " << (again.response ? again.response->message : again.error);

    if (live) {
      stay(agent, live, Stays::Silent, tasks);
      callers.push_back(live);
      std::this_thread::sleep_for(2 * LINGER + 1s);
      EXPECT_TRUE(agent_end(agent.port, live->port)) << "a live session was closed";
      EXPECT_EQ(agent.log.count<Event::ControlEnded>(), sessions_ended);
    }

    // The callers go before the agent, their tasks first.
    agent.run([](std::vector<std::shared_ptr<StuckViewer>> all) -> asio::awaitable<bool> {
      for (auto& v : all) v->peer->conn.writer->abort();
      co_return true;
    }(callers));
    EXPECT_TRUE(eventually([&] { return tasks->running.load() == 0; }, 10s));
  }
}
