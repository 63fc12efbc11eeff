// The session stream: framing limits, clean and early ends, the reader's
// back-pressure, and the writer's end, over the in-memory pipe and a secure
// channel on 127.0.0.1.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <variant>

#include "support/runtime.h"
#include "support/secure_pair.h"
#include "vl_core/async/timeout.h"
#include "vl_session/stream/stream.h"
#include "vl_transport/pipe.h"
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/steady_timer.hpp>
#include "vl_transport/tcp.h"
#include "vl_transport/secure.h"
#include "desktop_peer.h"
#include "slow_peer.h"

namespace {

using namespace vl_session::stream;
namespace stream = vl_session::stream;
using namespace std::chrono_literals;
using vl_core::async::Queue;
using vl_test::run_void;

std::vector<uint8_t> header(uint8_t kind, uint32_t len) {
  return {kind, uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
}

// What the consumer of a reader queue sees: messages, then an error text or nothing.
struct Seen {
  std::vector<stream::DesktopMsg> msgs;
  std::optional<std::string> error;
};

asio::awaitable<Seen> drain(Queue<stream::ReaderItem> q) {
  Seen s;
  while (auto item = co_await q.receive()) {
    if (auto* m = std::get_if<stream::DesktopMsg>(&*item)) s.msgs.push_back(std::move(*m));
    else s.error = std::get<vl_core::AnyError>(*item).full_text();
  }
  co_return s;
}

// Feeds `bytes` into a fresh pipe, ends it (with `cause`, as the secure
// channel ends a direction that was cut), and reads everything.
Seen read_bytes(std::vector<uint8_t> bytes, std::error_code cause = {}) {
  vl_test::Runtime rt;
  return rt.run([](std::vector<uint8_t> bytes, std::error_code cause) -> asio::awaitable<Seen> {
    auto ex = co_await asio::this_coro::executor;
    auto p = vl_transport::duplex_pipe(ex, 1 << 20);
    auto q = stream::spawn_reader(ex, std::move(p.b.reader));
    co_await vl_test::put(*p.a.writer, bytes);
    if (cause) p.a.writer->end_with(cause);
    p.a.writer.reset();
    co_return co_await drain(q);
  }(std::move(bytes), cause));
}

TEST(DesktopStream, EndsAndLimits) {
  auto whole = header(stream::KIND_JSON, 2);
  whole.push_back('{');
  whole.push_back('}');
  struct Case {
    const char* what;
    std::vector<uint8_t> tail;  // after one whole message
    size_t msgs;
    std::optional<std::string> error;
    std::error_code cause = {};  // why the stream ended, as the secure channel tells it
  };
  const std::error_code reset = std::make_error_code(std::errc::connection_reset);
  const std::error_code timed_out = std::make_error_code(std::errc::timed_out);
  auto cut = [](std::vector<uint8_t> v, size_t n) { v.resize(n); return v; };
  std::vector<Case> cases = {
      {"closed at a boundary", {}, 1, std::nullopt},
      {"1 header byte", cut(header(1, 3), 1), 1, std::nullopt},
      {"4 header bytes", cut(header(1, 3), 4), 1, std::nullopt},
      {"inside a body", {1, 3, 0, 0, 0, 'a'}, 1, "early eof"},
      // An end inside a body tells what cut the connection; one without the
      // peer's closing record and no other fault stays "early eof".
      {"inside a body, the connection reset", {1, 3, 0, 0, 0, 'a'}, 1, reset.message(), reset},
      {"inside a body, the partner gone silent", {1, 3, 0, 0, 0, 'a'}, 1, timed_out.message(), timed_out},
      {"inside a body, cut off", {1, 3, 0, 0, 0, 'a'}, 1, "early eof", vl_transport::StreamErrc::cut_off},
      {"inside a header, the connection reset", cut(header(1, 3), 2), 1, std::nullopt, reset},
      // A frame of exactly the limit is accepted: the stream then ends inside its body.
      {"frame at the limit", header(stream::KIND_FRAME, 67108864), 1, "early eof"},
      {"frame over the limit", header(stream::KIND_FRAME, 67108865), 1,
       "peer sent a 67108865 byte message; the limit is 67108864"},
      {"json over the limit", header(stream::KIND_JSON, 4194305), 1, "peer sent a 4194305 byte message; the limit is 4194304"},
      {"chunk over the limit", header(stream::KIND_CHUNK, 4194305), 1,
       "peer sent a 4194305 byte message; the limit is 4194304"},
      {"kind 0 over the limit", header(0, 4194305), 1, "peer sent a 4194305 byte message; the limit is 4194304"},
      {"kind 200 over the limit", header(200, 4194305), 1, "peer sent a 4194305 byte message; the limit is 4194304"},
      {"kind 200 within it", {200, 1, 0, 0, 0, 'z'}, 2, std::nullopt},
      {"empty body", header(stream::KIND_CHUNK, 0), 2, std::nullopt},
  };
  for (const auto& c : cases) {
    auto bytes = whole;
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    Seen s = read_bytes(bytes, c.cause);
    EXPECT_EQ(s.msgs.size(), c.msgs) << c.what;
    EXPECT_EQ(s.error, c.error) << c.what;
    ASSERT_GE(s.msgs.size(), 1u);
    EXPECT_EQ(s.msgs[0].kind, stream::KIND_JSON);
    EXPECT_EQ(std::string(s.msgs[0].body.begin(), s.msgs[0].body.end()), "{}");
  }
  Seen odd = read_bytes({200, 1, 0, 0, 0, 'z', stream::KIND_CHUNK, 0, 0, 0, 0});
  ASSERT_EQ(odd.msgs.size(), 2u);
  EXPECT_EQ(odd.msgs[0].kind, 200);
  EXPECT_EQ(odd.msgs[0].body, std::vector<uint8_t>{'z'});
  EXPECT_TRUE(odd.msgs[1].body.empty());
}

TEST(DesktopStream, ReaderHoldsEightAndStopsReading) {
  vl_test::Runtime rt;
  run_void(rt, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A pipe that holds just a little more than one message: the writer can
    // only finish when the reader keeps taking.
    auto p = vl_transport::duplex_pipe(ex, 1100);
    auto q = stream::spawn_reader(ex, std::move(p.b.reader));
    std::vector<uint8_t> msg = header(stream::KIND_CHUNK, 1000);
    msg.resize(1005, 0xAB);
    std::atomic<int> written{0};
    vl_core::async::spawn(ex, [](vl_transport::ByteWriter& w, std::vector<uint8_t> msg,
                                 std::atomic<int>& written) -> asio::awaitable<void> {
      for (int i = 0; i < 12; ++i) {
        msg[5] = uint8_t(i);
        if (auto ec = co_await w.write_all(msg)) co_return;
        ++written;
      }
    }(*p.a.writer, msg, written));
    asio::steady_timer t(ex, 300ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_EQ(q.size(), 8u);
    // Eight queued, one held by the reader, at most one more in the pipe.
    EXPECT_LE(written.load(), 10);
    EXPECT_LT(written.load(), 12);
    for (int i = 0; i < 12; ++i) {
      auto item = co_await q.receive();
      if (!item) { ADD_FAILURE() << "queue ended early"; co_return; }
      EXPECT_EQ(std::get<stream::DesktopMsg>(*item).body[0], uint8_t(i));
    }
    EXPECT_EQ(written.load(), 12);
    p.a.writer.reset();
  }());
}

TEST(DesktopStream, WriterWritesWhatIsQueuedThenShutsDown) {
  vl_test::Runtime rt;
  run_void(rt, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = vl_transport::duplex_pipe(ex, 1 << 16);
    auto wq = stream::WriterQueue::make(ex);
    stream::MsgSender second = wq.tx;
    EXPECT_TRUE(wq.tx.send(stream::KIND_JSON, {'a'}));
    EXPECT_TRUE(second.send(stream::KIND_CHUNK, {}));
    EXPECT_TRUE(second.send(7, {'b', 'c'}));
    auto handle = stream::spawn_writer(ex, std::move(p.a.writer), std::move(wq.rx));
    wq.tx.reset();
    second.reset();
    EXPECT_TRUE(co_await handle.wait(2s));
    auto bytes = co_await vl_test::read_to_end(*p.b.reader);
    std::vector<uint8_t> want = {1, 1, 0, 0, 0, 'a', 3, 0, 0, 0, 0, 7, 2, 0, 0, 0, 'b', 'c'};
    EXPECT_EQ(bytes, want);
  }());
}

// The end of a session: the writer drops the pictures and pieces of files
// still queued, and the end of a file some of whose pieces it dropped; the
// message it is writing is finished, and every other one goes out in its
// order before the stream's end.
TEST(DesktopStream, AtTheEndTheWriterDropsPicturesAndFilePiecesAndKeepsTheRestInOrder) {
  auto json = [](std::string text, std::optional<uint64_t> ends = std::nullopt) {
    stream::DesktopMsg m(stream::KIND_JSON, std::vector<uint8_t>(text.begin(), text.end()));
    m.ends_transfer = ends;
    return m;
  };
  auto piece = [](uint64_t id, uint8_t fill) {
    std::vector<uint8_t> body(8 + 2000, fill);
    for (int i = 0; i < 8; ++i) body[i] = uint8_t(id >> (8 * i));
    return stream::DesktopMsg(stream::KIND_CHUNK, std::move(body));
  };
  struct Row {
    const char* what;
    stream::DesktopMsg msg;
    bool arrives;
  };
  const std::vector<Row> rows = {
      {"an answer", json("start 1"), true},
      {"the piece being written when the end comes", piece(1, 0xA1), true},
      {"input", json("key 1"), true},
      {"a picture", stream::DesktopMsg(stream::KIND_FRAME, std::vector<uint8_t>(3000, 0xF0)), false},
      {"a piece of another file", piece(2, 0xB1), false},
      {"the next piece of the first file", piece(1, 0xA2), false},
      {"the end of the first file, cut short", json("end 1", 1), false},
      {"the end of a file all of whose pieces went", json("end 3", 3), true},
      {"input after it", json("key 2"), true},
      {"a last piece of the other file", piece(2, 0xB2), false},
      {"the end of the other file, cut short", json("end 2", 2), false},
      {"a message of another kind", stream::DesktopMsg(7, {'z'}), true},
  };
  vl_test::Runtime rt;
  auto tail = rt.run([](const std::vector<Row>& rows) -> asio::awaitable<std::vector<uint8_t>> {
    auto ex = co_await asio::this_coro::executor;
    // Holds less than a piece: the writer is still inside the first one when the end comes.
    auto p = vl_transport::duplex_pipe(ex, 1024);
    auto wq = stream::WriterQueue::make(ex);
    for (const auto& r : rows) wq.tx.send(r.msg);
    auto handle = stream::spawn_writer(ex, std::move(p.a.writer), std::move(wq.rx));
    // The first message and the first byte of the piece: the piece is under way.
    std::vector<uint8_t> got(5 + rows[0].msg.body.size() + 1);
    if (auto failed = co_await vl_transport::read_exact(*p.b.reader, got)) co_return std::vector<uint8_t>{};
    handle.drop_bulk();
    wq.tx.reset();
    auto rest = co_await vl_test::read_to_end(*p.b.reader);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_TRUE(co_await handle.wait(2s));
    co_return got;
  }(rows));
  Seen s = read_bytes(tail);
  EXPECT_FALSE(s.error) << *s.error;
  std::vector<std::string> want, arrived;
  for (const auto& r : rows)
    if (r.arrives) want.push_back(r.what);
  for (const auto& m : s.msgs) {
    auto it = std::find_if(rows.begin(), rows.end(),
                           [&](const Row& r) { return r.msg.kind == m.kind && r.msg.body == m.body; });
    arrived.push_back(it == rows.end() ? "a message that was never queued" : it->what);
  }
  EXPECT_EQ(arrived, want);
}

TEST(DesktopStream, WriteErrorStopsTheWriterAndLaterSendsAreRefused) {
  vl_test::Runtime rt;
  run_void(rt, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = vl_transport::duplex_pipe(ex, 1 << 16);
    p.b.reader.reset();  // nobody reads: the first write fails
    auto wq = stream::WriterQueue::make(ex);
    for (int i = 0; i < 3; ++i) wq.tx.send(stream::KIND_JSON, {'x'});
    auto handle = stream::spawn_writer(ex, std::move(p.a.writer), std::move(wq.rx));
    EXPECT_TRUE(co_await handle.wait(2s));
    EXPECT_FALSE(wq.tx.send(stream::KIND_JSON, {'y'}));
  }());
}

