#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <chrono>

#include "support/held_port.h"
#include "support/open_sockets.h"
#include "support/relay_fixture.h"
#include "support/runtime.h"
#include "vl_relay/client.h"
#include "vl_relay/relay_io.h"

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using vl_relay::RelayMsg;
namespace client = vl_relay::client;

namespace {

// A pair of connected sockets on 127.0.0.1.
struct SocketPair {
  tcp::socket a, b;
  explicit SocketPair(asio::io_context& io) : a(io), b(io) {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    a.connect(acc.local_endpoint());
    acc.accept(b);
  }
};

template <typename T>
std::string err(const vl_core::Result<T, vl_core::AnyError>& r) {
  return r.ok() ? "<ok>" : r.error().full_text();
}

client::Timing fast() {
  client::Timing t;
  t.connect_timeout = 2s;
  t.register_timeout = 300ms;
  t.ready_timeout = 300ms;
  // Between three and four intervals, like 80 s against 25 s, with room
  // either side for a busy machine.
  t.keepalive_interval = 200ms;
  t.silence_limit = 700ms;
  return t;
}

}  // namespace

TEST(RelayIo, LengthLimitAndEarlyEof) {
  vl_test::Runtime rt;
  struct Case {
    std::string bytes;  // what the peer sends, then it closes
    std::string expect;
  };
  const std::string body4096 = R"({"t":"error","message":")" + std::string(4096 - 26, 'm') + R"("})";
  auto framed = [](const std::string& body) {
    uint32_t n = static_cast<uint32_t>(body.size());
    return std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)} + body;
  };
  const Case cases[] = {
      {framed(body4096), "<ok>"},
      {std::string("\x01\x10\0\0", 4) + "{", "relay message of 4097 bytes is too large"},
      {std::string("\x05\0", 2), "early eof"},
      {framed(R"({"t":"ping"})").substr(0, 8), "early eof"},
      {"", "early eof"},
      {framed(""), "malformed frame: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SocketPair p(rt.io());
    asio::write(p.a, asio::buffer(c.bytes));
    p.a.shutdown(tcp::socket::shutdown_send);
    auto r = rt.run(vl_relay::read_msg(p.b));
    EXPECT_EQ(err(r), c.expect);
  }
}

TEST(RelayClient, AddressForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"relay.example", "relay.example:7850"}, {"relay.example:9000", "relay.example:9000"},
      {"relay.example:+9000", "relay.example:+9000"}, {"relay.example:70000", "relay.example:70000:7850"},
      {"relay.example:", "relay.example::7850"}, {"::1", "::1"}, {"[::1]", "[::1]:7850"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(client::with_default_port(in), out) << in;
}

TEST(RelayClient, OpenFailures) {
  vl_test::Runtime rt;
  EXPECT_EQ(err(rt.run(client::open("   "))), "no relay server is configured");
  const vl_test::HeldPort nobody;  // bound, never listening
  const std::string addr = nobody.address();
  EXPECT_EQ(err(rt.run(client::open("  " + addr + " "))),
            "cannot reach the server " + addr + ": Connection refused");
}

TEST(RelayClient, ConnectReplies) {
  vl_test::Runtime rt;
  vl_test::RelayFixture relay;
  // Nobody registered: the server's own message, nothing added.
  EXPECT_EQ(err(rt.run(client::connect(relay.address(), 123456789, fast()))), "device 123456789 is not online");
  relay.set_connect_reply(RelayMsg{RelayMsg::Registered{}});
  EXPECT_EQ(err(rt.run(client::connect(relay.address(), 123456789, fast()))),
            "unexpected reply from the server: Registered");
  relay.set_connect_reply(std::nullopt);
  relay.silent = true;
  EXPECT_EQ(err(rt.run(client::connect(relay.address(), 123456789, fast()))), "the server did not answer");
  EXPECT_EQ(err(rt.run(client::Registration::open(relay.address(), 123456789, fast()))),
            "the server did not confirm registration");
}

