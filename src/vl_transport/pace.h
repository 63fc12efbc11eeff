#pragma once
// The pace below which a partner that should be taking our bytes counts as
// not taking them: one rule for every wait on a partner to take what was
// written, so that a slow line is waited for and a partner that stopped
// reading, or trickles a few bytes now and then, is not.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "vl_transport/stream.h"

namespace vl_transport {

// The least a partner must take of our bytes in each window to count as
// taking them: the same for a connection being closed (`secure::Closing`)
// and for a job waiting on its partner to take what it wrote, so that
// both treat a slow line and a stalled partner alike.
inline constexpr uint64_t LEAST_TAKEN = 16 * 1024;
inline constexpr std::chrono::seconds TAKING_WINDOW{30};

struct Pace {
  // A partner must take at least `bytes` of ours within each `window`
  // (counted from when it last completed that much), or everything there
  // was to take.
  uint64_t bytes = LEAST_TAKEN;
  std::chrono::milliseconds window{TAKING_WINDOW};
};
// What waits started from now on are given.
Pace pace();
// For tests, which shorten it; waits under way keep theirs.
void set_pace(const Pace& p);

// Waits for `done` while the peer of `w` keeps taking bytes (`taken`) at
// `p`'s pace at least: true once `done` has finished; false as soon as the
// peer took less than `p.bytes` in a `p.window`, or when this wait is
// cancelled, and then only after `done` was cancelled and has ended, so
// that nothing it uses is left behind. `done` runs as a task of its own on
// this task's executor (a strand: run this inside a task), and must end
// soon when cancelled. `w` must outlive the call.
asio::awaitable<bool> while_taking(const ByteWriter& w, asio::awaitable<void> done, Pace p = pace());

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