TEST(DesktopStream, WriterCountsItsBacklogAndGivesUpOnAPeerThatNeverReads) {
  vl_test::Runtime rt;
  run_void(rt, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = vl_transport::duplex_pipe(ex, 1024);  // its reader stays, and never reads
    auto wq = stream::WriterQueue::make(ex, 300ms);
    auto load = wq.load;
    // Answers count, header included; frames and file data are bounded elsewhere.
    for (int i = 0; i < 10; ++i) wq.tx.send(stream::KIND_JSON, std::vector<uint8_t>(995, '{'));
    wq.tx.send(stream::KIND_FRAME, std::vector<uint8_t>(100'000));
    wq.tx.send(stream::KIND_CHUNK, std::vector<uint8_t>(100'000));
    EXPECT_EQ(load->backlog(), 10'000u);
    auto handle = stream::spawn_writer(ex, std::move(p.a.writer), std::move(wq.rx), load);
    // The first message fills the pipe, the second waits for room that never comes.
    EXPECT_TRUE(co_await handle.wait(5s));
    EXPECT_TRUE(load->stalled());
    EXPECT_EQ(load->backlog(), 0u);
    EXPECT_FALSE(wq.tx.send(stream::KIND_JSON, {'x'}));
  }());
  // A peer that reads keeps the writer going, however long it takes overall.
  run_void(rt, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = vl_transport::duplex_pipe(ex, 1024);
    auto wq = stream::WriterQueue::make(ex, 1s);
    auto load = wq.load;
    for (int i = 0; i < 40; ++i) wq.tx.send(stream::KIND_JSON, std::vector<uint8_t>(995, '{'));
    auto handle = stream::spawn_writer(ex, std::move(p.a.writer), std::move(wq.rx), load);
    wq.tx.reset();
    std::vector<uint8_t> got;
    asio::steady_timer pause(ex);
    for (;;) {
      std::array<uint8_t, 512> buf{};
      auto [ec, n] = co_await p.b.reader->read_some(buf);
      if (ec || n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + n);
      pause.expires_after(30ms);  // 40 KB in about 2.4 s: longer than the limit, never idle that long
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(co_await handle.wait(2s));
    EXPECT_EQ(got.size(), 40'000u);
    EXPECT_FALSE(load->stalled());
  }());
}

// A stream that tells when it is aborted and when it goes.
class WatchedWriter final : public vl_transport::ByteWriter {
 public:
  struct Seen {
    std::atomic<bool> aborted{false};
    std::atomic<bool> gone{false};
  };
  WatchedWriter(vl_transport::BoxedWriter inner, std::shared_ptr<Seen> seen)
      : inner_(std::move(inner)), seen_(std::move(seen)) {}
  ~WatchedWriter() override { seen_->gone.store(true); }
  asio::awaitable<std::error_code> write_all(std::span<const uint8_t> buf) override {
    co_return co_await inner_->write_all(buf);
  }
  asio::awaitable<std::error_code> flush() override { co_return co_await inner_->flush(); }
  asio::awaitable<std::error_code> shutdown() override { co_return co_await inner_->shutdown(); }
  void abort() override {
    seen_->aborted.store(true);
    inner_->abort();
  }

 private:
  vl_transport::BoxedWriter inner_;
  std::shared_ptr<Seen> seen_;
};

// Once the writer task has ended, the stream is let go of at once, while the
// handle and the stall watch still live: what the stream holds (a socket,
// and what is tied to its life) does not wait for the last of them. The end
// of a session lets go of a stream whose peer took everything, for the
// stream to close in order; only a peer given up for a stall is aborted.
TEST(DesktopStream, AClosedConnectionIsLetGoOfOnceTheWriterHasEnded) {
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "the peer took everything" : "the peer took nothing for the stall limit");
    vl_test::Runtime rt;
    run_void(rt, [](bool reads) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto p = vl_transport::duplex_pipe(ex, 1024);
      // With 60 s, the stall watch looks only once a second.
      auto wq = stream::WriterQueue::make(ex, reads ? 60s : 300ms);
      for (int i = 0; i < 4; ++i) wq.tx.send(stream::KIND_JSON, std::vector<uint8_t>(995, '{'));
      auto seen = std::make_shared<WatchedWriter::Seen>();
      auto handle = stream::spawn_writer(ex, std::make_unique<WatchedWriter>(std::move(p.a.writer), seen),
                                         std::move(wq.rx), wq.load);
      wq.tx.reset();
      if (reads) {
        auto bytes = co_await vl_test::read_to_end(*p.b.reader);
        EXPECT_EQ(bytes.size(), 4'000u);
        co_await handle.close(2s);
      } else {
        EXPECT_TRUE(co_await handle.wait(5s));
        EXPECT_TRUE(handle.stalled());
      }
      EXPECT_EQ(seen->aborted.load(), !reads) << "a session's end is no abort";
      EXPECT_TRUE(seen->gone.load()) << "the stream outlives the close";
    }(reads));
  }
}

// Over the secure channel the writer waits for room before each piece of a
// file; a peer that takes nothing is given up all the same, the wait ends
// with the connection, and the pieces still queued are never written.
TEST(DesktopStream, AWriterWaitingForRoomGivesUpOnAPeerThatTakesNothing) {
  vl_test::Runtime rt;
  run_void(rt, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ends = co_await vl_test::secure_pair();  // the server end never reads
    auto wq = stream::WriterQueue::make(ex, 500ms);
    auto load = wq.load;
    // Far more than the pipe, the sockets and the peer's side hold.
    for (uint64_t i = 0; i < 400; ++i) {
      std::vector<uint8_t> body(8 + 65536, 0x33);
      for (int b = 0; b < 8; ++b) body[b] = uint8_t(i >> (8 * b));
      wq.tx.send(stream::KIND_CHUNK, std::move(body));
    }
    auto handle = stream::spawn_writer(ex, std::move(ends.client.writer), std::move(wq.rx), load);
    EXPECT_TRUE(co_await handle.wait(10s));
    EXPECT_TRUE(load->stalled());
    EXPECT_TRUE(handle.stalled());
    EXPECT_FALSE(wq.tx.send(stream::KIND_JSON, {'x'}));
  }());
}

// The host's end of a secure channel over 127.0.0.1, and a viewer driven by
// hand at the other, whose socket `shape` sets up before it connects.
struct HostAndViewer {
  vl_transport::SecureConn host;
  std::shared_ptr<vl_test::RawPeer> viewer;
};
asio::awaitable<HostAndViewer> host_and_viewer(std::function<void(asio::ip::tcp::socket&)> shape) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor listener(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket s(ex);
  s.open(asio::ip::tcp::v4());
  shape(s);
  co_await s.async_connect(listener.local_endpoint(), asio::use_awaitable);
  auto accepted = co_await vl_transport::tcp::accept(listener);
  auto dialled = vl_transport::tcp::from_stream(std::move(s), vl_transport::Route::Lan);
  if (!accepted.ok() || !dialled.ok()) throw std::runtime_error("no loopback connection");
  Queue<vl_transport::SecureResult<vl_transport::SecureConn>> done(ex, 1);
  vl_core::async::spawn(ex, [](vl_transport::Conn c, auto done) -> asio::awaitable<void> {
    done.try_send(co_await vl_transport::secure::accept(std::move(c), vl_test::random_key()));
  }(std::move(accepted).value(), done));
  auto viewer = std::make_shared<vl_test::RawPeer>(co_await vl_test::raw_initiator(std::move(dialled).value()));
  auto host = co_await done.receive();
  if (!host || !host->ok()) throw std::runtime_error("no secure channel");
  co_return HostAndViewer{std::move(*host).value(), std::move(viewer)};
}

// A session's end hands its writer's drain to the closing rule, not the
// stall limit: a viewer that takes a few KiB now and then (less than the
// rule's pace) of the answers left for it has the connection cut at about
// the rule's limit, and with it everything tied to the socket's life (an
// agent's permit), rather than being kept as long as it takes anything
// within each stall limit.
TEST(DesktopStream, AnEndedSessionsDrainFollowsTheClosingRule) {
  const auto before = vl_transport::secure::closing();
  vl_transport::secure::set_closing({1s, 16 * 1024, 60s});
  vl_test::Runtime rt;
  run_void(rt, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Named, not made inside the awaited call: g++ 12 destroys such
    // temporaries of a `co_await` expression twice.
    const std::function<void(asio::ip::tcp::socket&)> shape = [](asio::ip::tcp::socket& s) {
      // The viewer's kernel takes little more than the viewer reads.
      s.set_option(asio::socket_base::receive_buffer_size(4096));
    };
    auto ends = co_await host_and_viewer(shape);
    auto conn = std::move(ends.host);
    auto viewer = ends.viewer;
    auto tied = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = tied;
    EXPECT_TRUE(conn.life.keep(std::move(tied)));

    // The stall limit of the program: a viewer taking something every few
    // seconds never reaches it.
    auto wq = stream::WriterQueue::make(ex, 60s);
    for (int i = 0; i < 400; ++i) wq.tx.send(stream::KIND_JSON, std::vector<uint8_t>(1000, '{'));
    auto handle = stream::spawn_writer(ex, std::move(conn.writer), std::move(wq.rx), wq.load);
    wq.tx.reset();
    conn.reader.reset();
    // The viewer ended its side and takes 4 KiB every 500 ms.
    vl_core::async::spawn(ex, [](std::shared_ptr<vl_test::RawPeer> v) -> asio::awaitable<void> {
      const std::vector<uint8_t> closing = v->record({});
      (void)co_await v->conn.writer->write_all(closing);
      (void)co_await v->conn.writer->shutdown();
      asio::steady_timer t(co_await asio::this_coro::executor);
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto [ec, n] = co_await v->conn.reader->read_some(buf);
        if (ec || n == 0) co_return;
        t.expires_after(500ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    }(viewer));
    const auto ended_at = std::chrono::steady_clock::now();
    co_await handle.close(2s);
    asio::steady_timer t(ex);
    while (!watch.expired() && std::chrono::steady_clock::now() - ended_at < 8s) {
      t.expires_after(20ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(watch.expired()) << "the connection outlived the closing rule";
    EXPECT_FALSE(handle.stalled());
    // Closing it ends the writer's wait on the viewer.
    EXPECT_TRUE(co_await handle.wait(5s));
    viewer->conn.writer->abort();
  }());
  vl_transport::secure::set_closing(before);
}

// A viewer that reads in bursts: at a fixed period, or at the periods
// given in turn, it takes at most `per` bytes, for as long as they come
// within a moment, then nothing until the next burst; the first burst is at
// once, or at `first`. Remembers when and how the stream under it ended.
class BurstReader final : public vl_transport::ByteReader {
 public:
  using Clock = std::chrono::steady_clock;
  BurstReader(vl_transport::BoxedReader inner, size_t per, std::chrono::milliseconds period)
      : BurstReader(std::move(inner), per, {period}, Clock::now()) {}
  BurstReader(vl_transport::BoxedReader inner, size_t per, std::vector<std::chrono::milliseconds> periods,
              Clock::time_point first)
      : inner_(std::move(inner)), per_(per), periods_(std::move(periods)), next_(first) {}
  asio::awaitable<std::pair<std::error_code, size_t>> read_some(std::span<uint8_t> out) override {
    for (;;) {
      const auto now = Clock::now();
      if (left_ > 0 && now < burst_end_) {
        auto got = co_await vl_core::async::with_timeout(burst_end_ - now,
                                                         inner_->read_some(out.first(std::min(out.size(), left_))));
        if (!got.ok()) {
          left_ = 0;
          continue;
        }
        auto [ec, n] = *got;
        if (ec || n == 0) {
          errored_.store(static_cast<bool>(ec));
          ended_at_.store(Clock::now().time_since_epoch().count());
          ended_.store(true);
        }
        left_ -= std::min(left_, n);
        co_return std::pair{ec, n};
      }
      asio::steady_timer t(co_await asio::this_coro::executor, next_);
      co_await t.async_wait(asio::use_awaitable);
      left_ = per_;
      burst_end_ = next_ + BURST;
      next_ += periods_[turn_++ % periods_.size()];
    }
  }
  // Safe from any thread: the test looks while the viewer's task reads.
  bool ended_cleanly() const { return ended_.load() && !errored_.load(); }
  std::optional<Clock::time_point> ended_at() const {
    if (!ended_.load()) return std::nullopt;
    return Clock::time_point(Clock::duration(ended_at_.load()));
  }

 private:
  static constexpr std::chrono::milliseconds BURST{300};
  vl_transport::BoxedReader inner_;
  size_t per_;
  std::vector<std::chrono::milliseconds> periods_;
  size_t turn_ = 0;
  Clock::time_point next_, burst_end_;
  size_t left_ = 0;
  std::atomic<bool> errored_{false};
  std::atomic<Clock::rep> ended_at_{0};
  std::atomic<bool> ended_{false};
};

// What a viewer reading in bursts got of the host's messages. Written by the
// viewer's task, read by the test's.
struct Answers {
  std::atomic<int> answers{0};
  std::atomic<bool> closing_record{false};
};
// The host's end of a secure channel over 127.0.0.1 to a viewer that ends
// its side at once and then reads what comes, in bursts (`BurstReader`, the
// first at `first`, else at once), counting the answers. Its socket has a
// receive buffer of 16 KiB (the kernel doubles what it is asked) and the
// segments of an Ethernet line rather than the loopback's.
struct BurstyViewer {
  vl_transport::SecureConn host;
  std::shared_ptr<vl_test::RawPeer> viewer;
  BurstReader* reads;  // the viewer's reader, alive with `viewer`
  std::shared_ptr<Answers> got;

  // What the viewer got by the time its reads ended (or 60 s after `from`,
  // the session's end), counted from `from`.
  struct Ending {
    int answers = 0;
    bool closing_record = false, clean = false;
    std::chrono::steady_clock::duration took{};
  };
  asio::awaitable<Ending> ending(std::chrono::steady_clock::time_point from) {
    using Clock = std::chrono::steady_clock;
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!reads->ended_at() && Clock::now() - from < 60s) {
      t.expires_after(50ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    // The viewer's last read of the records.
    t.expires_after(200ms);
    co_await t.async_wait(asio::use_awaitable);
    Ending e;
    e.answers = got->answers.load();
    e.closing_record = got->closing_record.load();
    e.clean = reads->ended_cleanly();
    e.took = reads->ended_at().value_or(Clock::now()) - from;
    co_return e;
  }
};
asio::awaitable<BurstyViewer> bursty_viewer(size_t per, std::vector<std::chrono::milliseconds> periods,
                                            std::optional<std::chrono::steady_clock::time_point> first = {}) {
  auto ex = co_await asio::this_coro::executor;
  // Named, not made inside the awaited call (g++ 12).
  const std::function<void(asio::ip::tcp::socket&)> shape = [](asio::ip::tcp::socket& s) {
    s.set_option(asio::socket_base::receive_buffer_size(8192));
    const int segment = 1448;
    EXPECT_EQ(::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment), 0);
  };
  auto ends = co_await host_and_viewer(shape);
  auto bursts = std::make_unique<BurstReader>(std::move(ends.viewer->conn.reader), per, std::move(periods),
                                             first.value_or(std::chrono::steady_clock::now()));
  BurstReader* reads = bursts.get();
  ends.viewer->conn.reader = std::move(bursts);
  auto got = std::make_shared<Answers>();
  vl_core::async::spawn(ex, [](std::shared_ptr<vl_test::RawPeer> v, std::shared_ptr<Answers> got) -> asio::awaitable<void> {
    const std::vector<uint8_t> closing = v->record({});
    (void)co_await v->conn.writer->write_all(closing);
    (void)co_await v->conn.writer->shutdown();
    vl_test::RecordStream records(*v);
    for (;;) {
      auto m = co_await stream::read_msg(records);
      if (!m.ok() || !*m) break;
      if ((*m)->kind == stream::KIND_JSON) ++got->answers;
    }
    got->closing_record.store(records.closed());
  }(ends.viewer, got));
  co_return BurstyViewer{std::move(ends.host), std::move(ends.viewer), reads, std::move(got)};
}

// At a session's end nothing of the session's own holds back its last
// answers (the bounds that keep file data small in front of input follow
// what the link took, and no input can come any more), so the closing rule
// judges only the viewer. A viewer that reads in bursts through a small
// receive buffer, above the rule's pace, gets every answer and an orderly
// end; one just above it is kept, reading, until the rule's total; one
// below it is cut within a few windows; and one that takes everything
// while the session's last answers come slowly is not judged for the time
// in which it had nothing to take. The rule is shortened tenfold: a
// window of 3 s, 16 KiB a window, 30 s in all; the rows run side by side.
TEST(DesktopStream, AnEndedSessionsDrainJudgesOnlyTheViewer) {
  const auto before = vl_transport::secure::closing();
  const vl_transport::secure::Closing rule{3000ms, 16 * 1024, 30s};
  vl_transport::secure::set_closing(rule);
  constexpr int ANSWERS = 250;
  enum class End { Everything, KeptToTheTotal, CutSoon };
  struct Row {
    const char* what;
    size_t per;
    std::chrono::milliseconds period;
    End end;
    // The session's last answers come one at a time this far apart, after
    // the close, with nothing for the viewer to take in between.
    std::chrono::milliseconds answers_apart{0};
  };
  constexpr int SLOW_ANSWERS = 5;
  const Row rows[] = {
      {"24,576 bytes every 2 s", 24576, 2000ms, End::Everything},
      {"12,000 bytes every 3 s", 12000, 3000ms, End::CutSoon},
      {"a viewer that takes everything, answers 4 s apart", 1 << 20, 100ms, End::Everything, 4000ms},
      {"16,896 bytes every 2.85 s", 16896, 2850ms, End::KeptToTheTotal},
  };
  using Seen = BurstyViewer::Ending;
  auto one = [](Row row) -> asio::awaitable<Seen> {
    auto ex = co_await asio::this_coro::executor;
    // Named, not made inside the awaited call (g++ 12).
    const std::vector<std::chrono::milliseconds> periods{row.period};
    auto ends = co_await bursty_viewer(row.per, periods);
    auto conn = std::move(ends.host);

    // Pictures while the session lives teach the writer how little the
    // viewer takes; the session then ends with its last answers queued.
    auto wq = stream::WriterQueue::make(ex, 60s);
    auto handle = stream::spawn_writer(ex, std::move(conn.writer), std::move(wq.rx), wq.load);
    for (int i = 0; i < 40; ++i) wq.tx.send(stream::KIND_FRAME, std::vector<uint8_t>(8192, 1));
    asio::steady_timer t(ex, 2500ms);
    co_await t.async_wait(asio::use_awaitable);
    handle.drop_bulk();
    conn.reader.reset();
    const auto ended_at = std::chrono::steady_clock::now();
    if (row.answers_apart == 0ms) {
      for (int i = 0; i < ANSWERS; ++i) wq.tx.send(stream::KIND_JSON, std::vector<uint8_t>(1000, '{'));
      wq.tx.reset();
      co_await handle.close(2s);
    } else {
      using namespace asio::experimental::awaitable_operators;
      auto slowly = [](stream::MsgSender tx, std::chrono::milliseconds apart) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (int i = 0; i < SLOW_ANSWERS; ++i) {
          t.expires_after(apart);
          co_await t.async_wait(asio::use_awaitable);
          tx.send(stream::KIND_JSON, std::vector<uint8_t>(1000, '{'));
        }
      };
      co_await (handle.close(2s) && slowly(std::move(wq.tx), row.answers_apart));
    }
    const Seen s = co_await ends.ending(ended_at);
    ends.viewer->conn.writer->abort();
    co_return s;
  };
  vl_test::Runtime rt;
  std::vector<Seen> seen(std::size(rows));
  run_void(rt, [](auto one, const Row* rows, std::vector<Seen>& seen) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b, c, d] = co_await (one(rows[0]) && one(rows[1]) && one(rows[2]) && one(rows[3]));
    seen = {a, b, c, d};
  }(one, rows, seen));
  vl_transport::secure::set_closing(before);

  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    const auto& s = seen[i];
    SCOPED_TRACE(row.what);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(s.took).count();
    switch (row.end) {
      case End::Everything:
        EXPECT_EQ(s.answers, row.answers_apart == 0ms ? ANSWERS : SLOW_ANSWERS) << "after " << took << " ms";
        EXPECT_TRUE(s.closing_record && s.clean) << "not an orderly end, after " << took << " ms";
        EXPECT_LT(s.took, rule.total);
        break;
      case End::KeptToTheTotal:
        EXPECT_FALSE(s.clean);
        EXPECT_GE(s.took, rule.total - 1s) << "cut before the rule's total";
        EXPECT_LT(s.took, rule.total + 10s);
        EXPECT_GT(s.answers, ANSWERS / 3) << "kept, but not reading";
        break;
      case End::CutSoon:
        EXPECT_FALSE(s.clean);
        EXPECT_LT(s.answers, ANSWERS);
        EXPECT_GE(s.took, rule.linger - 500ms);
        EXPECT_LT(s.took, 8 * rule.linger);
        break;
    }
  }
}

