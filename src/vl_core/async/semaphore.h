#pragma once
// A counting semaphore and an asynchronous mutex. Permits come back when the
// RAII permit is dropped; waiters are served in arrival order.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "vl_core/async/tokens.h"

namespace vl_core::async {

class Semaphore {
 public:
  class Permit {
   public:
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        t_ = std::move(o.t_);
      }
      return *this;
    }
    ~Permit() { release(); }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<Tokens> t) : t_(std::move(t)) {}
    void release() {
      if (t_) t_->give();
      t_.reset();
    }
    std::shared_ptr<Tokens> t_;
  };

  Semaphore(const asio::any_io_executor& ex, size_t permits)
      : t_(std::make_shared<Tokens>(ex, permits, std::numeric_limits<size_t>::max())) {}

  // A permit now, or nullopt when none is free.
  std::optional<Permit> try_acquire() {
    if (!t_->try_take()) return std::nullopt;
    return Permit(t_);
  }
  // Waits for a permit (throws only when the wait is cancelled).
  asio::awaitable<Permit> acquire() {
    if (auto ec = co_await t_->take()) throw std::system_error(ec);
    co_return Permit(t_);
  }

 private:
  std::shared_ptr<Tokens> t_;
};

class AsyncMutex {
 public:
  using Guard = Semaphore::Permit;
  explicit AsyncMutex(const asio::any_io_executor& ex) : sem_(ex, 1) {}
  // Holds the lock until the guard is dropped (throws only when the wait is cancelled).
  asio::awaitable<Guard> lock() { return sem_.acquire(); }
  std::optional<Guard> try_lock() { return sem_.try_acquire(); }

 private:
  Semaphore sem_;
};

}  // namespace vl_core::async