TEST(RelayClient, OfferAcceptAndPassThrough) {
  vl_test::Runtime rt;
  vl_test::RelayFixture relay;
  const auto t = fast();
  auto result = rt.run([&]() -> asio::awaitable<std::string> {
    auto reg = co_await client::Registration::open(relay.address(), 555555555, t);
    if (!reg) co_return "register: " + reg.error().full_text();
    auto dial = co_await client::connect(relay.address(), 555555555, t);
    if (!dial) co_return "connect: " + dial.error().full_text();
    // The dialler's first bytes may travel before the agent accepts.
    const std::string hello = "hello";
    co_await asio::async_write(*dial, asio::buffer(hello), asio::use_awaitable);
    auto token = co_await reg->next_incoming();
    if (!token) co_return "incoming: " + token.error().full_text();
    auto answer = co_await client::accept(relay.address(), *token, t);
    if (!answer) co_return "accept: " + answer.error().full_text();
    char buf[5];
    co_await asio::async_read(*answer, asio::buffer(buf), asio::use_awaitable);
    const std::string world = "world";
    co_await asio::async_write(*answer, asio::buffer(world), asio::use_awaitable);
    char back[5];
    co_await asio::async_read(*dial, asio::buffer(back), asio::use_awaitable);
    co_return std::string(buf, 5) + " " + std::string(back, 5);
  }());
  EXPECT_EQ(result, "hello world");
}

// The agent's registration and a caller's connection to the server stay with
// this process: a program it starts does not inherit them.
TEST(RelayClient, ConnectionsAreClosedOnExec) {
  vl_test::Runtime rt;
  vl_test::RelayFixture relay;
  const auto t = fast();
  auto result = rt.run([&]() -> asio::awaitable<std::string> {
    auto reg = co_await client::Registration::open(relay.address(), 565656565, t);
    if (!reg) co_return "register: " + reg.error().full_text();
    auto dial = co_await client::connect(relay.address(), 565656565, t);
    if (!dial) co_return "connect: " + dial.error().full_text();
    std::string found;
    for (const auto& s : vl_test::open_sockets()) {
      // The server's own ends sit at its port; the clients' ends go to it.
      if (s.peer_port != relay.port()) continue;
      found += s.inheritable ? "inherited " : "kept ";
    }
    co_return found;
  }());
  EXPECT_EQ(result, "kept kept ");
}

TEST(RelayClient, KeepAliveAndSilence) {
  vl_test::Runtime rt;
  vl_test::RelayFixture relay;
  const auto t = fast();
  // Pongs keep the registration alive well past the silence limit.
  auto alive = rt.run([&]() -> asio::awaitable<std::string> {
    auto reg = co_await client::Registration::open(relay.address(), 111111111, t);
    if (!reg) co_return reg.error().full_text();
    asio::steady_timer timer(co_await asio::this_coro::executor, 2 * t.silence_limit);
    auto r = co_await (reg->next_incoming() || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 1 ? "alive" : err(std::get<0>(r));
  }());
  EXPECT_EQ(alive, "alive");
  EXPECT_GE(relay.pings.load(), 5);

  // Without answers: pings at 1, 2 and 3 intervals, failure at the tick after the limit.
  relay.answer_pings = false;
  relay.pings = 0;
  const auto start = std::chrono::steady_clock::now();
  auto silent = rt.run([&]() -> asio::awaitable<std::string> {
    auto reg = co_await client::Registration::open(relay.address(), 222222222, t);
    if (!reg) co_return reg.error().full_text();
    co_return err(co_await reg->next_incoming());
  }());
  EXPECT_EQ(silent, "the server stopped responding");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4 * t.keepalive_interval);
  // The first registration's keep-alive may land one last ping after the
  // count was reset, on a busy machine.
  EXPECT_GE(relay.pings.load(), 3);
  EXPECT_LE(relay.pings.load(), 4);
}

TEST(RelayClient, ServerClosingEndsRegistration) {
  vl_test::Runtime rt;
  vl_test::RelayFixture relay;
  auto r = rt.run([&]() -> asio::awaitable<std::string> {
    auto reg = co_await client::Registration::open(relay.address(), 333333333, fast());
    if (!reg) co_return reg.error().full_text();
    relay.stop();
    co_return err(co_await reg->next_incoming());
  }());
  EXPECT_EQ(r, "the server closed the connection");
}
