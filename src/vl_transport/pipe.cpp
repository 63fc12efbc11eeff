#include "vl_transport/pipe.h"

#include <asio/error.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "vl_core/async/signal.h"

namespace vl_transport {
namespace pipe_detail {

using vl_core::async::Signal;

// One direction: a ring buffer taken when the first byte is written (an idle
// direction costs nothing), small at first and doubled toward the capacity
// when a write needs more room than it has, so that a connection that moves
// a few messages touches a few pages rather than its whole capacity. The lock
// guards the counters only: each side copies into or out of the ring without
// it, since the writer only touches free space and the reader only queued
// bytes, and neither moves the other's boundary.
struct Direction {
  static constexpr size_t FIRST_RING = 16384;

  Direction(const asio::any_io_executor& ex, size_t capacity)
      : cap(capacity), readable(ex), writable(ex) {}
  std::mutex m;
  // Left uninitialised: only bytes written are ever read.
  std::unique_ptr<uint8_t[]> ring;
  size_t ring_size = 0;
  // The ring before the last growth, kept while the reader may still be
  // reading queued bytes out of it: until its next queued or consume.
  std::unique_ptr<uint8_t[]> retired;
  const size_t cap;
  size_t head = 0;  // first queued byte
  size_t size = 0;  // queued bytes
  uint64_t consumed = 0;  // bytes the reader has taken, ever
  bool write_ended = false;
  std::error_code end_cause;  // why the writer ended, when it said
  bool reader_gone = false;
  // Who is parked; a wake-up is sent only to a waiting side, so no stale
  // wake-up costs the other side an extra trip through the scheduler.
  bool reader_waits = false;
  bool writer_waits = false;
  // A parked writer is woken once this much is free, not at every byte the
  // reader takes, so that a full pipe does not cost a wake-up per read.
  size_t writer_wants = 0;
  Signal readable;
  Signal writable;

