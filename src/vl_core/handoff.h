#pragma once
// The one way from a task to an OS thread: a bounded queue whose producer, a
// task on the run time, never blocks. `try_push` refuses while full, and the
// task waits on `room`, which the thread raises as it takes items from a full
// queue. The thread blocks in `take_all`, or, when it has something else to
// watch as well (the clipboard), looks with `try_take_all` between its own
// waits. A producer with several items at hand queues them with
// `try_push_later` and wakes the thread once with `flush`, before it waits for
// anything. The way back, from a thread to a task, is an unbounded
// `async::Queue` and its `try_send` (docs/ASYNC.md).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "vl_core/async/signal.h"

namespace vl_core {

// What became of a pushed item: queued, refused while the queue is full, or
// refused for good (the producer closed the queue or the consumer is gone).
enum class HandoffPush { Queued, Full, Gone };

template <typename T>
class Handoff {
 public:
  using Push = HandoffPush;

  Handoff(const asio::any_io_executor& ex, size_t capacity) : capacity_(capacity), room_(ex) {}

  // Producer side (a task; never blocks). `v` is moved from only when it
  // was queued, so a refused item can be pushed again.
  Push try_push(T&& v) {
    const Push p = try_push_later(std::move(v));
    flush();
    return p;
  }
  Push try_push_later(T&& v) {
    std::lock_guard lock(m_);
    if (gone_ || closed_) return Push::Gone;
    if (items_.size() >= capacity_) return Push::Full;
    items_.push_back(std::move(v));
    owed_ = owed_ || waiting_;
    return Push::Queued;
  }
  // Wakes the consumer if it sleeps with items queued for it.
  void flush() {
    bool wake = false;
    {
      std::lock_guard lock(m_);
      wake = owed_ && waiting_;
      owed_ = false;
    }
    // Only a consumer that sleeps needs the system's wake-up.
    if (wake) cv_.notify_one();
  }
  // Raised when the consumer takes from a full queue, and when it is gone.
  async::Signal& room() { return room_; }
  // The producer is done; the consumer drains what is left.
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
  }

  // Consumer side (the thread).
  // Everything queued, in order, waiting while there is nothing; empty once
  // closed and drained.
  std::deque<T> take_all() {
    std::unique_lock lock(m_);
    waiting_ = true;
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    waiting_ = false;
    return take_locked(lock);
  }
  // Everything queued, in order, without waiting (possibly nothing); nullopt
  // once closed and drained.
  std::optional<std::deque<T>> try_take_all() {
    std::unique_lock lock(m_);
    if (items_.empty() && closed_) return std::nullopt;
    return take_locked(lock);
  }
  // The consumer is done; later pushes are refused.
  void consumer_gone() {
    {
      std::lock_guard lock(m_);
      gone_ = true;
      items_.clear();
    }
    room_.raise();
  }

 private:
  std::deque<T> take_locked(std::unique_lock<std::mutex>& lock) {
    const bool was_full = items_.size() >= capacity_;
    std::deque<T> out;
    out.swap(items_);
    lock.unlock();
    if (was_full) room_.raise();
    return out;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> items_;
  size_t capacity_;
  bool closed_ = false;
  bool gone_ = false;
  bool waiting_ = false;  // the consumer sleeps in take_all
  bool owed_ = false;     // items were queued for a sleeping consumer
  async::Signal room_;
};

}  // namespace vl_core
