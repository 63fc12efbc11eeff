#pragma once
// A bounded queue from the host loop's task to one OS thread. The task never
// blocks: `try_push` refuses while full, and the task waits on `room`, which
// the thread raises as it takes items. The thread blocks in `pop`.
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
    std::lock_guard lock(m_);
    if (gone_ || closed_) return Push::Gone;
    if (items_.size() >= capacity_) return Push::Full;
    items_.push_back(std::move(v));
    cv_.notify_one();
    return Push::Queued;
  }
  vl_core::async::Signal& room() { return room_; }

  // The next item; nullopt once closed and drained.
  std::optional<T> pop() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    const bool was_full = items_.size() >= capacity_;
    T v = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    if (was_full) room_.raise();
    return v;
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
  vl_core::async::Signal room_;
};

}  // namespace vl_session::desktop
