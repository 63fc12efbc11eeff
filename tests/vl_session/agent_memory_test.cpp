// What callers that have not been admitted cost the agent: memory grows with
// the bytes they actually sent, not with what they announce. Every live heap
// byte of this process is counted, callers' ends included, so the bounds
// below are per connection pair.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "agent_harness.h"
#include "support/heap_count.h"

namespace {

using namespace vl_test;
using namespace std::chrono_literals;

// Live heap bytes once they have stopped changing for a while: the agent's
// tasks have done what the callers' bytes asked of them.
int64_t settled_live() {
  int64_t last = heap::live();
  int still = 0;
  for (int i = 0; i < 200 && still < 6; ++i) {
    std::this_thread::sleep_for(50ms);
    const int64_t now = heap::live();
    still = std::llabs(now - last) < 4096 ? still + 1 : 0;
    last = now;
  }
  return last;
}

struct Caller {
  std::optional<vl_transport::Conn> tcp;
  std::optional<vl_transport::SecureConn> secure;
};

TEST(AgentMemory, UnadmittedCallersCostWhatTheySent) {
  AgentUnderTest agent;
  agent.opts.timing.handshake = 30s;
  agent.opts.timing.auth_read = 30s;
  agent.start();
  constexpr int N = 16;
  std::vector<Caller> callers(N);

  const int64_t base = settled_live();
  // Connected, nothing sent: no handshake or record buffers yet.
  for (auto& c : callers) {
    auto tcp = agent.run(vl_transport::tcp::connect(agent.at()));
    ASSERT_TRUE(tcp.ok());
    c.tcp = std::move(tcp).value();
  }
  const int64_t connected = settled_live();
  EXPECT_LT((connected - base) / N, 32 * 1024) << "per silent TCP connection";
  callers.clear();
  callers.resize(N);

  // Secured, nothing sent: the record tasks wait without buffers of their own.
  const int64_t before_secure = settled_live();
  for (auto& c : callers) {
    auto tcp = agent.run(vl_transport::tcp::connect(agent.at()));
    ASSERT_TRUE(tcp.ok());
    auto sec = agent.run(vl_transport::secure::connect(std::move(tcp).value(), fresh_key()));
    ASSERT_TRUE(sec.ok());
    c.secure = std::move(sec).value();
  }
  const int64_t secured = settled_live();
  const size_t errors_before = agent.log.count<vl_session::Event::Error>();  // the closed silent ones
  EXPECT_LT((secured - before_secure) / N, 64 * 1024) << "per secured, silent pair";

  // Each announces a body of 4 MiB and sends 100 bytes of it.
  for (auto& c : callers) {
    std::vector<uint8_t> start = {0, 0, 0x40, 0};
    start.resize(104, '{');
    agent.run([](vl_transport::ByteWriter& w, std::vector<uint8_t> bytes) -> asio::awaitable<bool> {
      auto failed = co_await w.write_all(bytes);
      co_return !failed;
    }(*c.secure->writer, std::move(start)));
  }
  const int64_t announced = settled_live();
  // Both ends' pipe rings (256 KiB each) and small record buffers; not the 4 MiB announced.
  EXPECT_LT((announced - secured) / N, 1024 * 1024) << "per caller that announced 4 MiB";
  EXPECT_EQ(agent.log.count<vl_session::Event::Error>(), errors_before);  // all still waiting for their bodies
  std::printf("live heap per connection: silent %lld B, secured %lld B, announced 4 MiB %lld B\n",
              static_cast<long long>((connected - base) / N), static_cast<long long>((secured - before_secure) / N),
              static_cast<long long>((announced - secured) / N));
}

// An accepted send keeps what its claims are compared with, not the password
// as typed: a code padded with 1.9 MiB of spaces passes, and 17 such sends
// cost the agent little once their connections are gone.
TEST(AgentMemory, AcceptedSendsKeepNoTypedPassword) {
  AgentUnderTest agent;
  agent.opts.timing.send_gap = 60s;  // every send stays live throughout
  agent.start();
  constexpr int SENDS = 17;
  const std::string padded = agent.password() + std::string(1900 * 1024, ' ');
  const int64_t base = settled_live();
  for (int i = 0; i < SENDS; ++i) {
    auto c = agent.call(request(padded, vl_proto::auth::Purpose::Transfer, vl_proto::auth::TransferDirection::Upload,
                                {{"a.txt", 1}, {"b.txt", 2}}));
    ASSERT_TRUE(c.response && c.response->accepted) << c.error;
  }
  // The callers have gone; their jobs end and the sends stay.
  ASSERT_TRUE(eventually([&] { return agent.log.count<vl_session::Event::Error>() >= SENDS; }));
  const int64_t after = settled_live();
  EXPECT_LT((after - base) / SENDS, 64 * 1024) << "per accepted send";
  std::printf("live heap per accepted send with a padded code: %lld B\n",
              static_cast<long long>((after - base) / SENDS));
}

}  // namespace
