// The agent's start, its passwords over time, its one-at-a-time mode and
// its discovery responder, each against a real agent on 127.0.0.1.
#include <gtest/gtest.h>

#include "agent_harness.h"
#include "support/open_sockets.h"
#include "vl_session/discovery/discovery.h"

namespace {

using namespace vl_test;
using vl_session::Event;

// Where the agent's LAN responder listens: on a port the agent itself binds,
// 0 asked for, found among this process's sockets (the only UDP one with a
// port while nobody searches). A port learnt first and handed to the agent
// could be taken by another program before the agent binds it.
void answer_on_any_port(AgentUnderTest& agent) {
  agent.opts.discovery = true;
  agent.opts.discovery_listen = {asio::ip::address_v4::loopback(), 0};
}
uint16_t responder_port() {
  uint16_t port = 0;
  eventually([&] {
    for (const auto& s : open_sockets())
      if (s.datagram && s.local_port != 0) port = s.local_port;
    return port != 0;
  });
  return port;
}

TEST(AgentRun, ReadySettlesTheDeviceIdOnce) {
  AgentUnderTest agent;
  ASSERT_FALSE(agent.identity.id);
  agent.start();
  const uint32_t expected = agent.identity.public_key.proposed_id();
  EXPECT_EQ(agent.ready.device_id, expected);
  EXPECT_EQ(agent.ready.fingerprint, agent.identity.public_key.fingerprint());
  EXPECT_EQ(agent.ready.listen, "127.0.0.1:" + std::to_string(agent.port));
  EXPECT_EQ(agent.ready.folder, agent.opts.folder);
  ASSERT_TRUE(agent.ready.password);
  EXPECT_EQ(agent.ready.password->size(), 9u);
  EXPECT_EQ((*agent.ready.password)[4], '-');
  auto saved = vl_core::Identity::load_or_create(agent.tmp.path() / "identity.json");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value().id, expected);
  EXPECT_EQ(agent.log.kinds().at(0), 0u);  // Ready comes first

  // An identity that has its ID is not saved again.
  AgentUnderTest second;
  second.identity = saved.value();
  second.identity.id = 111222333;
  second.start();
  EXPECT_EQ(second.ready.device_id, 111222333u);
  EXPECT_FALSE(std::filesystem::exists(second.tmp.path() / "identity.json"));
}

TEST(AgentRun, PortInUseFailsBeforeAnyEvent) {
  AgentUnderTest first;
  first.start();
  AgentUnderTest second;
  second.opts.listen = first.at();
  second.start_threads();
  auto r = second.run(vl_session::agent::run(second.identity, second.tmp.path() / "identity.json", second.opts,
                                             second.log.sink()));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(second.log.snapshot().empty());
}

TEST(AgentRun, CodeRotatesAndTheNewCodeWorks) {
  AgentUnderTest agent;
  agent.opts.timing.rotation = 300ms;
  agent.start();
  const std::string old = agent.password();
  for (int i = 0; i < 5; ++i) (void)agent.call(request("9999-9999"));  // lock the old code
  auto rotated = agent.log.wait_for<Event::PasswordRotated>();
  ASSERT_TRUE(rotated);
  EXPECT_NE(rotated->password, old);
  auto with_old = agent.call(request(old));
  ASSERT_TRUE(with_old.response);
  // The newest code may have moved on again; ask with the latest one shown.
  std::string latest;
  agent.log.wait([&](auto& all) {
    for (auto& e : all)
      if (auto* p = e.template get_if<Event::PasswordRotated>()) latest = p->password;
    return true;
  });
  auto with_new = agent.call(request(latest, Purpose::Transfer, TransferDirection::Upload));
  ASSERT_TRUE(with_new.response);
  if (!with_new.response->accepted) {  // rotated in between: the one after must work
    auto next = agent.log.wait_for<Event::PasswordRotated>(agent.log.count<Event::PasswordRotated>() - 1);
    with_new = agent.call(request(next->password, Purpose::Transfer, TransferDirection::Upload));
  }
  EXPECT_TRUE(with_new.response->accepted);
  EXPECT_FALSE(with_old.response->accepted);
}

