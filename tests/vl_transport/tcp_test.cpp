// TCP connections over 127.0.0.1: routes, refused dials and half-close.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <thread>

#include "support/held_port.h"
#include "support/netns.h"
#include "support/open_sockets.h"
#include "support/run_async.h"
#include "support/secure_pair.h"
#include "vl_core/async/oneshot.h"
#include "vl_core/async/runtime.h"
#include "vl_core/async/task.h"
#include "vl_core/async/timeout.h"
#include "vl_transport/tcp.h"

using asio::awaitable;
using asio::any_io_executor;
using asio::ip::tcp;
using vl_transport::Conn;
using vl_transport::Route;

namespace {

TEST(PeerIsLocal, ClassifiesAddresses) {
  struct Row {
    const char* ip;
    bool local;
  };
  const Row rows[] = {
      {"10.0.0.1", true},         {"10.255.255.255", true},  {"127.0.0.1", true},
      {"127.0.0.2", true},        {"172.15.0.1", false},     {"172.16.0.1", true},
      {"172.31.255.255", true},   {"172.32.0.1", false},     {"192.168.1.5", true},
      {"192.169.1.5", false},     {"169.254.1.1", true},     {"169.253.1.1", false},
      {"0.0.0.0", false},         {"100.64.0.1", false},     {"224.0.0.1", false},
      {"255.255.255.255", false}, {"8.8.8.8", false},        {"::1", true},
      {"::ffff:192.168.1.5", false}, {"::ffff:10.0.0.1", false}, {"fe80::1", false},
      {"fc00::1", false},         {"::", false},
  };
  for (const auto& r : rows) EXPECT_EQ(vl_transport::peer_is_local(asio::ip::make_address(r.ip)), r.local) << r.ip;
}

TEST(Route, NamesAndBytes) {
  EXPECT_EQ(vl_transport::route_name(Route::Lan), "LAN");
  EXPECT_EQ(vl_transport::route_name(Route::P2p), "P2P");
  EXPECT_EQ(vl_transport::route_name(Route::Relay), "RELAY");
  EXPECT_EQ(static_cast<uint8_t>(Route::Relay), 2);
}

TEST(TcpConnect, RefusedIsReturnedUnchanged) {
  auto ec = vl_test::run_async<std::error_code>([](any_io_executor ex) -> awaitable<std::error_code> {
    const vl_test::HeldPort nobody;  // bound, never listening
    auto r = co_await vl_transport::tcp::connect(nobody.tcp());
    co_return r.ok() ? std::error_code{} : r.error();
  });
  EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
}

awaitable<std::string> read_to_end(vl_transport::ByteReader& r) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto [ec, n] = co_await r.read_some(buf);
    if (ec || n == 0) co_return out;
    out.append(reinterpret_cast<char*>(buf), n);
  }
}

