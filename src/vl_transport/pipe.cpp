#include "vl_transport/pipe.h"

#include <asio/error.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "vl_core/async/signal.h"

namespace vl_transport {
namespace {

using vl_core::async::Signal;

// One direction: a ring buffer allocated once at full capacity.
struct Direction {
  Direction(const asio::any_io_executor& ex, size_t capacity)
      : ring(std::make_unique_for_overwrite<uint8_t[]>(capacity)), cap(capacity), readable(ex), writable(ex) {}
  std::mutex m;
  // Left uninitialised: only bytes written are ever read, and a connection
  // should not pay for touching 512 KiB it may never use.
  std::unique_ptr<uint8_t[]> ring;
  const size_t cap;
  size_t head = 0;  // first queued byte
  size_t size = 0;  // queued bytes
  bool write_ended = false;
  bool reader_gone = false;
  // Who is parked; a wake-up is sent only to a waiting side, so no stale
  // wake-up costs the other side an extra trip through the scheduler.
  bool reader_waits = false;
  bool writer_waits = false;
  Signal readable;
  Signal writable;

  // Copies as much of `src` as fits; the lock is held.
  size_t put(std::span<const uint8_t> src) {
    size_t n = std::min(src.size(), cap - size);
    size_t tail = (head + size) % cap;
    size_t first = std::min(n, cap - tail);
    std::memcpy(ring.get() + tail, src.data(), first);
    std::memcpy(ring.get(), src.data() + first, n - first);
    size += n;
    return n;
  }
  size_t take(std::span<uint8_t> dst) {
    size_t n = std::min(dst.size(), size);
    size_t first = std::min(n, cap - head);
    std::memcpy(dst.data(), ring.get() + head, first);
    std::memcpy(dst.data() + first, ring.get(), n - first);
    head = (head + n) % cap;
    size -= n;
    if (size == 0) head = 0;
    return n;
  }
  void end_writes() {
    std::unique_lock lk(m);
    write_ended = true;
    wake_reader();
  }
  // With the lock held.
  void wake_reader() {
    if (reader_waits) readable.raise();
    reader_waits = false;
  }
  void wake_writer() {
    if (writer_waits) writable.raise();
    writer_waits = false;
  }
};

class PipeReader final : public ByteReader {
 public:
  explicit PipeReader(std::shared_ptr<Direction> d) : d_(std::move(d)) {}
  ~PipeReader() override {
    std::unique_lock lk(d_->m);
    d_->reader_gone = true;
    d_->wake_writer();
  }
  asio::awaitable<std::pair<std::error_code, size_t>> read_some(std::span<uint8_t> buf) override {
    for (;;) {
      {
        std::unique_lock lk(d_->m);
        if (d_->size > 0) {
          size_t n = d_->take(buf);
          d_->wake_writer();
          co_return std::pair{std::error_code{}, n};
        }
        if (d_->write_ended) co_return std::pair{std::error_code{}, size_t{0}};
        d_->reader_waits = true;
      }
      if (auto ec = co_await d_->readable.wait()) co_return std::pair{ec, size_t{0}};
    }
  }

 private:
  std::shared_ptr<Direction> d_;
};

class PipeWriter final : public ByteWriter {
 public:
  explicit PipeWriter(std::shared_ptr<Direction> d) : d_(std::move(d)) {}
  ~PipeWriter() override { d_->end_writes(); }
  asio::awaitable<std::error_code> write_all(std::span<const uint8_t> buf) override {
    while (!buf.empty()) {
      {
        std::unique_lock lk(d_->m);
        if (d_->write_ended) co_return StreamErrc::closed;
        if (d_->reader_gone) co_return asio::error::broken_pipe;
        size_t n = d_->put(buf);
        if (n > 0) d_->wake_reader();
        buf = buf.subspan(n);
        if (buf.empty()) break;
        d_->writer_waits = true;
      }
      if (auto ec = co_await d_->writable.wait()) co_return ec;
    }
    co_return std::error_code{};
  }
  asio::awaitable<std::error_code> flush() override { co_return std::error_code{}; }
  asio::awaitable<std::error_code> shutdown() override {
    d_->end_writes();
    co_return std::error_code{};
  }

 private:
  std::shared_ptr<Direction> d_;
};

}  // namespace

DuplexPipe duplex_pipe(const asio::any_io_executor& ex, size_t capacity) {
  auto ab = std::make_shared<Direction>(ex, capacity);
  auto ba = std::make_shared<Direction>(ex, capacity);
  return DuplexPipe{
      PipeEnd{std::make_unique<PipeReader>(ba), std::make_unique<PipeWriter>(ab)},
      PipeEnd{std::make_unique<PipeReader>(ab), std::make_unique<PipeWriter>(ba)},
  };
}

}  // namespace vl_transport
