#pragma once
// The in-memory duplex byte pipe: two ends, each with a reader and a writer
// half. Each direction holds at most `capacity` bytes; a writer waits while
// its direction is full. Shutting down or dropping a writer ends its
// direction (the other end reads end of stream after the queued bytes);
// dropping a reader makes writes into its direction fail with "broken pipe".
// Every half may be used from its own task on any thread.
#include <asio/any_io_executor.hpp>

#include <cstddef>

#include "vl_transport/stream.h"

namespace vl_transport {

struct PipeEnd {
  BoxedReader reader;
  BoxedWriter writer;
};

struct DuplexPipe {
  PipeEnd a;
  PipeEnd b;
};

// What a writes, b reads, and the other way round.
DuplexPipe duplex_pipe(const asio::any_io_executor& ex, size_t capacity);

}  // namespace vl_transport
