#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "event_log.h"
#include "support/relay_fixture.h"
#include "support/runtime.h"
#include "vl_core/async/task.h"
#include "vl_session/agent/relay_loop.h"

using namespace std::chrono_literals;
using vl_session::Event;

namespace {

// The pauses the loop asked for; each lasts a millisecond only.
struct PauseLog {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::duration> asked;

  vl_session::agent::RelayLoopTiming timing() {
    vl_session::agent::RelayLoopTiming t;
    t.client.connect_timeout = 2s;
    t.client.register_timeout = 2s;
    t.sleep = [this](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mu);
        asked.push_back(d);
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
      co_await timer.async_wait(asio::use_awaitable);
    };
    return t;
  }
  std::vector<std::chrono::steady_clock::duration> snapshot() {
    std::lock_guard lock(mu);
    return asked;
  }
};

// A relay loop for device 123456789 on a run time of its own.
struct LoopUnderTest {
  vl_test::EventLog log;
  PauseLog pauses;
  vl_test::Runtime rt;  // last, so it stops before the loop's log and pauses go

  explicit LoopUnderTest(const std::string& server,
                         std::chrono::steady_clock::duration handshake = std::chrono::seconds(15)) {
    vl_session::agent::Sessions sessions;
    sessions.sink = log.sink();
    sessions.timing.handshake = handshake;
    vl_core::async::spawn(rt.io().get_executor(),
                          vl_session::agent::relay_loop(server, 123456789, sessions, pauses.timing()));
  }
};

bool unreachable_count(const std::vector<Event>& all, size_t n) {
  size_t seen = 0;
  for (const auto& e : all)
    if (auto* s = e.get_if<Event::RelayStatus>(); s && !s->reachable) ++seen;
  return seen >= n;
}

}  // namespace

TEST(RelayLoop, BacksOffWhileUnreachableAndRegistersWhenTheServerReturns) {
  vl_test::RelayFixture relay;
  const std::string server = relay.address();
  relay.stop();

  LoopUnderTest loop(server);
  auto& log = loop.log;
  auto& pauses = loop.pauses;

  ASSERT_TRUE(log.wait([](const std::vector<Event>& all) { return unreachable_count(all, 7); }));
  const auto first = log.wait_for<Event::RelayStatus>(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->server, server);
  EXPECT_EQ(first->error, "cannot reach the server " + server + ": Connection refused");
  auto asked = pauses.snapshot();
  ASSERT_GE(asked.size(), 6u);
  const std::vector<std::chrono::steady_clock::duration> expected = {2s, 4s, 8s, 16s, 30s, 30s};
  EXPECT_EQ(std::vector(asked.begin(), asked.begin() + 6), expected);

  // The server comes back: the loop registers and says so.
  relay.start();
  ASSERT_TRUE(log.wait([](const std::vector<Event>& all) {
    for (const auto& e : all)
      if (auto* s = e.get_if<Event::RelayStatus>(); s && s->reachable) return true;
    return false;
  }));
  EXPECT_EQ(relay.registrations.load(), 1);

  // It goes away again: the loss is reported and the pause starts over at 2 s.
  // While registered the loop does not pause, so the next pause asked for is
  // the one after the loss.
  const size_t before = log.count<Event::RelayStatus>();
  const size_t pauses_before = pauses.snapshot().size();
  relay.stop();
  ASSERT_TRUE(log.wait([&](const std::vector<Event>& all) {
    size_t n = 0;
    for (const auto& e : all) n += e.is<Event::RelayStatus>();
    return n > before;
  }));
  const auto lost = log.wait_for<Event::RelayStatus>(before);
  ASSERT_TRUE(lost);
  EXPECT_FALSE(lost->reachable);
  EXPECT_EQ(lost->error, "the server closed the connection");
  ASSERT_TRUE(log.wait([&](const std::vector<Event>&) { return pauses.snapshot().size() > pauses_before; }));
  EXPECT_EQ(pauses.snapshot()[pauses_before], 2s);
}

TEST(RelayLoop, OfferThatCannotBeAnsweredLeavesTheRegistration) {
  vl_test::RelayFixture relay;
  LoopUnderTest loop(relay.address());
  auto& log = loop.log;
  ASSERT_TRUE(log.wait_for<Event::RelayStatus>());

  relay.close_listener();  // the answer's new connection is refused
  relay.offer(123456789, "tok-x");
  auto failed = log.wait_for<Event::Error>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text, "could not answer through the relay: cannot reach the server " + relay.address() +
                              ": Connection refused");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.count<Event::RelayStatus>(), 1u);  // still registered
}

// A flood of offers: only a bounded number are answered at once (each holds
// its connection until its session ends), the rest are dropped with one note
// and no event each; once the answered ones end, new offers are answered again.
TEST(RelayLoop, OffersAnsweredAtOnceAreBounded) {
  vl_test::RelayFixture relay;
  // Nobody speaks on the answered connections: each ends at the handshake limit.
  LoopUnderTest loop(relay.address(), 3s);
  auto& log = loop.log;
  ASSERT_TRUE(log.wait_for<Event::RelayStatus>());

  const int flood = 3 * static_cast<int>(vl_session::agent::MAX_RELAY_OFFERS);
  for (int i = 0; i < flood; ++i) relay.offer(123456789, "tok-flood-" + std::to_string(i));
  // Every offer has been read once the note is out and the answers stop coming.
  ASSERT_TRUE(log.wait_for<Event::Note>());
  int seen = -1;
  while (relay.accepts.load() != seen) {
    seen = relay.accepts.load();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(relay.accepts.load(), static_cast<int>(vl_session::agent::MAX_RELAY_OFFERS));
  EXPECT_EQ(log.count<Event::Note>(), 1u);
  EXPECT_EQ(log.wait_for<Event::Note>()->text, "relay offers beyond 20 at once are dropped until earlier ones end");
  EXPECT_EQ(log.count<Event::RelayStatus>(), 1u);  // still registered

  // The answered connections time out in the handshake and give their places back.
  ASSERT_TRUE(log.wait([](const std::vector<Event>& all) {
    size_t n = 0;
    for (const auto& e : all) n += e.is<Event::Error>();
    return n >= vl_session::agent::MAX_RELAY_OFFERS;
  }));
  relay.offer(123456789, "tok-later");
  ASSERT_TRUE(log.wait([&](const std::vector<Event>&) {
    return relay.accepts.load() == static_cast<int>(vl_session::agent::MAX_RELAY_OFFERS) + 1;
  }));
  for (const auto& e : log.snapshot())
    if (auto* err = e.get_if<Event::Error>()) {
      EXPECT_NE(err->text.find("timed out"), std::string::npos) << err->text;
    }
}