TEST(AgentRun, UnattendedPasswordCountsAndLocks) {
  AgentUnderTest agent;
  agent.opts.unattended = vl_core::UnattendedPassword{argon2_hash("open sesame")};
  agent.opts.timing.rotation = 100ms;
  agent.opts.timing.unattended_lock = 400ms;
  agent.start();
  EXPECT_FALSE(agent.ready.password);
  for (int i = 0; i < 5; ++i) {
    auto c = agent.call(request("wrong"));
    ASSERT_TRUE(c.response);
    EXPECT_FALSE(c.response->accepted);
  }
  // Locked: the right password is refused until the lock has passed.
  auto locked = agent.call(request("open sesame", Purpose::Transfer, TransferDirection::Upload));
  ASSERT_TRUE(locked.response);
  EXPECT_FALSE(locked.response->accepted);
  std::this_thread::sleep_for(450ms);
  auto after = agent.call(request("open sesame", Purpose::Transfer, TransferDirection::Upload));
  ASSERT_TRUE(after.response);
  EXPECT_TRUE(after.response->accepted);
  EXPECT_EQ(agent.log.count<Event::PasswordRotated>(), 0u);  // no code, no rotation
}

TEST(AgentRun, CredentialVerdicts) {
  using vl_core::Verdict;
  vl_session::agent::Credential c;
  c.unattended = vl_core::UnattendedPassword{argon2_hash("pw")};
  c.lock_for = 1h;
  for (uint32_t left : {4u, 3u, 2u, 1u}) EXPECT_EQ(c.verify("x"), Verdict::wrong(left));
  EXPECT_EQ(c.verify("x"), Verdict{Verdict::Locked});
  EXPECT_EQ(c.failures, 0u);
  EXPECT_EQ(c.verify("pw"), Verdict{Verdict::Locked});
  c.locked_until = std::chrono::steady_clock::now() - 1s;  // the lock has passed
  EXPECT_EQ(c.verify("pw"), Verdict{Verdict::Ok});
  EXPECT_FALSE(c.locked_until);

  vl_session::agent::Credential none;
  EXPECT_EQ(none.verify(""), Verdict::wrong(0));
  vl_session::agent::Credential expired;
  expired.one_time_code.emplace("12345678", std::chrono::steady_clock::now() - 301s);
  EXPECT_EQ(expired.verify("1234-5678"), Verdict{Verdict::Expired});
}

TEST(AgentRun, ServeLimitStopsAfterAcceptedSessions) {
  AgentUnderTest agent;
  agent.opts.serve_limit = 2;
  agent.start();
  for (int i = 0; i < 2; ++i) {
    auto c = agent.call(request("0000-0000"));
    ASSERT_TRUE(c.response);
    EXPECT_FALSE(c.response->accepted);
  }
  for (int i = 0; i < 2; ++i) {
    auto c = agent.run([&]() -> asio::awaitable<Call> {
      auto out = co_await call_raw(agent.at(), encoded(request(agent.password())));
      out.conn.reset();  // the viewer leaves: the host session ends
      co_return out;
    }());
    ASSERT_TRUE(c.response);
    EXPECT_TRUE(c.response->accepted);
  }
  auto note = agent.log.wait_for<Event::Note>();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->text, "served 2 session(s); stopping");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(agent.mu_);
    return agent.ended.has_value();
  }));
  std::lock_guard lock(agent.mu_);
  EXPECT_TRUE(agent.ended->ok());
}

