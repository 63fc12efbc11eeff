// The secure channel over 127.0.0.1: handshake, verification code, records,
// half-close and every kind of bad input from the peer.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "support/run_async.h"
#include "support/secure_pair.h"
#include "vl_core/async/runtime.h"
#include "vl_core/async/timeout.h"
#include "vl_core/labels.h"
#include "vl_transport/secure.h"

using namespace std::chrono_literals;
using asio::awaitable;
using asio::any_io_executor;
using vl_transport::SecureConn;
using vl_transport::SecureError;
namespace secure = vl_transport::secure;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes pattern(size_t n, uint8_t seed) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 13));
  return v;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Sas, DigitsAndByteOrder) {
  struct Row {
    uint32_t value;
    const char* digits;
  };
  const Row rows[] = {{0, "00000"}, {42, "00042"}, {100042, "00042"}, {4200042, "00042"},
                      {99999, "99999"}, {100000, "00000"}, {UINT32_MAX, "67295"}};
  for (const auto& r : rows) EXPECT_EQ(vl_transport::Sas{r.value}.digits(), r.digits) << r.value;
  vl_core::crypto::Hash32 h{};
  h[0] = 0x2a;
  h[1] = 0x01;
  h[4] = 0xff;  // beyond the four bytes that count
  EXPECT_EQ(vl_transport::Sas::from_hash(h).value, 0x012au);
}

TEST(SecureError, Texts) {
  EXPECT_EQ(SecureError::bad_frame(0).display(), "peer sent a frame of 0 bytes, which is not a valid Noise message");
  EXPECT_EQ(SecureError::handshake("x").display(), "handshake failed: x");
  EXPECT_EQ(SecureError::decrypt().display(),
            "decryption failed — the channel has been tampered with or desynchronised");
  auto io = SecureError::io(vl_transport::StreamErrc::early_eof);
  EXPECT_EQ(io.display(), "io: early eof");
  EXPECT_EQ(io.to_any().full_text(), "io: early eof");
  EXPECT_EQ(io.to_any().cause()->message(), "early eof");
}

TEST(SecureChannel, HandshakeAgreesAndBulkCrossesBothWays) {
  vl_test::run_async<void>([](any_io_executor ex) -> awaitable<void> {
    auto client_server = co_await vl_test::tcp_pair();
    auto& client = client_server.client;
    auto& server = client_server.server;
    const auto ckey = vl_test::random_key(), skey = vl_test::random_key();
    vl_core::async::Queue<vl_transport::SecureResult<SecureConn>> accepted(ex, 1);
    vl_core::async::spawn(ex, [](vl_transport::Conn c, vl_test::Key32 k, auto q) -> awaitable<void> {
      q.try_send(co_await secure::accept(std::move(c), k));
    }(std::move(server), skey, accepted));
    auto c = co_await secure::connect(std::move(client), ckey);
    auto s = std::move(*co_await accepted.receive());
    EXPECT_TRUE(c.ok() && s.ok());
    if (!c.ok() || !s.ok()) co_return;

    EXPECT_EQ(c->remote_static, vl_core::crypto::x25519_public(skey));
    EXPECT_EQ(s->remote_static, vl_core::crypto::x25519_public(ckey));
    EXPECT_EQ(c->sas_hash, s->sas_hash);
    EXPECT_EQ(c->sas().digits(), s->sas().digits());
    EXPECT_EQ(c->sas().digits().size(), 5u);
    EXPECT_EQ(c->route, vl_transport::Route::Lan);

    // Both directions at once, each bigger than the pipes and socket buffers.
    const Bytes up = pattern(3 * 1024 * 1024 + 5, 1), down = pattern(2 * 1024 * 1024 + 77, 9);
    vl_core::async::Queue<Bytes> got(ex, 2);
    vl_core::async::spawn(ex, [](vl_transport::BoxedReader r, auto got) -> awaitable<void> {
      got.try_send(co_await vl_test::read_to_end(*r));
    }(std::move(s->reader), got));
    vl_core::async::spawn(ex, [](vl_transport::BoxedWriter w, Bytes data) -> awaitable<void> {
      co_await vl_test::put(*w, data);
      co_await w->shutdown();
    }(std::move(s->writer), down));
    co_await vl_test::put(*c->writer, up);
    co_await c->writer->shutdown();
    EXPECT_EQ(co_await vl_test::read_to_end(*c->reader), down);
    EXPECT_EQ(*co_await got.receive(), up);
  });
}

