#pragma once
// A reader that reads on at once until it has handed out `after` bytes
// (never more: a read is cut short there), then stops for `stop`, once, and
// calls `stopped` at the end of the stop: a receiving process stopped, whose
// computer goes on answering (its kernel fills its buffer, then answers the
// probes of a closed window).
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <functional>

#include "vl_core/async/use.h"
#include "vl_transport/stream.h"

namespace vl_test {

class StoppingReader final : public vl_transport::ByteReader {
 public:
  StoppingReader(vl_transport::BoxedReader inner, uint64_t after, std::chrono::milliseconds stop,
                 std::function<void()> stopped = {})
      : inner_(std::move(inner)), after_(after), stop_(stop), stopped_(std::move(stopped)) {}
  asio::awaitable<std::pair<std::error_code, size_t>> read_some(std::span<uint8_t> buf) override {
    if (!done_stopping_ && read_ >= after_) {
      done_stopping_ = true;
      asio::steady_timer t(co_await asio::this_coro::executor, stop_);
      auto [ec] = co_await t.async_wait(vl_core::async::use_tuple);
      (void)ec;
      if (stopped_) stopped_();
    }
    if (!done_stopping_) buf = buf.first(std::min<uint64_t>(buf.size(), after_ - read_));
    auto r = co_await inner_->read_some(buf);
    read_ += r.second;
    co_return r;
  }
  std::error_code end_cause() const override { return inner_->end_cause(); }

 private:
  vl_transport::BoxedReader inner_;
  uint64_t after_;
  std::chrono::milliseconds stop_;
  std::function<void()> stopped_;
  uint64_t read_ = 0;
  bool done_stopping_ = false;
};

}  // namespace vl_test
