#pragma once
// Collects the events of a sink from any thread and lets a test wait for them.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "vl_session/events.h"

namespace vl_test {

class EventLog {
 public:
  vl_session::EventSink sink() {
    return vl_session::EventSink([this](vl_session::Event e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    });
  }

  // Waits until `pred` holds over all events so far; false after `limit`.
  bool wait(const std::function<bool(const std::vector<vl_session::Event>&)>& pred,
            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(events_); });
  }

  // Waits for the n-th (from 0) event of kind T and returns a copy.
  template <typename T>
  std::optional<T> wait_for(size_t nth = 0, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<T> out;
    wait(
        [&](const std::vector<vl_session::Event>& all) {
          size_t seen = 0;
          for (const auto& e : all)
            if (const T* t = e.get_if<T>(); t && seen++ == nth) {
              out = *t;
              return true;
            }
          return false;
        },
        limit);
    return out;
  }

  template <typename T>
  static size_t count_in(const std::vector<vl_session::Event>& all) {
    size_t n = 0;
    for (const auto& e : all) n += e.is<T>();
    return n;
  }
  template <typename T>
  size_t count() {
    std::lock_guard lock(mu_);
    return count_in<T>(events_);
  }

  // The kinds seen so far, by their index in the declaration order.
  std::vector<size_t> kinds() {
    std::lock_guard lock(mu_);
    std::vector<size_t> out;
    for (const auto& e : events_) out.push_back(e.v.index());
    return out;
  }

  // Copies of every event of kind T so far, in order.
  template <typename T>
  std::vector<T> of() {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    for (const auto& e : events_)
      if (const T* t = e.get_if<T>()) out.push_back(*t);
    return out;
  }

  std::vector<vl_session::Event> snapshot() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<vl_session::Event> events_;
};

}  // namespace vl_test
