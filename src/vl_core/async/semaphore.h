#pragma once
// A counting semaphore and an asynchronous mutex. Permits come back when the
// RAII permit is dropped; waiters are served in arrival order.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace vl_core::async {

class Semaphore {
  // Each free permit is one token queued in the channel.
  using Tokens = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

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
      if (t_) t_->try_send(std::error_code{}, true);
      t_.reset();
    }
    std::shared_ptr<Tokens> t_;
  };

  Semaphore(const asio::any_io_executor& ex, size_t permits)
      : t_(std::make_shared<Tokens>(ex, permits)) {
    for (size_t i = 0; i < permits; ++i) t_->try_send(std::error_code{}, true);
  }

  // A permit now, or nullopt when none is free.
  std::optional<Permit> try_acquire() {
    bool got = false;
    t_->try_receive([&](std::error_code, bool) { got = true; });
    if (!got) return std::nullopt;
    return Permit(t_);
  }
  // Waits for a permit (throws only when the wait is cancelled).
  asio::awaitable<Permit> acquire() {
    co_await t_->async_receive(asio::use_awaitable);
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