// On the program's run time a stream that keeps sending moves its sealing
// and socket writes to another worker part way: every byte still arrives once
// and in order, both ways at once, and both directions still end cleanly.
TEST(SecureChannel, BulkStreamMovingToAnotherWorkerArrivesWhole) {
  vl_core::async::Runtime rt(3);
  std::promise<bool> done;
  vl_core::async::spawn(rt.executor(), [](std::promise<bool>& done) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The accepting end on a worker of its own, as the agent places it.
    const auto there = vl_core::async::next_worker(ex);
    vl_core::async::Queue<vl_transport::SecureResult<SecureConn>> accepted(ex, 1);
    vl_core::async::spawn(there, [](asio::ip::tcp::acceptor& acc, any_io_executor there, auto q) -> awaitable<void> {
      auto conn = co_await vl_transport::tcp::accept(acc, there);
      if (!conn.ok()) co_return;
      q.try_send(co_await secure::accept(std::move(*conn), vl_test::random_key()));
    }(acc, there, accepted));
    auto conn = co_await vl_transport::tcp::connect(acc.local_endpoint());
    EXPECT_TRUE(conn.ok());
    if (!conn.ok()) co_return done.set_value(false);
    auto c = co_await secure::connect(std::move(*conn), vl_test::random_key());
    auto s = co_await accepted.receive();
    EXPECT_TRUE(c.ok() && s && s->ok());
    if (!c.ok() || !s || !s->ok()) co_return done.set_value(false);

    // Past the point where a stream counts as bulk, in writes of odd sizes.
    const Bytes up = pattern(21 * 1024 * 1024 + 13, 3), down = pattern(17 * 1024 * 1024 + 5, 11);
    vl_core::async::Queue<Bytes> got(ex, 1);
    auto server = std::move(s->value());
    vl_core::async::spawn(there, [](SecureConn s, Bytes down, auto got) -> awaitable<void> {
      vl_core::async::spawn(co_await asio::this_coro::executor,
                            [](vl_transport::BoxedWriter w, Bytes down) -> awaitable<void> {
                              for (size_t at = 0; at < down.size();) {
                                const size_t n = std::min<size_t>(down.size() - at, 300 * 1024 + 7);
                                co_await vl_test::put(*w, std::span(down).subspan(at, n));
                                at += n;
                              }
                              co_await w->shutdown();
                            }(std::move(s.writer), std::move(down)));
      got.try_send(co_await vl_test::read_to_end(*s.reader));
    }(std::move(server), down, got));
    for (size_t at = 0; at < up.size();) {
      const size_t n = std::min<size_t>(up.size() - at, 1024 * 1024 + 40);
      co_await vl_test::put(*c->writer, std::span(up).subspan(at, n));
      at += n;
    }
    co_await c->writer->shutdown();
    const Bytes back = co_await vl_test::read_to_end(*c->reader);
    const auto arrived = co_await got.receive();
    EXPECT_TRUE(arrived.has_value());
    EXPECT_EQ(back.size(), down.size());
    EXPECT_TRUE(back == down);
    if (arrived) {
      EXPECT_EQ(arrived->size(), up.size());
      EXPECT_TRUE(*arrived == up);
    }
    done.set_value(arrived && *arrived == up && back == down);
  }(done));
  EXPECT_TRUE(done.get_future().get());
}

