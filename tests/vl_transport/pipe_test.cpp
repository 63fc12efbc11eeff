// The in-memory duplex pipe: order, back-pressure, half-close, a vanished reader.
#include <gtest/gtest.h>

#include <chrono>

#include "support/run_async.h"
#include "vl_core/async/queue.h"
#include "vl_core/async/timeout.h"
#include "vl_transport/pipe.h"

using namespace std::chrono_literals;
using asio::awaitable;
using asio::any_io_executor;
using vl_transport::duplex_pipe;

namespace {

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
  return v;
}

awaitable<std::vector<uint8_t>> read_all(vl_transport::ByteReader& r) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(7000);  // odd size: reads straddle the ring's end
  for (;;) {
    auto [ec, n] = co_await r.read_some(buf);
    if (ec || n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
}

TEST(Pipe, BulkCrossesBothWaysInOrder) {
  vl_test::run_async<void>([](any_io_executor ex) -> awaitable<void> {
    auto p = duplex_pipe(ex, 64 * 1024);
    const auto data = pattern(3 * 1024 * 1024 + 17);
    vl_core::async::Queue<std::vector<uint8_t>> got(ex, 2);
    // Each end's reader runs in a task of its own while this task writes.
    for (auto* r : {&p.a.reader, &p.b.reader})
      vl_core::async::spawn(ex, [](vl_transport::BoxedReader r, auto got) -> awaitable<void> {
        got.try_send(co_await read_all(*r));
      }(std::move(*r), got));
    EXPECT_FALSE(co_await p.a.writer->write_all(data));
    EXPECT_FALSE(co_await p.b.writer->write_all(data));
    p.a.writer.reset();
    EXPECT_FALSE(co_await p.b.writer->shutdown());
    EXPECT_EQ(*co_await got.receive(), data);
    EXPECT_EQ(*co_await got.receive(), data);
  });
}

TEST(Pipe, FullDirectionMakesTheWriterWait) {
  vl_test::run_async<void>([](any_io_executor ex) -> awaitable<void> {
    auto p = duplex_pipe(ex, 256 * 1024);
    const auto data = pattern(256 * 1024 + 1);
    EXPECT_FALSE(co_await p.a.writer->write_all(std::span(data).first(256 * 1024)));
    // One byte more than the capacity cannot go in while nobody reads.
    auto stuck = co_await vl_core::async::with_timeout(50ms, p.a.writer->write_all(std::span(data).last(1)));
    EXPECT_FALSE(stuck.ok());
    std::vector<uint8_t> buf(1000);
    auto [ec, n] = co_await p.b.reader->read_some(buf);
    EXPECT_EQ(n, 1000u);
    auto fits = co_await vl_core::async::with_timeout(5s, p.a.writer->write_all(std::span(data).last(1)));
    EXPECT_TRUE(fits.ok() && !*fits);
  });
}

// A writer parked on a full pipe needs only a little room to finish; it must
// not wait for the reader to free more than that.
TEST(Pipe, ParkedWriterFinishesOnceItsBytesFit) {
  vl_test::run_async<void>([](any_io_executor ex) -> awaitable<void> {
    auto p = duplex_pipe(ex, 64 * 1024);
    const auto data = pattern(64 * 1024 + 10);
    EXPECT_FALSE(co_await p.a.writer->write_all(std::span(data).first(64 * 1024)));
    vl_core::async::Queue<std::error_code> done(ex, 1);
    vl_core::async::spawn(ex, [](vl_transport::BoxedWriter w, std::vector<uint8_t> rest, auto done) -> awaitable<void> {
      done.try_send(co_await w->write_all(rest));
      (void)co_await w->shutdown();
    }(std::move(p.a.writer), std::vector<uint8_t>(data.end() - 10, data.end()), done));
    asio::steady_timer t(ex, 20ms);
    co_await t.async_wait(asio::use_awaitable);  // let the writer park
    std::vector<uint8_t> buf(10);
    auto [ec, n] = co_await p.b.reader->read_some(buf);
    EXPECT_EQ(n, 10u);
    auto finished = co_await vl_core::async::with_timeout(5s, done.receive());
    EXPECT_TRUE(finished.ok() && *finished && !**finished);
    std::vector<uint8_t> rest = co_await read_all(*p.b.reader);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), data.begin() + 10, data.end()));
    EXPECT_EQ(rest.size(), data.size() - 10);
  });
}

