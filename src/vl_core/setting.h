#pragma once
// A setting of the whole program that tests shorten while connections are
// made on other threads: read whole and set whole, never seen half written.
#include <mutex>

namespace vl_core {

template <typename T>
class Setting {
 public:
  T get() const {
    std::lock_guard lk(m_);
    return v_;
  }
  void set(const T& v) {
    std::lock_guard lk(m_);
    v_ = v;
  }

 private:
  mutable std::mutex m_;
  T v_{};
};

}  // namespace vl_core