// A socket writer that takes nothing while its gate is shut: a link that
// has stopped sending.
class GatedWriter final : public vl_transport::ByteWriter {
 public:
  GatedWriter(vl_transport::BoxedWriter inner, std::shared_ptr<std::atomic<bool>> open)
      : inner_(std::move(inner)), open_(std::move(open)) {}
  awaitable<std::error_code> write_all(std::span<const uint8_t> buf) override {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!open_->load()) {
      if (aborted_.load()) co_return vl_transport::StreamErrc::closed;
      t.expires_after(2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return co_await inner_->write_all(buf);
  }
  awaitable<std::error_code> flush() override { return inner_->flush(); }
  awaitable<std::error_code> shutdown() override { return inner_->shutdown(); }
  uint64_t taken() const override { return inner_->taken(); }
  uint64_t written() const override { return inner_->written(); }
  awaitable<void> sent() override { return inner_->sent(); }
  awaitable<bool> settled() override { return inner_->settled(); }
  awaitable<bool> all_left() override { return inner_->all_left(); }
  bool unsent() const override { return inner_->unsent(); }
  void abort() override {
    aborted_.store(true);
    inner_->abort();
  }

 private:
  vl_transport::BoxedWriter inner_;
  std::shared_ptr<std::atomic<bool>> open_;
  std::atomic<bool> aborted_{false};
};

// A writer that waits for room before each piece has only what it allows
// waiting in front of the socket, however much room the pipe has; it is
// woken as soon as the socket takes what waits, and everything arrives.
TEST(SecureChannel, AWriterWaitsUntilLittleWaitsInFrontOfTheSocket) {
  static constexpr size_t PIECE = 65536;
  static constexpr int PIECES = 48;
  vl_test::run_async<void>([](any_io_executor ex) -> awaitable<void> {
    auto pair = co_await vl_test::tcp_pair();
    auto open = std::make_shared<std::atomic<bool>>(true);
    pair.client.writer = std::make_unique<GatedWriter>(std::move(pair.client.writer), open);
    auto [client, server] = co_await vl_test::secure_pair(std::move(pair));

    open->store(false);
    auto written = std::make_shared<std::atomic<int>>(0);
    vl_core::async::spawn(ex, [](vl_transport::ByteWriter& w, auto written) -> awaitable<void> {
      static constexpr size_t ROOM = 100'000;  // one piece waiting lets another go, two do not
      for (int i = 0; i < PIECES; ++i) {
        co_await w.unsent_below(ROOM);
        if (auto failed = co_await w.write_all(pattern(PIECE, uint8_t(i)))) co_return;
        written->fetch_add(1);
      }
    }(*client.writer, written));
    asio::steady_timer t(ex, 300ms);
    co_await t.async_wait(asio::use_awaitable);
    // The pipe alone would have taken four pieces and the record writer another.
    EXPECT_EQ(written->load(), 2);

    open->store(true);
    Bytes got(PIECES * PIECE);
    auto read = co_await vl_core::async::with_timeout(10s, vl_transport::read_exact(*server.reader, got));
    EXPECT_TRUE(read.ok() && !*read);
    Bytes want;
    for (int i = 0; i < PIECES; ++i) {
      const Bytes p = pattern(PIECE, uint8_t(i));
      want.insert(want.end(), p.begin(), p.end());
    }
    EXPECT_TRUE(got == want);
    for (int i = 0; i < 200 && written->load() < PIECES; ++i) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(written->load(), PIECES);
  });
}

TEST(SecureChannel, HalfCloseLeavesTheOtherDirectionOpen) {
  vl_test::run_async<void>([](any_io_executor) -> awaitable<void> {
    auto sc_raw = co_await vl_test::secure_vs_raw();
    auto& sc = sc_raw.secure;
    auto& raw = sc_raw.raw;
    co_await vl_test::put(*sc.writer, text("bye"));
    sc.writer.reset();  // the application ends its direction
    EXPECT_EQ(co_await raw.next_record(), text("bye"));
    EXPECT_EQ(co_await raw.next_record(), Bytes{});  // the closing record
    EXPECT_EQ(co_await raw.next_record(), std::nullopt);  // end of stream
    co_await vl_test::put(*raw.conn.writer, raw.record(text("still here")));
    raw.conn.writer.reset();
    EXPECT_EQ(co_await vl_test::read_to_end(*sc.reader), text("still here"));
  });
}

// What is tied to a secured connection's life stays while the application
// holds the channel's ends, also after the partner has closed its direction,
// and goes when the socket is closed; a socket closed already, or a stream
// with none, keeps nothing.
TEST(SecureChannel, WhatIsTiedToTheSocketGoesWithItsClose) {
  vl_test::run_async<void>([](any_io_executor ex) -> awaitable<void> {
    auto pair = co_await vl_test::secure_pair();
    auto tied = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = tied;
    EXPECT_TRUE(pair.server.life.keep(std::move(tied)));
    pair.client.writer.reset();  // the partner ends its side
    auto ended = co_await vl_core::async::with_timeout(5s, vl_test::read_to_end(*pair.server.reader));
    EXPECT_TRUE(ended.ok() && ended->empty());
    asio::steady_timer pause(ex);
    pause.expires_after(100ms);
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_FALSE(watch.expired()) << "let go while the application holds the channel";

    pair.server.reader.reset();
    pair.server.writer.reset();  // both directions are closed now: so is the socket
    for (int i = 0; i < 500 && !watch.expired(); ++i) {
      pause.expires_after(10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(watch.expired()) << "kept after the socket closed";

    auto late = std::make_shared<int>(1);
    const std::weak_ptr<int> late_watch = late;
    EXPECT_FALSE(pair.server.life.keep(std::move(late)));
    EXPECT_TRUE(late_watch.expired());
    EXPECT_FALSE(vl_transport::SocketLife{}.keep(std::make_shared<int>(2)));
  });
}

namespace {

// Our responder, and a hand-driven initiator whose socket takes at most
// `receive_buffer` bytes when given (set before it connects, so that its
// window starts that small).
awaitable<vl_test::SecureVsRaw> secure_vs_raw_taking(std::optional<int> receive_buffer) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor listener(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket s(ex);
  s.open(asio::ip::tcp::v4());
  if (receive_buffer) s.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
  co_await s.async_connect(listener.local_endpoint(), asio::use_awaitable);
  auto accepted = co_await vl_transport::tcp::accept(listener);
  auto dialled = vl_transport::tcp::from_stream(std::move(s), vl_transport::Route::Lan);
  if (!accepted.ok() || !dialled.ok()) throw std::runtime_error("no loopback connection");
  vl_core::async::Queue<vl_transport::SecureResult<SecureConn>> done(ex, 1);
  vl_core::async::spawn(ex, [](vl_transport::Conn c, auto done) -> awaitable<void> {
    done.try_send(co_await secure::accept(std::move(c), vl_test::random_key()));
  }(std::move(accepted).value(), done));
  vl_test::RawPeer raw = co_await vl_test::raw_initiator(std::move(dialled).value());
  auto secured = co_await done.receive();
  if (!secured || !secured->ok()) throw std::runtime_error("responder failed");
  co_return vl_test::SecureVsRaw{std::move(secured->value()), std::move(raw)};
}

// The closing limit of connections secured while it lives.
class ClosingFor {
 public:
  explicit ClosingFor(std::chrono::milliseconds linger) { secure::set_closing({linger}); }
  explicit ClosingFor(const secure::Closing& rule) { secure::set_closing(rule); }
  ~ClosingFor() { secure::set_closing({}); }
};

// What a hand-driven peer read: the records in order, until the stream ended.
struct PeerRead {
  std::mutex m;
  std::vector<Bytes> records;  // guarded by m
  bool ended = false;          // guarded by m
};

awaitable<void> read_records(std::shared_ptr<vl_test::RawPeer> peer, std::shared_ptr<PeerRead> read) {
  for (;;) {
    auto r = co_await peer->next_record();
    std::lock_guard lk(read->m);
    if (!r) {
      read->ended = true;
      co_return;
    }
    read->records.push_back(std::move(*r));
  }
}

// One byte at a time of a record it never finishes, `every` apart, until
// the connection refuses them.
awaitable<void> trickle(std::shared_ptr<vl_test::RawPeer> peer, std::chrono::milliseconds every) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const uint8_t head[2] = {0xE8, 0x03};  // announces 1000 bytes
  if (auto failed = co_await peer->conn.writer->write_all(head)) co_return;
  for (int i = 0; i < 900; ++i) {
    t.expires_after(every);
    co_await t.async_wait(asio::use_awaitable);
    const uint8_t byte = 0x5A;
    if (auto failed = co_await peer->conn.writer->write_all(std::span(&byte, 1))) co_return;
  }
}

// The peer's end, once it has read ours: its closing record and its FIN.
awaitable<void> end_after_reading(std::shared_ptr<vl_test::RawPeer> peer, std::shared_ptr<PeerRead> read) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lk(read->m);
      if (read->ended) break;
    }
    t.expires_after(10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  const Bytes closing = peer->record({});
  const auto failed = co_await peer->conn.writer->write_all(closing);
  if (failed) co_return;
  (void)co_await peer->conn.writer->shutdown();
}

awaitable<bool> expired_within(std::weak_ptr<int> watch, std::chrono::milliseconds limit) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!watch.expired() && std::chrono::steady_clock::now() < end) {
    t.expires_after(10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return watch.expired();
}

}  // namespace

// Once the application has let go of both ends of the channel, this side
// closes the connection as soon as the peer has taken what was left, the
// closing record last, and has ended its own side; a peer that takes it all
// but never ends its side (it stays connected and silent, or trickles bytes
// of a record it never finishes) is reset one limit later, and one that
// takes nothing once the limit runs out. While the application holds either
// end nothing is closed, however long.
TEST(SecureChannel, ALetGoConnectionIsClosedOnceThePeerHasTakenWhatWasLeft) {
  enum class Peer { ReadsAndEnds, ReadsSilently, ReadsAndTrickles, ReadsNothing };
  enum class Keeps { Nothing, Reader, Writer };
  struct Row {
    const char* what;
    Peer peer;
    Keeps keeps;  // the end the application holds on to at first
    size_t left;  // bytes written before letting go, more than a small window takes
    std::chrono::milliseconds linger;
    std::chrono::milliseconds held_for;  // still open this long after the first end went
    std::chrono::milliseconds closed_within;  // after the last end went
  };
  const Row rows[] = {
      // Closed well within the limit: by the peer's end, not by the clock.
      {"the peer reads, then ends its side", Peer::ReadsAndEnds, Keeps::Nothing, 100'000, 30s, 0ms, 10s},
      // A peer that never ends its side is kept one limit after it took everything.
      {"the peer reads, then stays silent", Peer::ReadsSilently, Keeps::Nothing, 100'000, 1500ms, 700ms, 6500ms},
      {"the peer reads and trickles bytes", Peer::ReadsAndTrickles, Keeps::Nothing, 100'000, 1500ms, 700ms, 6500ms},
      {"the peer reads nothing", Peer::ReadsNothing, Keeps::Nothing, 200'000, 1500ms, 700ms, 6500ms},
      {"the application keeps its reader a while", Peer::ReadsSilently, Keeps::Reader, 100'000, 500ms, 2s, 5s},
      {"the application keeps its writer a while", Peer::ReadsSilently, Keeps::Writer, 100'000, 500ms, 2s, 5s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const ClosingFor closing(row.linger);
    vl_test::run_async<void>([&row](any_io_executor ex) -> awaitable<void> {
      std::optional<int> small;
      if (row.peer == Peer::ReadsNothing) small = 4096;
      auto both = co_await secure_vs_raw_taking(small);
      auto& sc = both.secure;
      auto peer = std::make_shared<vl_test::RawPeer>(std::move(both.raw));
      auto read = std::make_shared<PeerRead>();
      if (row.peer != Peer::ReadsNothing) vl_core::async::spawn(ex, read_records(peer, read));
      if (row.peer == Peer::ReadsAndTrickles) vl_core::async::spawn(ex, trickle(peer, 200ms));
      if (row.peer == Peer::ReadsAndEnds) vl_core::async::spawn(ex, end_after_reading(peer, read));

      auto tied = std::make_shared<int>(0);
      const std::weak_ptr<int> watch = tied;
      EXPECT_TRUE(sc.life.keep(std::move(tied)));
      const Bytes data = pattern(row.left, 5);
      co_await vl_test::put(*sc.writer, data);
      if (row.keeps != Keeps::Writer) sc.writer.reset();
      if (row.keeps != Keeps::Reader) sc.reader.reset();
      if (row.held_for > 0ms) {
        asio::steady_timer pause(ex, row.held_for);
        co_await pause.async_wait(asio::use_awaitable);
        EXPECT_FALSE(watch.expired()) << "closed too soon";
      }
      sc.writer.reset();
      sc.reader.reset();
      EXPECT_TRUE(co_await expired_within(watch, row.closed_within)) << "still open";
      if (row.peer == Peer::ReadsNothing) co_return;

      // What was left, then the closing record, then the end.
      bool ended = false;
      for (int i = 0; i < 500 && !ended; ++i) {
        {
          std::lock_guard lk(read->m);
          ended = read->ended;
        }
        asio::steady_timer t(ex, 10ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      EXPECT_TRUE(ended);
      std::lock_guard lk(read->m);
      EXPECT_FALSE(read->records.empty());
      if (read->records.empty()) co_return;
      EXPECT_EQ(read->records.back(), Bytes{}) << "the closing record came last";
      Bytes got;
      for (size_t i = 0; i + 1 < read->records.size(); ++i)
        got.insert(got.end(), read->records[i].begin(), read->records[i].end());
      EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
    });
  }
}

// A peer that still sends after our closing record (a host still writing
// acknowledgements and progress when the viewer quits) has what it sends
// read and thrown away, so that nothing is left unread to turn the close
// into a reset: it reads everything of ours and our end, its own writes all
// succeed, and once it ends its side the connection closes, in order.
TEST(SecureChannel, ALetGoConnectionIsClosedInOrderWhileThePeerStillSends) {
  const ClosingFor closing(10s);
  vl_test::run_async<void>([](any_io_executor ex) -> awaitable<void> {
    auto both = co_await secure_vs_raw_taking(std::nullopt);
    auto& sc = both.secure;
    auto peer = std::make_shared<vl_test::RawPeer>(std::move(both.raw));
    auto read = std::make_shared<PeerRead>();
    vl_core::async::spawn(ex, read_records(peer, read));
    struct Sending {
      std::atomic<bool> stop{false};
      std::atomic<bool> done{false};
      std::atomic<int> failed{0};  // the value of the first write error
      std::atomic<int> records{0};
    };
    auto sending = std::make_shared<Sending>();
    vl_core::async::spawn(ex, [](std::shared_ptr<vl_test::RawPeer> peer,
                                 std::shared_ptr<Sending> sending) -> awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      const Bytes chunk(1000, 0x42);
      while (!sending->stop.load()) {
        const Bytes record = peer->record(chunk);
        const auto failed = co_await peer->conn.writer->write_all(record);
        if (failed) {
          sending->failed = failed.value();
          break;
        }
        ++sending->records;
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      if (!sending->failed.load()) {
        const Bytes closing_record = peer->record({});
        const auto failed = co_await peer->conn.writer->write_all(closing_record);
        if (failed) sending->failed = failed.value();
        (void)co_await peer->conn.writer->shutdown();
      }
      sending->done = true;
    }(peer, sending));

    auto tied = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = tied;
    EXPECT_TRUE(sc.life.keep(std::move(tied)));
    const Bytes data = pattern(200'000, 9);
    co_await vl_test::put(*sc.writer, data);
    sc.writer.reset();
    sc.reader.reset();

    asio::steady_timer t(ex);
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lk(read->m);
        if (read->ended) break;
      }
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    // The peer goes on sending a while after it has read our end.
    t.expires_after(500ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_FALSE(watch.expired()) << "closed before the peer ended its side";
    const int sent_before_end = sending->records.load();
    sending->stop = true;
    EXPECT_TRUE(co_await expired_within(watch, 5s)) << "still open after the peer's end";
    for (int i = 0; i < 500 && !sending->done.load(); ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(sending->failed.load(), 0) << std::error_code(sending->failed.load(), std::system_category()).message();
    EXPECT_GT(sent_before_end, 20);

    std::lock_guard lk(read->m);
    EXPECT_TRUE(read->ended);
    EXPECT_FALSE(read->records.empty());
    if (read->records.empty()) co_return;
    EXPECT_EQ(read->records.back(), Bytes{}) << "the closing record came last";
    Bytes got;
    for (size_t i = 0; i + 1 < read->records.size(); ++i)
      got.insert(got.end(), read->records[i].begin(), read->records[i].end());
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
  });
}

// What a peer that reads `step` bytes every `every` took of the wire, and
// how its reading ended.
// Written by the reading task; the test reads `wire` and `clean_end` only
// once it has seen `over`, which the reader sets last, from another thread.
struct PacedRead {
  Bytes wire;
  bool clean_end = false;  // end of stream, not an error
  std::atomic<bool> over{false};
};

awaitable<void> read_paced(std::shared_ptr<vl_test::RawPeer> peer, size_t step, std::chrono::milliseconds every,
                           std::shared_ptr<PacedRead> out) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  Bytes buf(step);
  for (;;) {
    auto [ec, n] = co_await peer->conn.reader->read_some(buf);
    if (ec || n == 0) {
      out->clean_end = !ec;
      break;
    }
    out->wire.insert(out->wire.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    t.expires_after(every);
    co_await t.async_wait(asio::use_awaitable);
  }
  out->over = true;
}

// The plaintext records in `wire`, as far as they are whole and open.
std::vector<Bytes> open_all(vl_test::RawPeer& peer, const Bytes& wire) {
  std::vector<Bytes> out;
  size_t at = 0;
  while (wire.size() - at >= 2) {
    const size_t n = wire[at] | static_cast<size_t>(wire[at + 1]) << 8;
    if (n < 16 || wire.size() - at - 2 < n) break;
    Bytes pt(n - 16);
    if (!peer.keys.recv.decrypt(peer.recv_nonce++, {}, std::span(wire).subspan(at + 2, n), pt)) break;
    out.push_back(std::move(pt));
    at += 2 + n;
  }
  return out;
}

// The closing rule counts what the peer takes: a peer that reads slowly but
// steadily, above the pace, is kept until it has everything, however many
// limits that takes; one that reads below the pace is cut at about the
// limit, and one that would take longer than the rule's total at the total.
TEST(SecureChannel, AClosingPeerIsKeptWhileItTakesAtThePaceAndCutWhenItFallsBehind) {
  struct Row {
    const char* what;
    size_t step;  // bytes the peer reads ...
    std::chrono::milliseconds every;  // ... this often
    secure::Closing rule;
    bool gets_all;
    std::chrono::milliseconds not_before;  // closed no sooner after the let-go
    std::chrono::milliseconds within;      // and no later
  };
  const Row rows[] = {
      // About 80 KiB/s against 16 KiB/s asked for: 300 KB take several limits.
      {"the peer takes steadily above the pace", 4096, 50ms, {1s, 16 * 1024, 60s}, true, 0ms, 30s},
      {"the peer takes below the pace", 1024, 250ms, {1s, 16 * 1024, 60s}, false, 700ms, 4s},
      {"the peer takes steadily but longer than the total", 4096, 50ms, {1s, 16 * 1024, 1500ms}, false, 1200ms, 4s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const ClosingFor closing(row.rule);
    vl_test::run_async<void>([&row](any_io_executor ex) -> awaitable<void> {
      auto both = co_await secure_vs_raw_taking(4096);
      auto& sc = both.secure;
      auto peer = std::make_shared<vl_test::RawPeer>(std::move(both.raw));
      auto paced = std::make_shared<PacedRead>();
      vl_core::async::spawn(ex, read_paced(peer, row.step, row.every, paced));
      auto tied = std::make_shared<int>(0);
      const std::weak_ptr<int> watch = tied;
      EXPECT_TRUE(sc.life.keep(std::move(tied)));
      const Bytes data = pattern(300'000, 4);
      co_await vl_test::put(*sc.writer, data);
      const auto let_go = std::chrono::steady_clock::now();
      sc.writer.reset();
      sc.reader.reset();

      asio::steady_timer t(ex);
      if (row.gets_all) {
        // The peer ends its side once it has read ours.
        for (int i = 0; i < 6000 && !paced->over; ++i) {
          t.expires_after(10ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        if (paced->clean_end) {
          const Bytes closing_record = peer->record({});
          (void)co_await peer->conn.writer->write_all(closing_record);
          (void)co_await peer->conn.writer->shutdown();
        }
      }
      EXPECT_TRUE(co_await expired_within(watch, row.within)) << "still open";
      const auto closed_after = std::chrono::steady_clock::now() - let_go;
      EXPECT_GE(closed_after, row.not_before) << "closed too soon";
      for (int i = 0; i < 500 && !paced->over; ++i) {
        t.expires_after(10ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      EXPECT_TRUE(paced->over);
      const auto records = open_all(*peer, paced->wire);
      Bytes got;
      for (const auto& r : records) got.insert(got.end(), r.begin(), r.end());
      const bool all = got == data && !records.empty() && records.back().empty() && paced->clean_end;
      EXPECT_EQ(all, row.gets_all) << got.size() << " of " << data.size() << " bytes, "
                                   << (paced->clean_end ? "then the end" : "then a fault");
    });
  }
}

TEST(SecureChannel, LargeWriteIsSplitIntoRecords) {
  vl_test::run_async<void>([](any_io_executor) -> awaitable<void> {
    auto sc_raw = co_await vl_test::secure_vs_raw();
    auto& sc = sc_raw.secure;
    auto& raw = sc_raw.raw;
    const Bytes data = pattern(100000, 3);
    co_await vl_test::put(*sc.writer, data);
    co_await sc.writer->shutdown();
    Bytes joined;
    std::vector<size_t> sizes;
    while (auto r = co_await raw.next_record()) {
      sizes.push_back(r->size());
      joined.insert(joined.end(), r->begin(), r->end());
    }
    EXPECT_EQ(joined, data);
    EXPECT_GE(sizes.size(), 2u);
    if (!sizes.empty()) {
      EXPECT_LE(sizes[0], vl_transport::MAX_RECORD_PLAINTEXT);
    }
  });
}

// Records of every size, many to a socket read and some cut across reads,
// into a pipe that is full and wrapped round its ring when the application
// starts reading in odd-sized pieces.
TEST(SecureChannel, RecordsOfAnySizeReachASlowReaderIntact) {
  vl_test::run_async<void>([](any_io_executor ex) -> awaitable<void> {
    auto sc_raw = co_await vl_test::secure_vs_raw();
    auto& sc = sc_raw.secure;
    auto& raw = sc_raw.raw;
    const size_t sizes[] = {65519, 1, 0, 40000, 65519, 65519, 12345, 0, 65519, 7, 65000, 65519, 30000, 65519, 2};
    Bytes expect, wire;
    uint8_t seed = 0;
    for (int round = 0; round < 3; ++round)
      for (size_t n : sizes) {
        Bytes plain = pattern(n, ++seed);
        expect.insert(expect.end(), plain.begin(), plain.end());
        Bytes rec = raw.record(plain);
        wire.insert(wire.end(), rec.begin(), rec.end());
      }
    vl_core::async::spawn(ex, [](vl_transport::BoxedWriter w, Bytes wire) -> awaitable<void> {
      // A first burst larger than the pipe, then the rest in pieces that cut
      // through record headers and bodies.
      const size_t burst = 700001;
      co_await vl_test::put(*w, std::span(wire).first(burst));
      for (size_t at = burst; at < wire.size(); at += 9999)
        co_await vl_test::put(*w, std::span(wire).subspan(at, std::min<size_t>(9999, wire.size() - at)));
      w.reset();
    }(std::move(raw.conn.writer), wire));
    asio::steady_timer settle(ex, 50ms);
    co_await settle.async_wait(asio::use_awaitable);
    Bytes got, buf(7001);
    for (;;) {
      auto [ec, n] = co_await sc.reader->read_some(buf);
      if (ec || n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    EXPECT_EQ(got.size(), expect.size());
    EXPECT_TRUE(got == expect);
  });
}

// Writes of many sizes, some larger than the pipe, arrive as records of at
// most the largest plaintext, in order and whole.
TEST(SecureChannel, WritesOfManySizesArriveWhole) {
  vl_test::run_async<void>([](any_io_executor ex) -> awaitable<void> {
    auto sc_raw = co_await vl_test::secure_vs_raw();
    auto& sc = sc_raw.secure;
    auto& raw = sc_raw.raw;
    const size_t sizes[] = {1, 65519, 65520, 300000, 3, 262144, 131073, 4 * 1024 * 1024 + 11};
    Bytes expect;
    uint8_t seed = 40;
    for (size_t n : sizes) {
      Bytes b = pattern(n, ++seed);
      expect.insert(expect.end(), b.begin(), b.end());
    }
    vl_core::async::spawn(ex, [](vl_transport::BoxedWriter w, Bytes all, std::vector<size_t> sizes) -> awaitable<void> {
      size_t at = 0;
      for (size_t n : sizes) {
        co_await vl_test::put(*w, std::span(all).subspan(at, n));
        at += n;
      }
      co_await w->shutdown();
    }(std::move(sc.writer), expect, std::vector<size_t>(std::begin(sizes), std::end(sizes))));
    Bytes joined;
    size_t largest = 0;
    while (auto r = co_await raw.next_record()) {
      largest = std::max(largest, r->size());
      joined.insert(joined.end(), r->begin(), r->end());
    }
    EXPECT_LE(largest, vl_transport::MAX_RECORD_PLAINTEXT);
    EXPECT_EQ(joined.size(), expect.size());
    EXPECT_TRUE(joined == expect);
  });
}

// What the peer sends after one good record; each row must end the
// application's reading direction after "good" without any error.
struct BadRecord {
  std::string name;
  std::function<Bytes(vl_test::RawPeer&)> make;
};

std::vector<BadRecord> bad_records() {
  std::vector<BadRecord> rows;
  for (uint8_t len = 0; len < 16; ++len)
    rows.push_back({"length " + std::to_string(len), [len](vl_test::RawPeer&) {
                      Bytes b(2 + len, 0xAB);
                      b[0] = len;
                      b[1] = 0;
                      return b;
                    }});
  rows.push_back({"flipped byte", [](vl_test::RawPeer& p) {
                    Bytes b = p.record(text("tampered"));
                    b[5] ^= 0x20;
                    return b;
                  }});
  rows.push_back({"flipped tag", [](vl_test::RawPeer& p) {
                    Bytes b = p.record(text("tampered"));
                    b.back() ^= 0x01;
                    return b;
                  }});
  rows.push_back({"wrong nonce", [](vl_test::RawPeer& p) { return p.record(text("replayed"), 5); }});
  rows.push_back({"replayed nonce", [](vl_test::RawPeer& p) { return p.record(text("replayed"), 0); }});
  return rows;
}

TEST(SecureChannel, DamagedRecordsEndTheReceivingDirectionQuietly) {
  for (const auto& row : bad_records()) {
    SCOPED_TRACE(row.name);
    vl_test::run_async<void>([&row](any_io_executor) -> awaitable<void> {
      auto sc_raw = co_await vl_test::secure_vs_raw();
    auto& sc = sc_raw.secure;
    auto& raw = sc_raw.raw;
      Bytes wire = raw.record(text("good"));
      Bytes bad = row.make(raw);
      wire.insert(wire.end(), bad.begin(), bad.end());
      Bytes after = raw.record(text("never seen"));
      wire.insert(wire.end(), after.begin(), after.end());
      co_await vl_test::put(*raw.conn.writer, wire);
      // The peer keeps its socket open: the end comes from the bad record.
      auto got = co_await vl_core::async::with_timeout(5s, vl_test::read_to_end(*sc.reader));
      EXPECT_TRUE(got.ok());
      if (got.ok()) {
        EXPECT_EQ(*got, text("good"));
      }
      EXPECT_EQ(sc.reader->end_cause(), vl_transport::StreamErrc::cut_off);
      // The sending direction is not affected.
      co_await vl_test::put(*sc.writer, text("reply"));
      EXPECT_EQ(co_await raw.next_record(), text("reply"));
    });
  }
}

// The reader learns whether the peer closed its direction (the closing
// record, which our writer sends when the application ends its side) or
// whether the connection just stopped, as when the peer's program is killed.
TEST(SecureChannel, TheReaderTellsAClosedDirectionFromACutOne) {
  struct Row {
    const char* name;
    bool closing_record;
    bool data_after;  // an empty record is a close only as the last one
    std::error_code want;
  };
  const Row rows[] = {
      {"closed by the peer", true, false, {}},
      {"socket closed without the closing record", false, false, vl_transport::StreamErrc::cut_off},
      {"an empty record with data after it", true, true, vl_transport::StreamErrc::cut_off},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    vl_test::run_async<void>([&row](any_io_executor) -> awaitable<void> {
      auto sc_raw = co_await vl_test::secure_vs_raw();
      auto& sc = sc_raw.secure;
      auto& raw = sc_raw.raw;
      Bytes wire = raw.record(text("data"));
      if (row.closing_record) {
        Bytes close = raw.record({});
        wire.insert(wire.end(), close.begin(), close.end());
      }
      if (row.data_after) {
        Bytes more = raw.record(text("more"));
        wire.insert(wire.end(), more.begin(), more.end());
      }
      co_await vl_test::put(*raw.conn.writer, wire);
      raw.conn.writer.reset();
      raw.conn.reader.reset();
      auto got = co_await vl_core::async::with_timeout(5s, vl_test::read_to_end(*sc.reader));
      EXPECT_TRUE(got.ok() && *got == text(row.data_after ? "datamore" : "data"));
      EXPECT_EQ(sc.reader->end_cause(), row.want);
    });
  }
  // Between two of our own ends: shutting the writer down closes, and the
  // cause on the other side stays empty.
  vl_test::run_async<void>([](any_io_executor) -> awaitable<void> {
    auto [client, server] = co_await vl_test::secure_pair();
    co_await vl_test::put(*server.writer, text("last words"));
    (void)co_await server.writer->shutdown();
    auto got = co_await vl_core::async::with_timeout(5s, vl_test::read_to_end(*client.reader));
    EXPECT_TRUE(got.ok() && *got == text("last words"));
    EXPECT_EQ(client.reader->end_cause(), std::error_code{});
  });
}

// A peer that speaks raw bytes to our responder during the handshake.
SecureError responder_error(Bytes from_peer, bool close_after) {
  return vl_test::run_async<SecureError>([&](any_io_executor) -> awaitable<SecureError> {
    auto client_server = co_await vl_test::tcp_pair();
    auto& client = client_server.client;
    auto& server = client_server.server;
    if (!from_peer.empty()) co_await vl_test::put(*client.writer, from_peer);
    if (close_after) client.writer.reset();
    auto r = co_await secure::accept(std::move(server), vl_test::random_key());
    if (r.ok()) co_return SecureError::handshake("unexpected success");
    co_return r.error();
  });
}

TEST(SecureHandshake, BadInputFromTheInitiator) {
  struct Row {
    const char* what;
    Bytes wire;
    bool close;
    std::string want;
  };
  Bytes mid(2 + 10, 0x11);
  mid[0] = 32;
  mid[1] = 0;
  Bytes short_msg = {5, 0, 1, 2, 3, 4, 5};
  const Row rows[] = {
      {"zero length", {0, 0}, false, "peer sent a frame of 0 bytes, which is not a valid Noise message"},
      {"closed mid-message", mid, true, "io: early eof"},
      {"closed inside the length", {7}, true, "io: early eof"},
      {"closed before anything", {}, true, "io: early eof"},
      {"too short for a key", short_msg, true, "handshake failed: message is too short"},
  };
  for (const auto& row : rows) {
    auto e = responder_error(row.wire, row.close);
    EXPECT_EQ(e.display(), row.want) << row.what;
  }
  EXPECT_EQ(responder_error({0, 0}, false).frame_length(), 0u);
}

TEST(SecureHandshake, InitiatorRefusesAForgedReply) {
  auto e = vl_test::run_async<std::string>([](any_io_executor) -> awaitable<std::string> {
    auto client_server = co_await vl_test::tcp_pair();
    auto& client = client_server.client;
    auto& server = client_server.server;
    Bytes forged(2 + 96, 0x5a);
    forged[0] = 96;
    forged[1] = 0;
    co_await vl_test::put(*server.writer, forged);
    auto r = co_await secure::connect(std::move(client), vl_test::random_key());
    co_return r.ok() ? std::string("unexpected success") : r.error().display();
  });
  EXPECT_EQ(e, "handshake failed: decryption failed");
}

TEST(SecureHandshake, PeerClosingMidHandshakeGivesEarlyEof) {
  // The responder reads message 1 and then hangs up before answering.
  auto e = vl_test::run_async<std::string>([](any_io_executor) -> awaitable<std::string> {
    auto client_server = co_await vl_test::tcp_pair();
    auto& client = client_server.client;
    auto& server = client_server.server;
    auto r = co_await vl_core::async::with_timeout(
        5s, [](vl_transport::Conn client, vl_transport::Conn server) -> awaitable<std::string> {
          auto ex = co_await asio::this_coro::executor;
          vl_core::async::spawn(ex, [](vl_transport::Conn s) -> awaitable<void> {
            (void)co_await secure::read_handshake(*s.reader);
          }(std::move(server)));
          auto r = co_await secure::connect(std::move(client), vl_test::random_key());
          co_return r.ok() ? std::string("unexpected success") : r.error().to_any().full_text();
        }(std::move(client), std::move(server)));
    co_return r.ok() ? *r : std::string("timed out");
  });
  EXPECT_EQ(e, "io: early eof");
}

}  // namespace
