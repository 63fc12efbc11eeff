#pragma once
// Every lock of the application is taken through `Locked`: an exception that
// escapes while one is held would leave the state half changed, so it stops
// the program with a fixed text instead.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace vlx_desk {

[[noreturn]] inline void lock_poisoned() {
  std::fputs("vorlan: an operation failed while it held a lock of the application\n", stderr);
  std::abort();
}

template <typename T>
class Guard {
 public:
  Guard(std::mutex& m, T& v) : lk_(m), v_(v), exceptions_(std::uncaught_exceptions()) {}
  ~Guard() {
    if (std::uncaught_exceptions() > exceptions_) lock_poisoned();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  T* operator->() { return &v_; }
  T& operator*() { return v_; }

 private:
  std::unique_lock<std::mutex> lk_;
  T& v_;
  int exceptions_;
};

// A value behind its own lock.
template <typename T>
class Locked {
 public:
  template <typename... A>
  explicit Locked(A&&... a) : v_(std::forward<A>(a)...) {}
  Guard<T> lock() { return Guard<T>(m_, v_); }

 private:
  std::mutex m_;
  T v_;
};

}  // namespace vlx_desk
