#pragma once
// What a job's connection keeps unsent follows what its partner takes, so
// that the end of a file never stands behind megabytes that a slow line
// carries for minutes.
#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "vl_transport/stream.h"

namespace vl_transport {

// Keeps what waits unsent in a connection's socket (`limit_unsent`) to what
// its peer took in the last `span`, and at least `floor`, for as long as it
// lives: a stream of bulk data whose socket would otherwise hold megabytes
// that a slow line carries for minutes, which then stand between the end of
// the stream and the peer. A fast line's bound is far above what its socket
// holds, so it costs it nothing. What the peer took is counted over the
// span, never scaled up from a shorter look: a line passes bursts far above
// its speed. Looks at the writer from a task of its own every `span` / 5;
// the writer must outlive this object, after whose end the task no longer
// touches it and ends at its next look.
class UnsentBound {
 public:
  static constexpr size_t FLOOR = 32'768;
  static constexpr std::chrono::milliseconds SPAN{250};

  UnsentBound(const asio::any_io_executor& ex, ByteWriter& w, size_t floor = FLOOR,
              std::chrono::milliseconds span = SPAN);
  ~UnsentBound();
  UnsentBound(const UnsentBound&) = delete;
  UnsentBound& operator=(const UnsentBound&) = delete;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace vl_transport