TEST(AgentRun, DiscoveryAnswersOnLoopbackOrIsReportedUnavailable) {
  AgentUnderTest agent;
  answer_on_any_port(agent);
  agent.start();
  const uint16_t udp_port = responder_port();
  ASSERT_NE(udp_port, 0) << "the agent's responder did not start";
  const asio::ip::udp::endpoint to(asio::ip::address_v4::loopback(), udp_port);
  auto found = agent.run(vl_session::discovery::find(agent.ready.device_id, 2s, {to}));
  ASSERT_TRUE(found.ok()) << found.error().full_text();
  EXPECT_EQ(found.value().name, "Test Desk");
  EXPECT_EQ(found.value().addr, agent.at());
  EXPECT_EQ(found.value().key, agent.identity.public_key);
  auto other = agent.run(vl_session::discovery::find(agent.ready.device_id + 1, 500ms, {to}));
  EXPECT_FALSE(other.ok());

  // A second agent cannot have the port: it says so and runs on.
  AgentUnderTest second;
  second.opts.discovery = true;
  second.opts.discovery_listen = to;
  second.start();
  auto why = second.log.wait_for<Event::DiscoveryUnavailable>();
  ASSERT_TRUE(why);
  const std::string tail = ". Another agent may already be running on this machine; others must connect with "
                           "--addr <this-machine-ip>:" +
                           std::to_string(second.port);
  ASSERT_GT(why->reason.size(), tail.size());
  EXPECT_EQ(why->reason.substr(why->reason.size() - tail.size()), tail);
  EXPECT_EQ(second.log.kinds().at(0), 0u);
}

// A program the desktop starts (a file manager) must not keep the agent's
// port, its discovery socket or a session's connection, on either end.
TEST(AgentRun, EverySocketIsClosedOnExec) {
  for (const std::optional<uint32_t> serve_limit : {std::optional<uint32_t>{}, std::optional<uint32_t>{1}}) {
    SCOPED_TRACE(serve_limit ? "serving in turn" : "serving on worker tasks");
    AgentUnderTest agent;
    agent.opts.serve_limit = serve_limit;
    answer_on_any_port(agent);
    agent.start();
    const uint16_t udp_port = responder_port();
    ASSERT_NE(udp_port, 0) << "the agent's responder did not start";
    auto conn = agent.run([](asio::ip::tcp::endpoint to) -> asio::awaitable<std::optional<vl_transport::SecureConn>> {
      auto tcp = co_await vl_transport::tcp::connect(to);
      if (!tcp) co_return std::nullopt;
      // Once secured, the agent has taken the connection and holds it while it waits for the request.
      auto sec = co_await vl_transport::secure::connect(std::move(tcp).value(), fresh_key());
      if (!sec) co_return std::nullopt;
      co_return std::move(sec).value();
    }(agent.at()));
    ASSERT_TRUE(conn);
    size_t seen = 0;
    for (const auto& s : open_sockets()) {
      const bool ours = s.local_port == agent.port || s.peer_port == agent.port || s.local_port == udp_port;
      if (!ours) continue;
      ++seen;
      EXPECT_FALSE(s.inheritable) << "socket " << s.fd << " at port " << s.local_port << " to port " << s.peer_port;
    }
    // The listener, the two ends of the connection and the responder.
    EXPECT_EQ(seen, 4u);
  }
}

}  // namespace

namespace {

TEST(AgentRun, RelayLoopStartsOnlyWithARelayText) {
  struct Row {
    std::optional<std::string> relay;
    bool starts;
  };
  const Row rows[] = {{std::nullopt, false}, {"   ", false}, {" relay.example:7850 ", true}};
  for (const auto& row : rows) {
    AgentUnderTest agent;
    agent.opts.relay = row.relay;
    std::mutex mu;
    std::optional<std::pair<std::string, uint32_t>> got;
    agent.opts.relay_loop = [&](std::string server, uint32_t id,
                                vl_session::agent::Sessions) -> asio::awaitable<void> {
      std::lock_guard lock(mu);
      got.emplace(server, id);
      co_return;
    };
    agent.start();
    // The loop is started before the first connection is accepted.
    (void)agent.call(request("0000-0000"));
    if (row.starts) {
      EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return got.has_value();
      }));
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(got.has_value(), row.starts);
    if (got) {
      EXPECT_EQ(got->first, *row.relay);  // untrimmed
      EXPECT_EQ(got->second, agent.ready.device_id);
    }
  }
}

}  // namespace
