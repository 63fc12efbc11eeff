// A real agent on a private X server with the platform's own capture, input
// and clipboard: callers that ask for remote control and leave at once, many
// at a time and round after round, then five sessions held together. Every
// session opens and closes its X connections on several threads at once; the
// agent (this process) must come through all of it and still serve.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent_harness.h"
#include "support/xvfb.h"
#include "vl_core/async/timeout.h"
#include "vl_session/stream/stream.h"

namespace {

using namespace vl_test;
using vl_session::Event;
namespace desktop = vl_session::desktop;
namespace stream = vl_session::stream;

constexpr int CALLERS = 50;
constexpr int ROUNDS = 4;

// Asks for remote control until admitted (the agent takes 5 at a time), then
// drops the connection at once. True when it was admitted.
asio::awaitable<bool> admitted_and_gone(asio::ip::tcp::endpoint at, std::string password) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int attempt = 0; attempt < 4000; ++attempt) {
    auto c = co_await call_raw(at, encoded(request(password)));
    if (!c.response) co_return false;
    if (c.response->accepted) co_return true;
    pause.expires_after(std::chrono::milliseconds(2 + attempt % 7));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return false;
}

// An admitted caller that stays: its first frame has arrived.
struct Held {
  std::optional<vl_transport::SecureConn> conn;
  bool framed = false;
};

asio::awaitable<Held> admitted_with_a_frame(asio::ip::tcp::endpoint at, std::string password) {
  Held h;
  auto c = co_await call_raw(at, encoded(request(password)));
  if (!c.response || !c.response->accepted || !c.conn) co_return h;
  h.conn = std::move(c.conn);
  for (int i = 0; i < 20 && !h.framed; ++i) {
    auto m = co_await vl_core::async::with_timeout(std::chrono::seconds(10), stream::read_msg(*h.conn->reader));
    if (!m.ok() || !m->ok() || !m->value()) break;
    h.framed = m->value()->kind == stream::KIND_FRAME;
  }
  co_return h;
}

class AgentOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    // The platform's own services, as the program runs them.
    agent.opts.control = vl_session::agent::ControlServices{};
    agent.opts.timing.handshake = std::chrono::seconds(30);
    agent.opts.timing.auth_read = std::chrono::seconds(30);
    agent.start();
    while (agent.threads.size() < 4) agent.threads.emplace_back([this] { agent.io.run(); });
  }

  // Every session that started has ended.
  bool all_ended(std::chrono::seconds limit = std::chrono::seconds(60)) {
    return agent.log.wait(
        [](const std::vector<Event>& all) {
          return EventLog::count_in<Event::ControlStarted>(all) == EventLog::count_in<Event::ControlEnded>(all);
        },
        limit);
  }

  bool still_running() {
    std::lock_guard lock(agent.mu_);
    return !agent.ended.has_value();
  }

  Xvfb x{320, 200};
  AgentUnderTest agent;
};

TEST_F(AgentOnX, CallersThatLeaveAtOnceRoundAfterRound) {
  size_t started_before = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    std::atomic<int> admitted{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < CALLERS; ++i)
      callers.emplace_back([&] {
        if (agent.run(admitted_and_gone(agent.at(), agent.password()), std::chrono::seconds(240))) ++admitted;
      });
    for (auto& t : callers) t.join();
    EXPECT_EQ(admitted.load(), CALLERS) << "round " << round;
    ASSERT_TRUE(all_ended()) << "round " << round;
    ASSERT_TRUE(still_running());
    const size_t started = agent.log.count<Event::ControlStarted>();
    EXPECT_EQ(started - started_before, size_t(CALLERS));
    started_before = started;
  }

  // Five sessions at once, each with its picture, then all gone together.
  std::vector<Held> held(vl_session::agent::MAX_SESSIONS);
  {
    std::vector<std::thread> callers;
    for (auto& h : held)
      callers.emplace_back([&] { h = agent.run(admitted_with_a_frame(agent.at(), agent.password()), std::chrono::seconds(60)); });
    for (auto& t : callers) t.join();
  }
  for (const auto& h : held) EXPECT_TRUE(h.framed);
  held.clear();
  ASSERT_TRUE(all_ended());

  // The agent still serves: one more session gets its picture.
  ASSERT_TRUE(still_running());
  auto last = agent.run(admitted_with_a_frame(agent.at(), agent.password()), std::chrono::seconds(60));
  EXPECT_TRUE(last.framed);
}

}  // namespace