// The stall watch ends with the session: from its end the closing rule
// alone judges the viewer, and the rule lets a viewer that reads in lumps go
// longer than the stall limit without taking a byte (what a lump brings
// beyond a window's share carries over the next window). Both are shortened
// tenfold and so stand to each other as in the program: a window of 3 s,
// 16 KiB a window, 40 s in all, and a stall limit of 6 s. A viewer that takes
// 48 KiB lumps 7.5 s and 4.5 s apart in turn, the first half a second into
// the rule's first window, never has two windows without a lump, so it
// gets every answer and an orderly end. The same viewer while the session
// lives is given up at the stall limit, for a stall; one that takes nothing
// after the session's end is cut by the rule, which is no stall. The rows
// run side by side.
TEST(DesktopStream, AnEndedSessionsDrainOutlastsTheStallLimit) {
  const auto before = vl_transport::secure::closing();
  vl_transport::secure::set_closing({3000ms, 16 * 1024, 40s});
  constexpr int ANSWERS = 250;
  enum class End { Everything, Stalled, CutByTheRule };
  struct Row {
    const char* what;
    // The session lives on until its writer gives up on the viewer, and
    // ends then, as the session loop does.
    bool lives_on;
    // The viewer's first lump, after the session's end (or when it would
    // have ended), where the rule's first window starts. Half a second in,
    // the next comes 7.5 s later, a second before the third window ends,
    // the one after 4.5 s later, half a second into the fifth, and every
    // 12 s (four windows) it all repeats: a lump may come a second late on
    // a loaded machine and still be in its window, and each gap of 7.5 s
    // is longer than the stall limit and the watch's look after it.
    std::chrono::milliseconds first;
    End end;
  };
  const Row rows[] = {
      {"48 KiB lumps 7.5 s and 4.5 s apart after the session's end", false, 500ms, End::Everything},
      {"the same lumps while the session lives", true, 500ms, End::Stalled},
      {"nothing taken until 10 s after the session's end", false, 10s, End::CutByTheRule},
  };
  struct Seen : BurstyViewer::Ending {
    bool writer_ended = false, stalled = false, load_stalled = false;
  };
  auto one = [](Row row) -> asio::awaitable<Seen> {
    using Clock = std::chrono::steady_clock;
    auto ex = co_await asio::this_coro::executor;
    // The session ends (or would) before the stall limit has passed: the
    // viewer takes nothing until then.
    const auto end_at = Clock::now() + 2500ms;
    // Named, not made inside the awaited call (g++ 12).
    const std::vector<std::chrono::milliseconds> lumps{7500ms, 4500ms};
    auto ends = co_await bursty_viewer(48 * 1024, lumps, end_at + row.first);
    auto conn = std::move(ends.host);
    auto wq = stream::WriterQueue::make(ex, 6s);
    auto load = wq.load;
    auto handle = stream::spawn_writer(ex, std::move(conn.writer), std::move(wq.rx), load);
    // Pictures, more than the viewer takes: while the session lives the
    // writer always waits on it.
    for (int i = 0; i < 40; ++i) wq.tx.send(stream::KIND_FRAME, std::vector<uint8_t>(8192, 1));
    asio::steady_timer t(ex, end_at);
    co_await t.async_wait(asio::use_awaitable);
    if (row.lives_on) (void)co_await handle.wait(30s);
    handle.drop_bulk();
    conn.reader.reset();
    for (int i = 0; i < ANSWERS; ++i) wq.tx.send(stream::KIND_JSON, std::vector<uint8_t>(1000, '{'));
    wq.tx.reset();
    co_await handle.close(2s);
    Seen s{co_await ends.ending(end_at)};
    s.writer_ended = co_await handle.wait(20s);
    s.stalled = handle.stalled();
    s.load_stalled = load->stalled();
    ends.viewer->conn.writer->abort();
    co_return s;
  };
  vl_test::Runtime rt;
  std::vector<Seen> seen(std::size(rows));
  run_void(rt, [](auto one, const Row* rows, std::vector<Seen>& seen) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b, c] = co_await (one(rows[0]) && one(rows[1]) && one(rows[2]));
    seen = {a, b, c};
  }(one, rows, seen));
  vl_transport::secure::set_closing(before);

  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    const auto& s = seen[i];
    SCOPED_TRACE(row.what);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(s.took).count();
    EXPECT_TRUE(s.writer_ended);
    // The queue's count and the handle tell the same.
    EXPECT_EQ(s.load_stalled, s.stalled);
    switch (row.end) {
      case End::Everything:
        EXPECT_EQ(s.answers, ANSWERS) << "after " << took << " ms";
        EXPECT_TRUE(s.closing_record && s.clean) << "not an orderly end, after " << took << " ms";
        EXPECT_FALSE(s.stalled) << "given up for a stall after the session's end";
        break;
      case End::Stalled:
        EXPECT_TRUE(s.stalled) << "a viewer that took nothing for the stall limit was kept";
        EXPECT_FALSE(s.clean || s.closing_record) << "an orderly end, after " << took << " ms";
        break;
      case End::CutByTheRule:
        EXPECT_FALSE(s.clean || s.closing_record) << "an orderly end, after " << took << " ms";
        EXPECT_LT(s.answers, ANSWERS);
        EXPECT_FALSE(s.stalled) << "the closing rule's cut taken for a stall";
        break;
    }
  }
}

