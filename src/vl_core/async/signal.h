#pragma once
// A wake-up for a waiting task, safe to raise from any thread: raising it
// while nobody waits is remembered once, so a waiter that checks its state,
// releases its lock and then waits never misses a change. Raising it while
// the run time is being destroyed is a no-op.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <limits>
#include <system_error>

#include "vl_core/async/tokens.h"

namespace vl_core::async {

class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : t_(ex, 0, 1) {}
  void raise() { t_.give(); }
  // Ends early with an error when the waiting operation is cancelled.
  asio::awaitable<std::error_code> wait() { return t_.take(); }

 private:
  Tokens t_;
};

}  // namespace vl_core::async
