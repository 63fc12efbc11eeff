#pragma once
// A time limit around an awaitable: the operation is cancelled when the time
// runs out first. Run it inside a task (a strand), never on the bare io_context.
#include "vl_core/async/use.h"
#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <type_traits>
#include <variant>

#include "vl_core/result.h"

namespace vl_core::async {

struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};

template <typename T>
using Timed = std::conditional_t<std::is_void_v<T>, Status<TimedOut>, Result<T, TimedOut>>;

template <typename T>
asio::awaitable<Timed<T>> with_timeout(std::chrono::steady_clock::duration limit,
                                       asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(use_tuple));
  if (r.index() == 1) co_return fail(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return ok_unit;
  } else {
    co_return std::move(std::get<0>(r));
  }
}

}  // namespace vl_core::async