TEST(DesktopStream, OverTheSecureChannel) {
  vl_test::Runtime rt;
  run_void(rt, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pair = co_await vl_test::tcp_pair();
    vl_core::async::Queue<vl_transport::SecureResult<vl_transport::SecureConn>> done(ex, 1);
    vl_core::async::spawn(ex, [](vl_transport::Conn c, auto done) -> asio::awaitable<void> {
      done.try_send(co_await vl_transport::secure::accept(std::move(c), vl_test::random_key()));
    }(std::move(pair.server), done));
    auto a = co_await vl_transport::secure::connect(std::move(pair.client), vl_test::random_key());
    auto b = co_await done.receive();
    EXPECT_TRUE(a.ok() && b && b->ok());
    auto wq = stream::WriterQueue::make(ex);
    // A body over the reader's limit is written all the same and refused by the peer.
    std::vector<uint8_t> big(300'000, 0x5A);
    wq.tx.send(stream::KIND_FRAME, big);
    wq.tx.send(stream::KIND_JSON, std::vector<uint8_t>(4'194'305, ' '));
    auto handle = stream::spawn_writer(ex, std::move(a->writer), std::move(wq.rx));
    auto q = stream::spawn_reader(ex, std::move(b->value().reader));
    Seen s = co_await drain(q);
    EXPECT_EQ(s.msgs.size(), 1u);
    if (!s.msgs.empty()) {
      EXPECT_EQ(s.msgs[0].body, big);
    }
    EXPECT_EQ(s.error, "peer sent a 4194305 byte message; the limit is 4194304");
    wq.tx.reset();
    co_await handle.wait(2s);
  }());
}