  // With the lock held: whether the parked side must be woken. The wake-up
  // is sent after the lock is released, since waking may run the other side's
  // task inline (or destroy it, while the run time shuts down), and that task
  // takes this lock again.
  bool take_reader_waits() { return std::exchange(reader_waits, false); }
  bool take_writer_waits() { return std::exchange(writer_waits, false); }
  bool can_grow() const { return ring_size < cap && !retired; }
  // The bytes a writer may count on: the whole capacity while the ring may
  // still grow, else what its ring has free.
  size_t free_space() const { return (can_grow() ? cap : ring_size) - size; }
  bool writer_may_go() { return writer_waits && free_space() >= writer_wants && take_writer_waits(); }
  // A new ring of at least `wanted` free bytes (within the capacity), the
  // queued bytes moved to its start.
  void grow(size_t wanted) {
    const size_t n = std::min(cap, std::max({FIRST_RING, 2 * ring_size, std::bit_ceil(size + wanted)}));
    auto bigger = std::make_unique_for_overwrite<uint8_t[]>(n);
    const size_t first = std::min(size, ring_size - head);
    if (first > 0) std::memcpy(bigger.get(), ring.get() + head, first);
    if (size > first) std::memcpy(bigger.get() + first, ring.get(), size - first);
    if (size > 0) retired = std::move(ring);
    ring = std::move(bigger);
    ring_size = n;
    head = 0;
  }
  void end_writes(std::error_code cause = {}) {
    bool wake = false, wake_writer = false;
    {
      std::unique_lock lk(m);
      if (!write_ended && cause) end_cause = cause;
      write_ended = true;
      wake = take_reader_waits();
      // Only an end from outside the writer's task finds it parked.
      wake_writer = take_writer_waits();
    }
    if (wake) readable.raise();
    if (wake_writer) writable.raise();
  }
  PipeReader::Queued queued() {
    PipeReader::Queued q;
    bool wake = false;
    {
      std::unique_lock lk(m);
      q.ended = write_ended;
      if (retired) {
        retired.reset();
        wake = writer_may_go();
      }
      if (ring) {
        const size_t first = std::min(size, ring_size - head);
        q.first = std::span<const uint8_t>(ring.get() + head, first);
        q.second = std::span<const uint8_t>(ring.get(), size - first);
      }
    }
    if (wake) writable.raise();
    return q;
  }
  void consume(size_t n) {
    bool wake = false;
    {
      std::unique_lock lk(m);
      retired.reset();
      if (n > 0) {
        head = (head + n) % ring_size;
        size -= n;
        consumed += n;
      }
      wake = writer_may_go();
    }
    if (wake) writable.raise();
  }
  std::pair<std::error_code, std::span<uint8_t>> room(size_t wanted) {
    std::unique_lock lk(m);
    if (write_ended) return {StreamErrc::closed, {}};
    if (reader_gone) return {asio::error::broken_pipe, {}};
    if (ring_size - size < wanted && can_grow()) grow(wanted);
    if (ring_size == 0) return {{}, {}};
    const size_t tail = (head + size) % ring_size;
    return {{}, std::span<uint8_t>(ring.get() + tail, std::min(ring_size - size, ring_size - tail))};
  }
  void commit(size_t n) {
    bool wake = false;
    {
      std::unique_lock lk(m);
      size += n;
      if (n > 0) wake = take_reader_waits();
    }
    if (wake) readable.raise();
  }
  // Parks the reader unless there is something to read; true when it must wait.
  bool park_reader() {
    std::unique_lock lk(m);
    if (size > 0 || write_ended) return false;
    reader_waits = true;
    return true;
  }
  bool park_writer(size_t wanted) {
    std::unique_lock lk(m);
    const size_t want = std::clamp<size_t>(std::min(wanted, cap / 2), 1, cap);
    if (free_space() >= want || write_ended || reader_gone) return false;
    writer_waits = true;
    writer_wants = want;
    return true;
  }
};

}  // namespace pipe_detail

PipeReader::PipeReader(std::shared_ptr<pipe_detail::Direction> d) : d_(std::move(d)) {}

PipeReader::~PipeReader() {
  bool wake = false;
  {
    std::unique_lock lk(d_->m);
    d_->reader_gone = true;
    wake = d_->take_writer_waits();
  }
  if (wake) d_->writable.raise();
}

PipeReader::Queued PipeReader::queued() { return d_->queued(); }

std::error_code PipeReader::end_cause() const {
  std::unique_lock lk(d_->m);
  return d_->end_cause;
}
void PipeReader::consume(size_t n) { d_->consume(n); }

asio::awaitable<std::error_code> PipeReader::readable() {
  while (d_->park_reader()) {
    if (auto ec = co_await d_->readable.wait()) co_return ec;
  }
  co_return std::error_code{};
}

asio::awaitable<std::pair<std::error_code, size_t>> PipeReader::read_some(std::span<uint8_t> buf) {
  for (;;) {
    auto q = queued();
    if (q.size() > 0) {
      const size_t first = std::min(buf.size(), q.first.size());
      const size_t second = std::min(buf.size() - first, q.second.size());
      std::memcpy(buf.data(), q.first.data(), first);
      std::memcpy(buf.data() + first, q.second.data(), second);
      consume(first + second);
      co_return std::pair{std::error_code{}, first + second};
    }
    if (q.ended) co_return std::pair{std::error_code{}, size_t{0}};
    if (auto ec = co_await readable()) co_return std::pair{ec, size_t{0}};
  }
}

PipeWriter::PipeWriter(std::shared_ptr<pipe_detail::Direction> d) : d_(std::move(d)) {}
PipeWriter::~PipeWriter() { d_->end_writes(); }

std::pair<std::error_code, std::span<uint8_t>> PipeWriter::room(size_t wanted) { return d_->room(wanted); }
void PipeWriter::commit(size_t n) { d_->commit(n); }

asio::awaitable<std::error_code> PipeWriter::writable(size_t wanted) {
  while (d_->park_writer(wanted)) {
    if (auto ec = co_await d_->writable.wait()) co_return ec;
  }
  co_return std::error_code{};
}

asio::awaitable<std::error_code> PipeWriter::write_all(std::span<const uint8_t> buf) {
  while (!buf.empty()) {
    auto [ec, space] = room(buf.size());
    if (ec) co_return ec;
    if (space.empty()) {
      if (auto failed = co_await writable(buf.size())) co_return failed;
      continue;
    }
    const size_t n = std::min(space.size(), buf.size());
    std::memcpy(space.data(), buf.data(), n);
    commit(n);
    buf = buf.subspan(n);
  }
  co_return std::error_code{};
}

asio::awaitable<std::error_code> PipeWriter::flush() { co_return std::error_code{}; }

asio::awaitable<std::error_code> PipeWriter::shutdown() {
  d_->end_writes();
  co_return std::error_code{};
}

void PipeWriter::end_with(std::error_code cause) { d_->end_writes(cause); }

uint64_t PipeWriter::taken() const {
  std::unique_lock lk(d_->m);
  return d_->consumed;
}

uint64_t PipeWriter::written() const {
  std::unique_lock lk(d_->m);
  return d_->consumed + d_->size;
}

void PipeWriter::abort() { d_->end_writes(StreamErrc::cut_off); }

DuplexPipe duplex_pipe(const asio::any_io_executor& ex, size_t capacity) {
  auto ab = std::make_shared<pipe_detail::Direction>(ex, capacity);
  auto ba = std::make_shared<pipe_detail::Direction>(ex, capacity);
  return DuplexPipe{
      PipeEnd{std::make_unique<PipeReader>(ba), std::make_unique<PipeWriter>(ab)},
      PipeEnd{std::make_unique<PipeReader>(ab), std::make_unique<PipeWriter>(ba)},
  };
}

}  // namespace vl_transport
