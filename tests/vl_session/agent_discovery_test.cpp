// LAN discovery on 127.0.0.1 only: the responder and the search talk through
// ports the system chooses, never through the broadcast address.
#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "vl_core/hex.h"
#include "vl_session/discovery/discovery.h"
#include "test_run.h"

namespace d = vl_session::discovery;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

std::string key_hex(uint8_t fill) { return std::string(64, "0123456789abcdef"[fill & 15]); }

// `json` followed by spaces, then one stray byte as the datagram's last, `size` in all.
std::string padded(std::string json, size_t size) {
  json.resize(size - 1, ' ');
  return json + "x";
}

TEST(AgentDiscovery, BeaconWrittenFormIsExact) {
  EXPECT_EQ(d::encode(d::Query{"vlx-discovery-v1", 987654321}),
            R"({"t":"query","magic":"vlx-discovery-v1","device_id":987654321})");
  EXPECT_EQ(d::encode(d::Query{"vlx-discovery-v1", 987654321}).size(), 62u);
  EXPECT_EQ(d::encode(d::Announce{"vlx-discovery-v1", 123456789, key_hex(10), 7847, "Desk \"A\""}),
            R"({"t":"announce","magic":"vlx-discovery-v1","device_id":123456789,"device_key":")" + key_hex(10) +
                R"(","port":7847,"name":"Desk \"A\""})");
}

TEST(AgentDiscovery, BeaconReading) {
  struct Row {
    const char* text;
    bool ok;
  };
  const Row rows[] = {
      {R"({"magic":"m","device_id":5,"t":"query"})", true},                  // tag anywhere
      {R"( {"t":"query","x":[1,2],"magic":"m","device_id":5} )", true},     // extra keys, whitespace
      {R"(["query","m",5])", true},                                          // array form
      {R"(["announce","m",5,"k",7847,"n"])", true},
      {R"({"t":"announce","magic":"m","device_id":5,"device_key":"k","name":"n"})", false},  // no port
      {R"({"t":"announce","magic":"m","device_id":5,"device_key":"k","port":65536,"name":"n"})", false},
      {R"({"t":"query","magic":"m","device_id":-1})", false},
      {R"({"t":"query","magic":"m","device_id":4294967296})", false},
      {R"({"t":"query","magic":"m","device_id":5,"device_id":6})", false},
      {R"({"t":"query","magic":"m","device_id":5}x)", false},
      {R"({"t":"ping","magic":"m","device_id":5})", false},
      {R"({"magic":"m","device_id":5})", false},
  };
  for (const auto& r : rows) EXPECT_EQ(d::decode(r.text).ok(), r.ok) << r.text;
  auto a = d::decode(R"(["announce","m",5,"k",7847,"n"])");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(std::get<d::Announce>(a.value()).port, 7847);
}

// One responder on 127.0.0.1 with a system-chosen port.
struct Responder {
  asio::io_context io;
  udp::endpoint at;
  uint32_t id = 123456789;
  std::string key = key_hex(10);
  vl_core::DeviceKey device_key = vl_core::DeviceKey::parse_hex(key).value();

