#pragma once
// A wake-up for one waiting task, safe to raise from any thread: raising it
// while nobody waits is remembered once, so a waiter that checks its state,
// releases its lock and then waits never misses a change.
#include <asio/any_io_executor.hpp>
#include "vl_core/async/use.h"
#include <asio/awaitable.hpp>
#include <asio/bind_allocator.hpp>
#include <asio/bind_executor.hpp>
#include <asio/recycling_allocator.hpp>
#include <asio/this_coro.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <system_error>

namespace vl_core::async {

class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : ch_(ex, 1) {}
  void raise() { ch_.try_send(std::error_code{}, true); }
  // Ends early with an error when the waiting operation is cancelled.
  asio::awaitable<std::error_code> wait() {
    // The raiser is usually a worker thread about to park or move on: resume
    // the waiter after it on that thread rather than waking a sleeping one.
    auto ex = co_await asio::this_coro::executor;
    auto cont = asio::prefer(ex, asio::execution::relationship.continuation, asio::execution::blocking.never);
    // The wait's operation comes from the thread's recycled blocks, not the heap.
    auto [ec, unused] = co_await ch_.async_receive(
        asio::bind_allocator(asio::recycling_allocator<void>(), asio::bind_executor(cont, vl_core::async::use_tuple)));
    co_return ec;
  }

 private:
  // A lone void(error_code) signature is ambiguous in this Asio; carry a flag.
  asio::experimental::concurrent_channel<void(std::error_code, bool)> ch_;
};

}  // namespace vl_core::async