// The bounds on file data in front of later messages follow what the link
// takes: half a second of it, never more than `BULK_MOST`, and soon less
// when the link slows.
struct PaceCase {
  const char* name;
  // The link's speed in bytes per second from each time on, in order.
  std::vector<std::pair<std::chrono::milliseconds, uint64_t>> speeds;
  std::chrono::milliseconds until;
  // What the bound on everything together may be at the end.
  size_t least, most;
};

TEST(DesktopStream, BulkBoundsFollowTheLinkAndShrinkSoonWhenItSlows) {
  using Clock = LinkPace::Clock;
  const PaceCase cases[] = {
      {"a 100 Mbit/s line", {{0ms, 12'500'000}}, 2000ms, BULK_MOST, BULK_MOST},
      {"a link on 127.0.0.1: what it takes in a moment", {{0ms, 400'000'000}}, 2000ms, 1'900'000, 2'100'000},
      {"a 50 KB/s line: half a second of it", {{0ms, 50'000}}, 2000ms, 22'000, 26'000},
      {"a 5 KB/s line: the least", {{0ms, 5'000}}, 2000ms, BULK_LEAST, BULK_LEAST},
      {"a fast line slowed to 50 KB/s half a second ago",
       {{0ms, 12'500'000}, {1000ms, 50'000}},
       1000ms + BULK_TIME + 2 * LinkPace::LOOK,
       22'000,
       26'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = Clock::time_point{} + 1000s;
    LinkPace pace(t0, 0);
    double taken = 0;
    for (auto t = 0ms; t <= c.until; t += 10ms) {
      uint64_t speed = 0;
      for (const auto& [from, s] : c.speeds)
        if (t >= from) speed = s;
      if (t > 0ms) taken += double(speed) / 100;
      pace.look(t0 + t, uint64_t(taken));
      const auto& b = pace.bounds();
      // Together never more than the fixed bound, or a moment of a link far
      // faster than 100 Mbit/s.
      EXPECT_EQ(b.total, b.queued + b.ahead + b.unsent);
      EXPECT_LE(b.total, std::max<size_t>(BULK_MOST, speed * BULK_MOMENT.count() / 1000 + speed / 100));
      EXPECT_GE(b.total, BULK_LEAST);
      // Several pieces fit in the senders' part.
      EXPECT_LE(b.piece * 3, b.queued);
      EXPECT_GE(b.piece, 1u);
      EXPECT_LE(b.piece, MOST_PIECE);
    }
    EXPECT_GE(pace.bounds().total, c.least);
    EXPECT_LE(pace.bounds().total, c.most);
    // A slow link gets small pieces, a fast one the largest.
    if (c.most <= 26'000) EXPECT_LE(pace.bounds().piece, 8'192u);
    if (c.least >= BULK_MOST) EXPECT_GE(pace.bounds().piece, 48'000u);
  }

  // A burst (a token bucket's, a window's acknowledgement) is counted as
  // what it is, not scaled up to a speed.
  const auto t0 = Clock::time_point{} + 1000s;
  LinkPace burst(t0, 0);
  EXPECT_TRUE(burst.look(t0 + LinkPace::LOOK, 40'000));
  EXPECT_EQ(burst.bounds().total, 40'000u);
  // A pause in bulk data starts over from the least.
  EXPECT_FALSE(burst.look(t0 + LinkPace::LOOK + SPEED_LIFE, 40'000));
  EXPECT_EQ(burst.bounds().total, BULK_LEAST);
}

// The senders' share of the bound holds when they are woken together, and
// lapses to the least when the writer stops measuring.
TEST(DesktopStream, FileSendersTakeRoomWithinTheBoundTogether) {
  asio::io_context io;
  WriterLoad load(io.get_executor(), WriterLoad::Clock::duration::max());
  EXPECT_EQ(load.piece(), MOST_PIECE) << "a queue nobody paces";
  load.paced();
  EXPECT_EQ(load.piece(), LinkPace::bounds_for(0).piece) << "before the first measure";
  const auto b = LinkPace::bounds_for(50'000 / 2);
  load.pace(b);
  EXPECT_EQ(load.piece(), b.piece);
  std::atomic<uint64_t> took{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i)
    senders.emplace_back([&] {
      for (int k = 0; k < 1000; ++k)
        if (load.take_bulk_room(8 + b.piece)) took += 8 + b.piece;
    });
  for (auto& t : senders) t.join();
  EXPECT_GT(took.load(), 0u);
  EXPECT_LE(took.load(), b.queued);
  EXPECT_FALSE(load.bulk_room(8 + b.piece));
  load.bulk_gone(took.load());
  std::this_thread::sleep_for(SPEED_LIFE + 20ms);
  // Lapsed: one piece at a time, of the least size.
  EXPECT_EQ(load.piece(), LinkPace::bounds_for(0).piece);
  EXPECT_TRUE(load.take_bulk_room(8 + b.piece));
  EXPECT_FALSE(load.take_bulk_room(8 + b.piece));
}

}  // namespace