  Responder() {
    auto s = d::bind_responder(io.get_executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(s.ok());
    at = s.value().local_endpoint();
    asio::co_spawn(io, d::serve(std::move(s).value(), id, device_key, 7847, "Desk"), asio::detached);
  }

  template <typename T>
  T run(asio::awaitable<T> a) {
    return vl_test::run_on(io, std::move(a));
  }

  // Sends raw bytes to the responder; returns the answer if one came within 300 ms.
  std::optional<std::string> ask(std::string datagram) {
    return run([&]() -> asio::awaitable<std::optional<std::string>> {
      using namespace asio::experimental::awaitable_operators;
      udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
      co_await s.async_send_to(asio::buffer(datagram), at, asio::use_awaitable);
      std::array<char, 1024> buf{};
      asio::steady_timer t(io, 300ms);
      udp::endpoint from;
      auto r = co_await (s.async_receive_from(asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable)) ||
                         t.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
      if (r.index() != 0) co_return std::nullopt;
      co_return std::string(buf.data(), std::get<1>(std::get<0>(r)));
    }());
  }
};

TEST(AgentDiscovery, ResponderAnswersOnlyExactQueries) {
  Responder r;
  auto answer = r.ask(d::encode(d::Query{"vlx-discovery-v1", r.id}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, d::encode(d::Announce{"vlx-discovery-v1", r.id, r.key, 7847, "Desk"}));

  const std::string ignored[] = {
      d::encode(d::Query{"vlx-discovery-v1", r.id + 1}),  // another agent's ID
      d::encode(d::Query{"vlx-discovery-v2", r.id}),      // one character off
      d::encode(d::Query{"VLX-DISCOVERY-V1", r.id}),      // letter case
      d::encode(d::Query{"vlx-discovery-v1 ", r.id}),     // length
      d::encode(d::Announce{"vlx-discovery-v1", r.id, r.key, 1, "x"}),
      "garbage",
      std::string(2000, 'x'),  // longer than the receive buffer
      // A right query whose datagram runs past the 1024-byte buffer: what fits
      // would read well, but such a datagram is not processed at all.
      padded(d::encode(d::Query{"vlx-discovery-v1", r.id}), 1025),
      padded(d::encode(d::Query{"vlx-discovery-v1", r.id}), 1400),
  };
  for (const auto& q : ignored) EXPECT_FALSE(r.ask(q)) << q.substr(0, 80);
  // Still answering after all that.
  EXPECT_TRUE(r.ask(d::encode(d::Query{"vlx-discovery-v1", r.id})));
}

TEST(AgentDiscovery, SearchFindsAgentOnLoopback) {
  Responder r;
  auto found = r.run(d::find(r.id, 2s, {r.at}));
  ASSERT_TRUE(found.ok()) << found.error().full_text();
  EXPECT_EQ(found.value().name, "Desk");
  EXPECT_EQ(found.value().addr, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 7847));
  EXPECT_EQ(found.value().key, r.device_key);
}

// A fake agent that answers every query with a scripted list of datagrams
// (bad ones first); the search must skip the bad ones.
TEST(AgentDiscovery, SearchIgnoresBadAnnouncements) {
  asio::io_context io;
  udp::socket fake(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto at = fake.local_endpoint();
  const uint32_t id = 555444333;
  std::vector<std::string> script = {
      d::encode(d::Announce{"vlx-discovery-v1", id + 1, key_hex(1), 9, "other"}),
      d::encode(d::Announce{"vlx-discovery-V1", id, key_hex(1), 9, "case"}),
      d::encode(d::Announce{"vlx-discovery-v1", id, key_hex(1).substr(1), 9, "63 hex"}),
      d::encode(d::Query{"vlx-discovery-v1", id}),
      padded(d::encode(d::Announce{"vlx-discovery-v1", id, key_hex(3), 9, "too long"}), 1025),
      R"({"t":"announce","magic":"vlx-discovery-v1","device_id":555444333,"device_key":"x","name":"no port"})",
      d::encode(d::Announce{"vlx-discovery-v1", id, key_hex(2), 4242, "right"}),
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::array<char, 2048> buf{};
        size_t next = 0;
        while (next < script.size()) {
          udp::endpoint from;
          auto [ec, n] = co_await fake.async_receive_from(asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          co_await fake.async_send_to(asio::buffer(script[next++]), from, asio::experimental::as_tuple(asio::use_awaitable));
        }
      },
      asio::detached);
  auto out = vl_test::run_on(io, d::find(id, 3s, {at}));
  ASSERT_TRUE(out.ok()) << out.error().full_text();
  EXPECT_EQ(out.value().name, "right");
  EXPECT_EQ(out.value().addr.port(), 4242);
}

TEST(AgentDiscovery, SearchWithoutAnswerFailsAtTheWindow) {
  asio::io_context io;
  udp::socket silent(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto start = std::chrono::steady_clock::now();
  auto out = vl_test::run_on(io, d::find(100200300, 500ms, {silent.local_endpoint()}));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().full_text(),
            "no device with ID 100 200 300 answered on this network — check the ID, or that the agent is running "
            "and not blocked by the firewall");
  // Not before the window; after it, only as late as a busy machine makes it.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 15s);
  // At least two cycles: the query was sent again after the 400 ms wait.
  silent.non_blocking(true);
  std::array<char, 1024> buf{};
  int got = 0;
  std::error_code ec;
  while (silent.receive(asio::buffer(buf), 0, ec) > 0) ++got;
  EXPECT_GE(got, 2);
}

}  // namespace
