// The permits of remote-control sessions whose host loop has ended while
// their connections still hold what the viewer has not taken, against a real
// agent on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <cstring>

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

// Remote control on that screen; the agent's n-th session (from 0) gives up
// on a viewer that takes nothing after `stalls[n]` where one is listed, else
// after the program's limit.
vl_session::agent::ControlServices noisy_sessions(std::vector<std::chrono::steady_clock::duration> stalls) {
  vl_session::agent::ControlServices s;
  s.input = []() -> vl_remote::input::InputResult {
    return std::unique_ptr<vl_remote::input::InputSink>(std::make_unique<NoInput>());
  };
  s.capture = []() -> vl_remote::capture::CapturerResult {
    return std::unique_ptr<vl_remote::capture::Capturer>(std::make_unique<NoiseCapturer>());
  };
  auto next = std::make_shared<std::atomic<size_t>>(0);
  s.host = [next, stalls](vl_transport::BoxedReader r, vl_transport::BoxedWriter w, vl_session::desktop::HostOpts o,
                          vl_remote::capture::CaptureFactory c, std::unique_ptr<vl_remote::input::InputSink> i)
      -> asio::awaitable<vl_session::desktop::HostStatus> {
    const size_t n = next->fetch_add(1);
    if (n < stalls.size()) o.stall = stalls[n];
    co_return co_await vl_session::desktop::host(std::move(r), std::move(w), std::move(o), std::move(c),
                                                 std::move(i));
  };
  return s;
}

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
  if (co_await vl_transport::read_exact(*v.records, len)) co_return v;
  std::vector<uint8_t> body(len[0] | len[1] << 8 | len[2] << 16 | uint32_t(len[3]) << 24);
  if (co_await vl_transport::read_exact(*v.records, body)) co_return v;
  auto msg = Auth::decode(std::span<const uint8_t>(body));
  if (msg && msg.value().is<Auth::Response>()) v.answer = *msg.value().get_if<Auth::Response>();
  co_return v;
}

// The viewer ends its side as a viewer does (the closing record, then the
// socket's sending direction), and goes on reading nothing.
asio::awaitable<bool> end_side(StuckViewer& v) {
  co_await put(*v.peer->conn.writer, v.peer->record({}));
  co_return !co_await v.peer->conn.writer->shutdown();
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
// resets it, takes everything, or is given up after the stall limit) its
// permit is back at once.
TEST(AgentPermit, AnEndedSessionKeepsItsPermitUntilItsConnectionCloses) {
  enum class End { ViewerResets, ViewerTakesEverything, StallLimit };
  struct Row {
    const char* what;
    End end;
  };
  const Row rows[] = {
      {"the viewer resets its connection", End::ViewerResets},
      {"the viewer takes everything", End::ViewerTakesEverything},
      {"the viewer is given up after the stall limit", End::StallLimit},
  };
  // Long enough to see the fifth refused after the four host loops ended,
  // short beside the program's 60 s that the other sessions keep.
  constexpr auto SHORT_STALL = 8s;
  // Bytes past what a 4 KiB receive buffer lets in.
  constexpr int STUCK = 8192;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    AgentUnderTest agent;
    std::vector<std::chrono::steady_clock::duration> stalls;
    if (row.end == End::StallLimit) stalls = {60s, 60s, 60s, SHORT_STALL};
    agent.opts.control = noisy_sessions(stalls);
    agent.start();
    const auto device = fresh_key();

    std::vector<StuckViewer> held;
    for (int i = 0; i < 4; ++i) {
      held.push_back(agent.run(ask_for_control(agent.at(), request(agent.password()), device)));
      auto& v = held.back();
      ASSERT_TRUE(v.answer && v.answer->accepted) << v.error;
      // The first picture is on its way: more than the viewer's socket can
      // ever take waits at the agent, unacknowledged.
      ASSERT_TRUE(eventually([&] {
        const auto fd = agent_end(agent.port, v.port);
        int queued = 0;
        return fd && ::ioctl(*fd, TIOCOUTQ, &queued) == 0 && queued > STUCK;
      }));
      ASSERT_TRUE(agent.run(end_side(v)));
    }
    // Every host loop has ended, which is when the permits went back before...
    ASSERT_TRUE(agent.log.wait([](auto& all) { return EventLog::count_in<Event::ControlEnded>(all) == 4; }, 20s));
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
      case End::StallLimit: break;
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

}  // namespace
