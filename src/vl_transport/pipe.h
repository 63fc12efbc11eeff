#pragma once
// The in-memory duplex byte pipe: two ends, each with a reader and a writer
// half. Each direction holds at most `capacity` bytes; a writer waits while
// its direction is full. Shutting down or dropping a writer ends its
// direction (the other end reads end of stream after the queued bytes);
// dropping a reader makes writes into its direction fail with "broken pipe".
// Every half may be used from its own task on any thread, one task per half.
#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>

#include "vl_transport/stream.h"

namespace vl_transport {

namespace pipe_detail {
struct Direction;
}

// The read half. Besides `read_some`, a task may work on the queued bytes in
// place: look at them with `queued`, then `consume` what it has used.
class PipeReader final : public ByteReader {
 public:
  explicit PipeReader(std::shared_ptr<pipe_detail::Direction> d);
  ~PipeReader() override;
  asio::awaitable<std::pair<std::error_code, size_t>> read_some(std::span<uint8_t> buf) override;
  // What the writer gave to `end_with`; empty after a plain shutdown or drop.
  std::error_code end_cause() const override;

  // The queued bytes in order (the second span is set when they wrap round the
  // ring), and whether the writer has ended. Never waits. The spans stay
  // valid until the next call of `queued` or `consume`.
  struct Queued {
    std::span<const uint8_t> first;
    std::span<const uint8_t> second;
    bool ended = false;
    size_t size() const { return first.size() + second.size(); }
  };
  Queued queued();
  // Frees the first `n` queued bytes.
  void consume(size_t n);
  // Returns at once when bytes are queued or the writer has ended, otherwise
  // waits for either.
  asio::awaitable<std::error_code> readable();

 private:
  std::shared_ptr<pipe_detail::Direction> d_;
};

// The write half. Besides `write_all`, a task may fill the pipe in place: the
// free space from `room`, then `commit` what it wrote there.
class PipeWriter final : public ByteWriter {
 public:
  explicit PipeWriter(std::shared_ptr<pipe_detail::Direction> d);
  ~PipeWriter() override;
  asio::awaitable<std::error_code> write_all(std::span<const uint8_t> buf) override;
  asio::awaitable<std::error_code> flush() override;
  asio::awaitable<std::error_code> shutdown() override;
  // Ends the direction as `shutdown` does, and records why for the reader's
  // `end_cause`. Safe from any thread: a write waiting for room then fails.
  void end_with(std::error_code cause);
  // The bytes the reader has taken.
  uint64_t taken() const override;
  // The bytes written, ever: those taken and those still queued.
  uint64_t written() const override;
  // Ends the direction as cut off (`end_with`).
  void abort() override;

  // The contiguous free space right after the queued bytes (empty when
  // full), or the error a write would fail with. A ring with fewer than
  // `wanted` bytes free grows first where the capacity allows.
  std::pair<std::error_code, std::span<uint8_t>> room(size_t wanted = 1);
  // Queues the first `n` bytes of the space `room` gave.
  void commit(size_t n);
  // Waits until at least min(`wanted`, half the capacity) bytes are free,
  // the reader is gone or the direction has ended.
  asio::awaitable<std::error_code> writable(size_t wanted);

 private:
  std::shared_ptr<pipe_detail::Direction> d_;
};

struct PipeEnd {
  std::unique_ptr<PipeReader> reader;
  std::unique_ptr<PipeWriter> writer;
};

struct DuplexPipe {
  PipeEnd a;
  PipeEnd b;
};

// What a writes, b reads, and the other way round.
DuplexPipe duplex_pipe(const asio::any_io_executor& ex, size_t capacity);

}  // namespace vl_transport
