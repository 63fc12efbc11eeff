#include "vl_session/desktop/stream.h"

#include <asio/this_coro.hpp>

#include <array>
#include <atomic>

#include "vl_core/async/task.h"
#include "vl_core/async/timeout.h"

namespace vl_session::desktop {

using vl_core::AnyError;

asio::awaitable<vl_core::Result<std::optional<DesktopMsg>, AnyError>> read_msg(vl_transport::ByteReader& r) {
  std::array<uint8_t, 5> head{};
  size_t got = 0;
  while (got < head.size()) {
    auto [ec, n] = co_await r.read_some(std::span(head).subspan(got));
    // An end inside a header is a clean end: the peer stopped between messages.
    if (ec == vl_transport::StreamErrc::early_eof || ec == asio::error::eof) co_return std::nullopt;
    if (ec) co_return vl_core::fail(AnyError(ec.message()));
    if (n == 0) co_return std::nullopt;
    got += n;
  }
  const uint8_t kind = head[0];
  const uint32_t len = uint32_t(head[1]) | uint32_t(head[2]) << 8 | uint32_t(head[3]) << 16 | uint32_t(head[4]) << 24;
  const uint32_t limit = kind == KIND_FRAME ? MAX_FRAME_BODY : MAX_BODY;
  if (len > limit)
    co_return vl_core::fail(
        AnyError("peer sent a " + std::to_string(len) + " byte message; the limit is " + std::to_string(limit)));
  DesktopMsg m{kind, std::vector<uint8_t>(len)};
  if (len > 0) {
    if (auto ec = co_await vl_transport::read_exact(r, m.body)) {
      if (ec == asio::error::eof) ec = vl_transport::StreamErrc::early_eof;
      co_return vl_core::fail(AnyError(ec.message()));
    }
  }
  co_return std::optional<DesktopMsg>(std::move(m));
}

// ---- writer queue ----

struct MsgSender::Holder {
  explicit Holder(vl_core::async::Queue<DesktopMsg> q) : q(std::move(q)) {}
  ~Holder() { q.close(); }
  vl_core::async::Queue<DesktopMsg> q;
};

bool MsgSender::send(DesktopMsg m) const { return h_ && h_->q.try_send(std::move(m)); }

WriterQueue WriterQueue::make(const asio::any_io_executor& ex) {
  auto q = vl_core::async::Queue<DesktopMsg>::unbounded(ex);
  WriterQueue w{MsgSender{}, q};
  w.tx.h_ = std::make_shared<MsgSender::Holder>(q);
  return w;
}

// ---- reader task ----

namespace {
asio::awaitable<void> reader_task(vl_transport::BoxedReader reader, ReaderSink sink) {
  for (;;) {
    auto r = co_await read_msg(*reader);
    if (!r.ok()) {
      co_await sink.put(ReaderItem(std::move(r).error()));
      break;
    }
    if (!r->has_value()) break;
    const bool taken = co_await sink.put(ReaderItem(std::move(**r)));
    if (!taken) break;
  }
  reader.reset();
  if (sink.end) sink.end();
}
}  // namespace

void spawn_reader_into(const asio::any_io_executor& ex, vl_transport::BoxedReader reader, ReaderSink sink) {
  vl_core::async::spawn(ex, reader_task(std::move(reader), std::move(sink)));
}

vl_core::async::Queue<ReaderItem> spawn_reader(const asio::any_io_executor& ex, vl_transport::BoxedReader reader) {
  vl_core::async::Queue<ReaderItem> q(ex, READER_QUEUE);
  ReaderSink sink{[q](ReaderItem item) mutable -> asio::awaitable<bool> { co_return co_await q.send(std::move(item)); },
                  [q]() mutable { q.close(); }};
  spawn_reader_into(ex, std::move(reader), std::move(sink));
  return q;
}

// ---- writer task ----

struct WriterHandle::State {
  explicit State(const asio::any_io_executor& ex) : done(ex) {}
  vl_core::async::Signal done;
  std::atomic<bool> ended{false};
};

WriterHandle::WriterHandle(const asio::any_io_executor& ex) : s_(std::make_shared<State>(ex)) {}

asio::awaitable<bool> WriterHandle::wait(std::chrono::steady_clock::duration limit) {
  if (s_->ended.load()) co_return true;
  auto r = co_await vl_core::async::with_timeout(limit, s_->done.wait());
  co_return s_->ended.load() || r.ok();
}

namespace {
asio::awaitable<void> writer_task(vl_transport::BoxedWriter writer, vl_core::async::Queue<DesktopMsg> rx,
                                  std::shared_ptr<WriterHandle::State> st) {
  for (;;) {
    auto m = co_await rx.receive();
    if (!m) break;
    std::array<uint8_t, 5> head{m->kind, 0, 0, 0, 0};
    const auto len = static_cast<uint32_t>(m->body.size());
    for (int i = 0; i < 4; ++i) head[1 + i] = static_cast<uint8_t>(len >> (8 * i));
    if (auto ec = co_await writer->write_all(head)) break;
    if (!m->body.empty())
      if (auto ec = co_await writer->write_all(m->body)) break;
    if (auto ec = co_await writer->flush()) break;
  }
  // Producers see a refused send from here on; what is still queued is never written.
  rx.close();
  auto ignored = co_await writer->shutdown();
  (void)ignored;
  writer.reset();
  st->ended.store(true);
  st->done.raise();
}
}  // namespace

WriterHandle spawn_writer(const asio::any_io_executor& ex, vl_transport::BoxedWriter writer,
                          vl_core::async::Queue<DesktopMsg> rx) {
  WriterHandle h(ex);
  vl_core::async::spawn(ex, writer_task(std::move(writer), std::move(rx), h.s_));
  return h;
}

}  // namespace vl_session::desktop