// The ring starts small and grows toward the capacity: bytes queued across
// its end when it grows keep their order, and spans the reader holds from
// before the growth still show the bytes they showed.
TEST(Pipe, GrowingRingKeepsQueuedBytesAndTheReadersView) {
  vl_test::run_async<void>([](any_io_executor ex) -> awaitable<void> {
    auto p = duplex_pipe(ex, 256 * 1024);
    const auto data = pattern(200 * 1024);
    auto* reader = static_cast<vl_transport::PipeReader*>(p.b.reader.get());
    std::vector<uint8_t> got;
    auto take = [&](size_t n) {
      auto q = reader->queued();
      std::vector<uint8_t> seen(q.first.begin(), q.first.end());
      seen.insert(seen.end(), q.second.begin(), q.second.end());
      n = std::min(n, seen.size());
      got.insert(got.end(), seen.begin(), seen.begin() + n);
      reader->consume(n);
    };
    size_t sent = 0;
    auto put = [&](size_t n) -> awaitable<bool> {
      auto ec = co_await p.a.writer->write_all(std::span(data).subspan(sent, n));
      sent += n;
      co_return !ec;
    };
    EXPECT_TRUE(co_await put(10 * 1024));
    take(8 * 1024);
    EXPECT_TRUE(co_await put(12 * 1024));  // wraps round the first ring
    // The reader looks at what is queued, then the writer makes the ring grow.
    auto held = reader->queued();
    std::vector<uint8_t> before(held.first.begin(), held.first.end());
    before.insert(before.end(), held.second.begin(), held.second.end());
    EXPECT_TRUE(co_await put(40 * 1024));
    std::vector<uint8_t> after(held.first.begin(), held.first.end());
    after.insert(after.end(), held.second.begin(), held.second.end());
    EXPECT_EQ(after, before) << "the spans from before the growth";
    take(before.size());
    while (sent < data.size()) {
      EXPECT_TRUE(co_await put(std::min<size_t>(30 * 1024, data.size() - sent)));
      take(17 * 1024);
    }
    take(data.size());
    EXPECT_EQ(got, data);
  });
}

TEST(Pipe, EndsAndVanishedReader) {
  vl_test::run_async<void>([](any_io_executor ex) -> awaitable<void> {
    auto p = duplex_pipe(ex, 1024);
    const uint8_t hello[] = {'h', 'i'};
    EXPECT_FALSE(co_await p.a.writer->write_all(hello));
    EXPECT_FALSE(co_await p.a.writer->shutdown());
    EXPECT_EQ(co_await p.a.writer->write_all(hello), vl_transport::StreamErrc::closed);
    EXPECT_EQ(co_await read_all(*p.b.reader), std::vector<uint8_t>(hello, hello + 2));
    // The other direction still works after this one ended.
    EXPECT_FALSE(co_await p.b.writer->write_all(hello));
    p.a.reader.reset();
    EXPECT_EQ(co_await p.b.writer->write_all(hello), asio::error::broken_pipe);
  });
}

TEST(Pipe, ReaderWaitingWhenWriterIsDroppedSeesTheEnd) {
  vl_test::run_async<void>([](any_io_executor ex) -> awaitable<void> {
    auto p = duplex_pipe(ex, 1024);
    vl_core::async::spawn(ex, [](vl_transport::BoxedWriter w) -> awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }(std::move(p.a.writer)));
    auto r = co_await vl_core::async::with_timeout(5s, read_all(*p.b.reader));
    EXPECT_TRUE(r.ok() && r->empty());
  });
}

}  // namespace
