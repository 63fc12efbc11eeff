#pragma once
// A one-shot reply: the sender answers once; a sender dropped without
// answering is seen by the receiver as no answer.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vl_core/async/signal.h"

namespace vl_core::async {

namespace detail {
template <typename T>
struct OneShotState {
  explicit OneShotState(const asio::any_io_executor& ex) : ready(ex) {}
  std::mutex m;
  std::optional<T> value;
  bool sender_done = false;
  bool receiver_gone = false;
  Signal ready;
};
}  // namespace detail

template <typename T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      finish();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { finish(); }

  // Answers; false when the receiver is already gone (the value is dropped).
  bool send(T v) {
    if (!s_) return false;
    std::unique_lock lk(s_->m);
    const bool delivered = !s_->receiver_gone;
    if (delivered) s_->value.emplace(std::move(v));
    s_->sender_done = true;
    lk.unlock();
    s_->ready.raise();
    s_.reset();
    return delivered;
  }
  bool receiver_alive() const {
    if (!s_) return false;
    std::unique_lock lk(s_->m);
    return !s_->receiver_gone;
  }

 private:
  void finish() {
    if (!s_) return;
    std::unique_lock lk(s_->m);
    s_->sender_done = true;
    lk.unlock();
    s_->ready.raise();
    s_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <typename T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (!s_) return;
    std::unique_lock lk(s_->m);
    s_->receiver_gone = true;
  }

  // The answer; nullopt when the sender was dropped unanswered (or the wait is cancelled).
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      {
        std::unique_lock lk(s_->m);
        if (s_->sender_done) co_return std::exchange(s_->value, std::nullopt);
      }
      if (auto failed = co_await s_->ready.wait()) co_return std::nullopt;
    }
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot(const asio::any_io_executor& ex) {
  auto s = std::make_shared<detail::OneShotState<T>>(ex);
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace vl_core::async
