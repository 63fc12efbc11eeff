#pragma once
// A bounded queue from the host loop's task to one OS thread. The task never
// blocks: `try_push` refuses while full, and the task waits on `room`, which
// the thread raises as it takes items. The thread blocks in `take_all`.
// A producer with several items at hand queues them with `try_push_later`
// and wakes the thread once with `flush`, before it waits for anything.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "vl_core/async/signal.h"

namespace vl_session::desktop {

template <typename T>
class Handoff {
 public:
  enum class Push { Queued, Full, Gone };

  Handoff(const asio::any_io_executor& ex, size_t capacity) : capacity_(capacity), room_(ex) {}

  Push try_push(T v) {
    const Push p = try_push_later(std::move(v));
    flush();
    return p;
  }
  Push try_push_later(T v) {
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
  vl_core::async::Signal& room() { return room_; }

  // Everything queued, in order, waiting while there is nothing; empty once
  // closed and drained.
  std::deque<T> take_all() {
    std::unique_lock lock(m_);
    waiting_ = true;
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    waiting_ = false;
    const bool was_full = items_.size() >= capacity_;
    std::deque<T> out;
    out.swap(items_);
    lock.unlock();
    if (was_full) room_.raise();
    return out;
  }
  // The producer is done; the consumer drains what is left.
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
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
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> items_;
  size_t capacity_;
  bool closed_ = false;
  bool gone_ = false;
  bool waiting_ = false;  // the consumer sleeps in take_all
  bool owed_ = false;     // items were queued for a sleeping consumer
  vl_core::async::Signal room_;
};

}  // namespace vl_session::desktop