awaitable<void> write_text(vl_transport::ByteWriter& w, std::string_view s) {
  auto ec = co_await w.write_all(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  EXPECT_FALSE(ec) << ec.message();
}

awaitable<void> accept_connect_and_half_close(any_io_executor ex, asio::ip::address loopback) {
  tcp::acceptor listener(ex);
  std::error_code ec;
  listener.open(tcp::endpoint(loopback, 0).protocol(), ec);
  if (!ec) listener.bind(tcp::endpoint(loopback, 0), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  // A machine without IPv6 has nothing to check there.
  if (ec && loopback.is_v6()) co_return;
  EXPECT_FALSE(ec) << ec.message();
  if (ec) co_return;
  auto dialled = co_await vl_transport::tcp::connect(listener.local_endpoint());
  auto accepted = co_await vl_transport::tcp::accept(listener);
  EXPECT_TRUE(dialled.ok() && accepted.ok());
  if (!dialled.ok() || !accepted.ok()) co_return;
  Conn& c = *dialled;
  Conn& s = *accepted;
  EXPECT_EQ(c.route, Route::Lan);
  EXPECT_EQ(s.route, Route::Lan);
  EXPECT_EQ(c.peer, listener.local_endpoint());
  EXPECT_EQ(s.peer.address(), loopback);

  co_await write_text(*c.writer, "from client");
  c.writer.reset();  // only the sending direction ends
  EXPECT_EQ(co_await read_to_end(*s.reader), "from client");
  co_await write_text(*s.writer, "still heard");
  co_await s.writer->shutdown();
  EXPECT_EQ(co_await read_to_end(*c.reader), "still heard");
}

// Over IPv4 and IPv6 alike: the accepted socket's family is the peer's.
TEST(TcpConn, AcceptConnectAndHalfClose) {
  for (const char* at : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(at);
    const auto loopback = asio::ip::make_address(at);
    vl_test::run_async<void>([loopback](any_io_executor ex) { return accept_connect_and_half_close(ex, loopback); });
  }
}

TEST(TcpConn, FromStreamKeepsTheGivenRoute) {
  vl_test::run_async<void>([](any_io_executor ex) -> awaitable<void> {
    tcp::acceptor listener(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket raw(ex);
    raw.connect(listener.local_endpoint());
    auto conn = vl_transport::tcp::from_stream(std::move(raw), Route::Relay);
    EXPECT_TRUE(conn.ok());
    if (conn.ok()) {
      EXPECT_EQ(conn->route, Route::Relay);
    }
    // A stream that was never connected has no peer: finish fails and closes it.
    auto unconnected = vl_transport::tcp::finish(tcp::socket(ex, tcp::v4()));
    EXPECT_FALSE(unconnected.ok());
    co_return;
  });
}

// Accepted connections go to the worker with the fewest connections: the
// listener's own while it is as free as any, another while one of its own is
// still open; the connection answers there.
TEST(TcpConn, AcceptPlacedSpreadsByOpenConnections) {
  vl_core::async::Runtime rt(2);
  const auto home = rt.executor();
  std::promise<std::vector<bool>> done;
  vl_core::async::spawn(home, [](std::promise<std::vector<bool>>& done) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto same = [&](const asio::any_io_executor& w) {
      return &asio::query(w, asio::execution::context) == &asio::query(ex, asio::execution::context);
    };
    std::vector<bool> at_home;
    // The dialling ends are made on a plain io_context, which counts nothing.
    asio::io_context outside(1);
    for (int round = 0; round < 2; ++round) {
      std::vector<Conn> held;
      for (int i = 0; i < 2; ++i) {
        tcp::socket dial(outside);
        dial.connect(acc.local_endpoint());
        auto placed = co_await vl_transport::tcp::accept_placed(acc);
        EXPECT_TRUE(placed.ok());
        if (!placed) {
          done.set_value({});
          co_return;
        }
        at_home.push_back(same(placed->worker));
        // It answers on its worker: bytes written at the far end arrive.
        const uint8_t hi[] = {'h', 'i'};
        asio::write(dial, asio::buffer(hi));
        uint8_t got[2];
        auto r = co_await vl_core::async::with_timeout(std::chrono::seconds(5), vl_transport::read_exact(*placed->conn.reader, got));
        EXPECT_TRUE(r.ok() && !*r);
        held.push_back(std::move(placed->conn));
      }
    }
    done.set_value(at_home);
  }(done));
  auto at_home = done.get_future().get();
  EXPECT_EQ(at_home, (std::vector<bool>{true, false, true, false}));
}

// The keep-alive, and the kernel's own limit on unacknowledged data, which
// stays unset (0): it would cut a partner that only stopped reading.
struct Watched {
  int keepalive = 0, idle = 0, interval = 0, probes = 0;
  unsigned kernel_limit = 0;
  bool operator==(const Watched&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Watched& w) {
  return o << "keepalive " << w.keepalive << " idle " << w.idle << " interval " << w.interval << " probes "
           << w.probes << " kernel limit " << w.kernel_limit;
}

std::optional<Watched> watched_of(const Conn& c, const tcp::endpoint& local) {
  for (const auto& s : vl_test::open_sockets()) {
    if (s.local_port != local.port() || s.peer_port != c.peer.port()) continue;
    Watched w;
    socklen_t n = sizeof(int);
    ::getsockopt(s.fd, SOL_SOCKET, SO_KEEPALIVE, &w.keepalive, &n);
    n = sizeof(int);
    ::getsockopt(s.fd, IPPROTO_TCP, TCP_KEEPIDLE, &w.idle, &n);
    n = sizeof(int);
    ::getsockopt(s.fd, IPPROTO_TCP, TCP_KEEPINTVL, &w.interval, &n);
    n = sizeof(int);
    ::getsockopt(s.fd, IPPROTO_TCP, TCP_KEEPCNT, &w.probes, &n);
    n = sizeof(unsigned);
    ::getsockopt(s.fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &w.kernel_limit, &n);
    return w;
  }
  return std::nullopt;
}

// Restores the liveness of connections when a test that changed it ends.
struct LivenessKept {
  vl_transport::tcp::Liveness was = vl_transport::tcp::liveness();
  ~LivenessKept() { vl_transport::tcp::set_liveness(was); }
};

// Every way a connection is made, dialled, accepted (in place or placed on a
// worker) or handed over by the relay paths, watches its partner with the
// liveness set at the time; only the socket of the connection under test is
// looked at, found by its two ports.
TEST(TcpConn, EveryConnectionWatchesItsPartner) {
  using namespace std::chrono_literals;
  LivenessKept kept;
  vl_transport::tcp::set_liveness({7s, 3s, 4, 9500ms});
  const Watched want{1, 7, 3, 4, 0};
  struct Made {
    Conn conn;
    tcp::endpoint local;  // of the socket under test
  };
  using Make = std::function<awaitable<std::optional<Made>>(tcp::acceptor&, tcp::socket&)>;
  const std::pair<const char*, Make> ways[] = {
      {"connect", [](tcp::acceptor& a, tcp::socket&) -> awaitable<std::optional<Made>> {
         auto c = co_await vl_transport::tcp::connect(a.local_endpoint());
         if (!c) co_return std::nullopt;
         // The far end stays in the backlog; only the dialled socket counts.
         tcp::endpoint local;
         for (const auto& s : vl_test::open_sockets())
           if (s.peer_port == a.local_endpoint().port()) local = tcp::endpoint(tcp::v4(), s.local_port);
         co_return Made{std::move(c).value(), local};
       }},
      {"accept", [](tcp::acceptor& a, tcp::socket& dial) -> awaitable<std::optional<Made>> {
         co_await dial.async_connect(a.local_endpoint(), asio::use_awaitable);
         auto c = co_await vl_transport::tcp::accept(a);
         if (!c) co_return std::nullopt;
         co_return Made{std::move(c).value(), a.local_endpoint()};
       }},
      {"accept_placed", [](tcp::acceptor& a, tcp::socket& dial) -> awaitable<std::optional<Made>> {
         co_await dial.async_connect(a.local_endpoint(), asio::use_awaitable);
         auto p = co_await vl_transport::tcp::accept_placed(a);
         if (!p) co_return std::nullopt;
         co_return Made{std::move(p->conn), a.local_endpoint()};
       }},
      {"from_stream", [](tcp::acceptor& a, tcp::socket&) -> awaitable<std::optional<Made>> {
         tcp::socket raw(co_await asio::this_coro::executor);
         co_await raw.async_connect(a.local_endpoint(), asio::use_awaitable);
         const auto local = raw.local_endpoint();
         auto c = vl_transport::tcp::from_stream(std::move(raw), Route::Relay);
         if (!c) co_return std::nullopt;
         co_return Made{std::move(c).value(), local};
       }},
  };
  for (const auto& [name, make] : ways) {
    auto seen = vl_test::run_async<std::optional<Watched>>([&, &make = make](any_io_executor ex) -> awaitable<std::optional<Watched>> {
      tcp::acceptor listener(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      tcp::socket dial(ex);
      auto made = co_await make(listener, dial);
      if (!made) co_return std::nullopt;
      co_return watched_of(made->conn, made->local);
    });
    ASSERT_TRUE(seen) << name << ": no connection";
    EXPECT_EQ(*seen, want) << name;
  }
}

// The program's own values give up on a silent partner within three
// minutes, whether it was quiet (probes) or left something of ours
// unanswered while a write waited; and never on one that answers the
// kernel's probes of a closed window, which Linux sends up to two minutes
// apart.
TEST(TcpConn, ThePartnerIsGivenUpWithinThreeMinutes) {
  using namespace std::chrono_literals;
  const vl_transport::tcp::Liveness l;
  const auto probed = l.idle + l.interval * l.probes;
  EXPECT_GE(probed, 90s);
  EXPECT_LE(probed, 150s);
  EXPECT_GT(l.unanswered, 120s);
  // The writer looks every few seconds, and gives up at its second look.
  EXPECT_LE(l.unanswered, 170s);
}

// ---- partners that stop, trickle or vanish while a write waits ----

constexpr size_t MiB = 1 << 20;
// What a writer sends: more than the two sockets of a connection hold, once
// the writer's is kept small (`small_send_buffer`).
constexpr uint64_t TOTAL = 2 * MiB;

// Keeps the send buffer of the socket of this process that is connected to
// `port` at 64 KiB, so that a little data is enough to make its writes wait.
bool small_send_buffer(uint16_t port) {
  for (const auto& s : vl_test::open_sockets()) {
    if (s.peer_port != port) continue;
    const int size = 64 * 1024;
    return ::setsockopt(s.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
  }
  return false;
}

// The bytes a writer sends: a lost, doubled or misplaced piece shows.
uint8_t byte_at(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 11); }

// Writes `total` bytes of the pattern in pieces, then ends the stream.
awaitable<std::error_code> write_pattern(vl_transport::ByteWriter& w, uint64_t total) {
  std::vector<uint8_t> piece(MiB);
  for (uint64_t at = 0; at < total; at += piece.size()) {
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = byte_at(at + i);
    if (auto failed = co_await w.write_all(std::span(piece).first(std::min<uint64_t>(piece.size(), total - at))))
      co_return failed;
  }
  co_return co_await w.shutdown();
}

// Reads at most `most` bytes, checking them against the pattern from `at`;
// false once the stream failed, ended or held other bytes.
awaitable<bool> read_pattern(vl_transport::ByteReader& r, uint64_t& at, size_t most) {
  std::vector<uint8_t> buf(std::min<size_t>(most, 256 * 1024));
  auto got = co_await vl_core::async::with_timeout(std::chrono::seconds(30), r.read_some(buf));
  if (!got) co_return false;
  const auto [ec, n] = *got;
  if (ec || n == 0) co_return false;
  for (size_t i = 0; i < n; ++i)
    if (buf[i] != byte_at(at + i)) co_return false;
  at += n;
  co_return true;
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A reader that stops, or that takes 4 KiB off a small buffer every few
// seconds, for longer than the shortened limit on a silent partner, while
// the writer waits for room all along: its computer answers the probes of
// the closed window, which come further apart than the limit (the kernel
// backs them off), so that the time since its last answer grows past the
// limit again and again. Once it reads on, every byte arrives in order and
// the writer's writes succeed.
TEST(TcpConn, AReaderThatStopsOrTricklesIsWaitedFor) {
  using namespace std::chrono_literals;
  LivenessKept kept;
  // Not shorter: the partner's kernel answers probes that come within
  // 500 ms of its last such answer with nothing, and the first few come
  // 200 and 400 ms apart.
  vl_transport::tcp::set_liveness({1s, 1s, 3, 2000ms});
  struct Row {
    const char* name;
    int rcvbuf;                      // 0: the system's
    std::chrono::milliseconds pace;  // between paced reads
    int paced_reads;                 // of 4 KiB; none: it stops for one pace
  };
  const Row rows[] = {
      {"stops for 7 s", 0, 7000ms, 0},
      {"takes 4 KiB every 3 s", 4096, 3000ms, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    vl_test::run_async<void>([&row](any_io_executor ex) -> awaitable<void> {
      tcp::acceptor listener(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      if (row.rcvbuf) listener.set_option(asio::socket_base::receive_buffer_size(row.rcvbuf));
      auto writing = co_await vl_transport::tcp::connect(listener.local_endpoint());
      auto reading = co_await vl_transport::tcp::accept(listener);
      EXPECT_TRUE(writing.ok() && reading.ok());
      if (!writing.ok() || !reading.ok()) co_return;
      EXPECT_TRUE(small_send_buffer(listener.local_endpoint().port()));
      auto [tx, rx] = vl_core::async::oneshot<std::error_code>(ex);
      auto done = std::make_shared<std::atomic<bool>>(false);
      vl_core::async::spawn(ex, [](vl_transport::ByteWriter& w, auto tx, std::shared_ptr<std::atomic<bool>> done)
                                    -> awaitable<void> {
        auto ec = co_await write_pattern(w, TOTAL);
        done->store(true);
        tx.send(ec);
      }(*writing->writer, std::move(tx), done));

      uint64_t at = 0;
      bool good = true;
      if (row.paced_reads == 0) co_await sleep_for(row.pace);
      for (int i = 0; good && i < row.paced_reads; ++i) {
        co_await sleep_for(row.pace);
        good = co_await read_pattern(*reading->reader, at, 4096);
      }
      EXPECT_FALSE(done->load()) << "the writer did not wait for the reader (it failed, or everything fitted in the sockets)";
      while (good && at < TOTAL) good = co_await read_pattern(*reading->reader, at, TOTAL - at);
      EXPECT_EQ(at, TOTAL);
      const auto answer = co_await vl_core::async::with_timeout(30s, rx.receive());
      const auto written = answer ? *answer : std::nullopt;
      EXPECT_EQ(written, std::optional<std::error_code>(std::error_code{}))
          << (written ? written->message() : "no answer");
      uint8_t more;
      auto end = co_await vl_core::async::with_timeout(30s, reading->reader->read_some(std::span(&more, 1)));
      EXPECT_TRUE(end && !end->first && end->second == 0) << "the stream did not end after the last byte";
    });
  }
}

// A partner whose computer vanishes (its end of the link goes down) while
// something of ours is unanswered: while this side waits to write, waits
// for the partner to take the end of the stream, or only waits to read
// after a write that went out whole (the kernel's keep-alive does not probe
// then). The connection gives up once the partner has left something
// unanswered for the limit: the waiting write or read fails with
// "Connection timed out", and the connection's reader fails the same way.
TEST(TcpConn, APartnerThatVanishesWithSomethingUnansweredIsGivenUp) {
  using namespace std::chrono_literals;
  if (const auto why = vl_test::namespaces_unavailable(); !why.empty()) GTEST_SKIP() << why;
  LivenessKept kept;
  vl_transport::tcp::set_liveness({1s, 1s, 3, 2000ms});
  enum class Waits { Write, Sent, Read };
  struct Row {
    const char* name;
    bool partner_reads;  // until it vanishes
    Waits waits;
    // Given up no sooner after the cut: a partner that stopped reading was
    // last heard at its last answer to a probe, up to about 1.6 s before.
    std::chrono::milliseconds heard_until;
  };
  const Row rows[] = {
      {"a write waits on a partner that stopped reading", false, Waits::Write, 400ms},
      {"a write waits on a partner that was reading", true, Waits::Write, 2000ms},
      {"the end of the stream waits to be taken", false, Waits::Sent, 2000ms},
      {"nothing waits but a read, after a write that went out", false, Waits::Read, 2000ms},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    vl_test::NetNs here, there;
    ASSERT_TRUE(vl_test::link(here, "10.253.0.1/30", "vlhere", there, "10.253.0.2/30", "vlthere"));
    const int listening = vl_test::socket_in(there), dialling = vl_test::socket_in(here);
    ASSERT_GE(listening, 0);
    ASSERT_GE(dialling, 0);
    auto cut = [&there] { return there.run("ip link set vlthere down") == 0; };
    vl_test::run_async<void>([&](any_io_executor ex) -> awaitable<void> {
      auto pair = co_await vl_test::tcp_pair_across(listening, dialling, asio::ip::make_address("10.253.0.2"));
      Conn* ours = &pair.client;
      Conn* theirs = &pair.server;
      if (row.partner_reads) {
        // The reader goes with the task, which may outlive this one.
        vl_core::async::spawn(ex, [](vl_transport::BoxedReader r) -> awaitable<void> {
          std::vector<uint8_t> buf(256 * 1024);
          for (;;) {
            auto [ec, n] = co_await r->read_some(buf);
            if (ec || n == 0) co_return;
          }
        }(std::move(theirs->reader)));
      }
      auto& writer = *ours->writer;
      std::chrono::steady_clock::time_point gone;
      std::error_code failed;
      if (row.waits == Waits::Write) {
        // The link goes while the writer is under way, well after a
        // stopped partner's window has closed.
        std::thread cutter([&] {
          std::this_thread::sleep_for(1500ms);
          gone = std::chrono::steady_clock::now();
          EXPECT_TRUE(cut());
        });
        std::vector<uint8_t> piece(MiB, 0x5a);
        while (!failed) {
          auto r = co_await vl_core::async::with_timeout(30s, writer.write_all(piece));
          failed = r ? *r : std::error_code(asio::error::would_block);
        }
        cutter.join();
      } else if (row.waits == Waits::Read) {
        gone = std::chrono::steady_clock::now();
        EXPECT_TRUE(cut());
        // Taken by the socket at once, never acknowledged; then nobody writes.
        std::vector<uint8_t> piece(4096, 0x5a);
        EXPECT_FALSE(co_await writer.write_all(piece));
        uint8_t byte;
        auto read = co_await vl_core::async::with_timeout(30s, ours->reader->read_some(std::span(&byte, 1)));
        failed = read ? read->first : std::error_code(asio::error::would_block);
      } else {
        // What is written now is never acknowledged.
        gone = std::chrono::steady_clock::now();
        EXPECT_TRUE(cut());
        std::vector<uint8_t> piece(4096, 0x5a);
        EXPECT_FALSE(co_await writer.write_all(piece));
        EXPECT_FALSE(co_await writer.shutdown());
        auto r = co_await vl_core::async::with_timeout(30s, writer.sent());
        EXPECT_TRUE(r) << "the end of the stream still waits";
        failed = co_await writer.write_all(piece);
      }
      const auto after = std::chrono::steady_clock::now() - gone;
      EXPECT_EQ(failed, asio::error::timed_out) << row.name << ": " << failed.message();
      EXPECT_EQ(failed.message(), "Connection timed out") << row.name;
      EXPECT_GE(after, row.heard_until) << row.name << ": given up before the limit";
      EXPECT_LT(after, 20s) << row.name;
      // The reader fails the same way (the read row's failure was the reader's own).
      if (row.waits != Waits::Read) {
        uint8_t byte;
        auto read = co_await vl_core::async::with_timeout(30s, ours->reader->read_some(std::span(&byte, 1)));
        EXPECT_TRUE(read && read->first == asio::error::timed_out)
            << row.name << ": " << (read ? read->first.message() : "no end");
      }
    });
  }
}

// A connection asked to keep little unsent holds its writer back once that
// much waits for a partner that reads nothing, however far the socket's own
// buffer would grow: what is written later queues behind little.
TEST(TcpConn, ALimitOnUnsentBytesHoldsTheWriterBack) {
  using namespace std::chrono_literals;
  constexpr size_t LIMIT = 16384;
  const uint64_t held = vl_test::run_async<uint64_t>([](any_io_executor ex) -> awaitable<uint64_t> {
    tcp::acceptor listener(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto c = co_await vl_transport::tcp::connect(listener.local_endpoint());
    auto s = co_await vl_transport::tcp::accept(listener);
    if (!c.ok() || !s.ok()) co_return UINT64_MAX;
    c->writer->limit_unsent(LIMIT);
    auto written = std::make_shared<std::atomic<uint64_t>>(0);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // Up to 64 MiB, far beyond any socket buffer, to a partner that reads nothing.
    vl_core::async::spawn(ex, [](vl_transport::ByteWriter& w, auto written, auto ended) -> awaitable<void> {
      std::vector<uint8_t> piece(4096, 0x5A);
      for (int i = 0; i < 16384; ++i) {
        if (auto failed = co_await w.write_all(piece)) break;
        written->fetch_add(piece.size());
      }
      ended->store(true);
    }(*c->writer, written, ended));
    asio::steady_timer t(ex, 500ms);
    co_await t.async_wait(asio::use_awaitable);
    // What the partner's side took is acknowledged; the rest waits in this socket.
    const uint64_t waiting = written->load() - std::min(written->load(), c->writer->taken());
    c->writer->abort();
    for (int i = 0; i < 400 && !ended->load(); ++i) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return ended->load() ? waiting : UINT64_MAX;
  });
  // The limit, a segment the kernel fills past it, and a little in flight;
  // without it the socket takes megabytes.
  EXPECT_LT(held, 256u * 1024);
}

}  // namespace

namespace {

// An abort withholds what has not left this computer and resets the
// connection at once: a partner whose window is shut gets what was on the
// wire already and then the reset, neither the rest nor an orderly end,
// however long the connection lives on. Before the abort the writer says it
// holds unsent bytes, after it that it holds nothing for anyone.
TEST(TcpConn, AnAbortWithholdsWhatHasNotGoneOut) {
  using namespace std::chrono_literals;
  struct Seen {
    uint64_t written = 0, read = 0;
    bool unsent_before = false, unsent_after = true;
    std::optional<std::error_code> end;  // how the partner's reading ended; none: it did not
  };
  const Seen seen = vl_test::run_async<Seen>([](any_io_executor ex) -> awaitable<Seen> {
    Seen s;
    tcp::acceptor listener(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // A small window, so that most of what is written waits in our socket.
    listener.set_option(asio::socket_base::receive_buffer_size(16384));
    auto c = co_await vl_transport::tcp::connect(listener.local_endpoint());
    auto p = co_await vl_transport::tcp::accept(listener);
    if (!c.ok() || !p.ok()) co_return s;
    auto written = std::make_shared<std::atomic<uint64_t>>(0);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    vl_core::async::spawn(ex, [](vl_transport::ByteWriter& w, auto written, auto ended) -> awaitable<void> {
      std::vector<uint8_t> piece(4096, 0x3C);
      for (int i = 0; i < 1024; ++i) {
        if (auto failed = co_await w.write_all(piece)) break;
        written->fetch_add(piece.size());
      }
      ended->store(true);
    }(*c->writer, written, ended));
    // Until the writer waits for room that the partner never makes.
    asio::steady_timer t(ex);
    for (uint64_t last = UINT64_MAX; written->load() != last;) {
      last = written->load();
      t.expires_after(300ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    s.unsent_before = c->writer->unsent();
    c->writer->abort();
    s.unsent_after = c->writer->unsent();
    s.written = written->load();
    // The partner reads again while our end of the connection still lives.
    auto reading = [](vl_transport::ByteReader& r, Seen& s) -> awaitable<void> {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto [ec, n] = co_await r.read_some(buf);
        s.read += n;
        if (ec || n == 0) {
          s.end = ec;
          co_return;
        }
      }
    };
    (void)co_await vl_core::async::with_timeout(20s, reading(*p->reader, s));
    // The writer's task uses the connection until its write fails.
    for (int i = 0; i < 2000 && !ended->load(); ++i) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (!ended->load()) s.end.reset();
    co_return s;
  });
  ASSERT_TRUE(seen.unsent_before) << "nothing waited behind the shut window: nothing was tested";
  EXPECT_FALSE(seen.unsent_after);
  ASSERT_TRUE(seen.end) << "the partner never learnt of the abort, or the writer never did";
  EXPECT_EQ(*seen.end, std::error_code(asio::error::connection_reset)) << seen.end->message();
  EXPECT_LT(seen.read, seen.written) << "what waited in our socket still went out";
  EXPECT_GT(seen.read, 0u);
}

}  // namespace
