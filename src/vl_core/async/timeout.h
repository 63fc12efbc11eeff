#pragma once
// A time limit around an awaitable: the operation is cancelled when the time
// runs out first. Run it inside a task (a strand), never on the bare io_context.
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>

#include "vl_core/async/use.h"
#include "vl_core/result.h"

namespace vl_core::async {

struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};

template <typename T>
using Timed = std::conditional_t<std::is_void_v<T>, Status<TimedOut>, Result<T, TimedOut>>;

namespace timeout_detail {

// What the timer's handler and a cancellation from outside share with the
// waiting task; kept alive by whichever of them runs last.
struct Limit {
  Limit(const asio::any_io_executor& ex, std::chrono::steady_clock::duration d) : timer(ex, d) {}
  asio::steady_timer timer;
  asio::cancellation_signal cancel;
  bool done = false;   // the operation has ended
  bool fired = false;  // the time ran out first
};

// Passes a cancellation of the waiting task on to the operation.
struct Forward {
  // Made in place by asio from the state alone; clang 14 has no
  // parenthesised aggregate initialisation.
  explicit Forward(std::shared_ptr<Limit> l) : limit(std::move(l)) {}
  std::shared_ptr<Limit> limit;
  void operator()(asio::cancellation_type type) const {
    if (!limit->done) limit->cancel.emit(type);
  }
};

// The operation's value held where asio needs a default value (the value of
// a task that threw), which most results of the program do not have.
template <typename T>
asio::awaitable<std::optional<T>> held(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

}  // namespace timeout_detail

// The operation runs as a task of its own on this task's executor, bound to
// a cancellation signal that the timer raises; one timer and one task per
// call, no more. A cancellation of the waiting task reaches the operation too.
template <typename T>
asio::awaitable<Timed<T>> with_timeout(std::chrono::steady_clock::duration limit, asio::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<timeout_detail::Limit>(ex, limit);
  state->timer.async_wait([state](std::error_code ec) {
    if (ec || state->done) return;
    state->fired = true;
    state->cancel.emit(asio::cancellation_type::all);
  });
  asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
  auto outer_slot = outer.slot();
  if (outer_slot.is_connected()) outer_slot.template emplace<timeout_detail::Forward>(state);
  auto token = asio::bind_cancellation_slot(state->cancel.slot(), use_tuple);
  if constexpr (std::is_void_v<T>) {
    auto [e] = co_await asio::co_spawn(ex, std::move(op), token);
    state->done = true;
    if (outer_slot.is_connected()) outer_slot.clear();
    state->timer.cancel();
    // A cancelled operation may end by throwing: the time limit is the outcome.
    if (state->fired) co_return fail(TimedOut{});
    if (e) std::rethrow_exception(e);
    co_return ok_unit;
  } else {
    auto [e, value] = co_await asio::co_spawn(ex, timeout_detail::held(std::move(op)), token);
    state->done = true;
    if (outer_slot.is_connected()) outer_slot.clear();
    state->timer.cancel();
    // A cancelled operation may end by throwing: the time limit is the outcome.
    if (state->fired) co_return fail(TimedOut{});
    if (e) std::rethrow_exception(e);
    co_return std::move(*value);
  }
}

}  // namespace vl_core::async
