#pragma once
// A queue between tasks, bounded or unbounded, safe from any thread, with any
// number of senders and receivers. Closing it refuses further sends; receivers
// still take what is queued and then see the end.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vl_core/async/signal.h"
#include "vl_core/async/timeout.h"

namespace vl_core::async {

template <typename T>
class Queue {
 public:
  // Senders wait while `capacity` items are queued (capacity > 0).
  Queue(const asio::any_io_executor& ex, size_t capacity) : s_(std::make_shared<State>(ex, capacity)) {}
  static Queue unbounded(const asio::any_io_executor& ex) {
    return Queue(ex, std::numeric_limits<size_t>::max());
  }

  // Waits for room; false when the queue is closed (the value is dropped).
  asio::awaitable<bool> send(T v) {
    for (;;) {
      {
        std::unique_lock lk(s_->m);
        if (s_->closed) co_return false;
        if (s_->items.size() < s_->capacity) {
          const bool room_left = push_locked(std::move(v));
          lk.unlock();
          wake_after_push(room_left);
          co_return true;
        }
      }
      if (auto failed = co_await s_->not_full.wait()) co_return false;
    }
  }
  // Queues without waiting; false when full or closed.
  bool try_send(T v) {
    std::unique_lock lk(s_->m);
    if (s_->closed || s_->items.size() >= s_->capacity) return false;
    const bool room_left = push_locked(std::move(v));
    lk.unlock();
    wake_after_push(room_left);
    return true;
  }
  // The next item; nullopt once the queue is closed and empty (or the wait is cancelled).
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto v = try_receive()) co_return v;
      bool ended = false;
      {
        std::unique_lock lk(s_->m);
        ended = s_->closed && s_->items.empty();
      }
      if (ended) {
        s_->not_empty.raise();  // pass the end on to the next receiver
        co_return std::nullopt;
      }
      if (auto failed = co_await s_->not_empty.wait()) co_return std::nullopt;
    }
  }
  // As `receive`, but TimedOut once `limit` has passed with nothing queued.
  // Not `with_timeout` around `receive`: when the time runs out just as an
  // item comes, the receive may already have taken it, and the time limit
  // would then throw it away. Here an item is only taken outside the wait.
  asio::awaitable<Timed<std::optional<T>>> receive_within(std::chrono::steady_clock::duration limit) {
    // A limit beyond the clock's range (`duration::max()`, "no limit") waits
    // as long as the clock counts, instead of overflowing into the past.
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto by = limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
    for (;;) {
      if (auto v = try_receive()) co_return std::move(v);
      bool ended = false;
      {
        std::unique_lock lk(s_->m);
        ended = s_->closed && s_->items.empty();
      }
      if (ended) {
        s_->not_empty.raise();
        co_return std::optional<T>();
      }
      const auto left = by - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) co_return fail(TimedOut{});
      // A wait cancelled from outside ends the receive, as it ends `receive`.
      auto waited = co_await with_timeout(left, s_->not_empty.wait());
      if (waited.ok() && *waited) co_return std::optional<T>();
    }
  }
  std::optional<T> try_receive() {
    std::unique_lock lk(s_->m);
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->items.front()));
    s_->items.pop_front();
    const bool more = !s_->items.empty();
    lk.unlock();
    if (more) s_->not_empty.raise();
    // No sender of an unbounded queue ever waits for room: raising it would
    // only cost every item a lock that the senders' threads take too.
    if (s_->bounded()) s_->not_full.raise();
    return v;
  }
  void close() {
    {
      std::unique_lock lk(s_->m);
      s_->closed = true;
    }
    s_->not_empty.raise();
    s_->not_full.raise();
  }
  size_t size() const {
    std::unique_lock lk(s_->m);
    return s_->items.size();
  }

 private:
  struct State {
    State(const asio::any_io_executor& ex, size_t cap) : capacity(cap), not_empty(ex), not_full(ex) {}
    mutable std::mutex m;
    std::deque<T> items;
    size_t capacity;
    bool closed = false;
    bool bounded() const { return capacity != std::numeric_limits<size_t>::max(); }
    Signal not_empty;
    Signal not_full;
  };
  // Wake-ups are sent after the lock is released: waking may run a waiting
  // task inline (or destroy it, while the run time shuts down), and that task
  // may take this lock again.
  bool push_locked(T&& v) {
    s_->items.push_back(std::move(v));
    return s_->items.size() < s_->capacity;
  }
  void wake_after_push(bool room_left) {
    s_->not_empty.raise();
    if (room_left && s_->bounded()) s_->not_full.raise();
  }
  std::shared_ptr<State> s_;
};

}  // namespace vl_core::async
