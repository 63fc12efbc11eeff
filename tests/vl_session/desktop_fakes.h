#pragma once
// Stand-ins for the platform's screen and input: a capturer whose every
// picture differs from the last (or follows a script), and an input sink that
// records what it was given and can be held shut.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "vl_remote/capture.h"
#include "vl_remote/input.h"

namespace vl_test {

using vl_proto::remote::InputEvent;
using vl_proto::remote::MonitorInfo;

struct CaptureScript {
  std::mutex mu;
  std::vector<size_t> selects;     // indexes asked for, successful or not
  std::atomic<int> captures{0};
  std::atomic<bool> fail{false};   // capture fails with "screen copy failed"
  std::atomic<bool> bad_size{false};  // the picture's bytes do not match its size
  std::atomic<bool> still{false};  // the same picture again
};

class FakeCapturer final : public vl_remote::capture::Capturer {
 public:
  FakeCapturer(std::shared_ptr<CaptureScript> s, uint32_t w = 128, uint32_t h = 64) : s_(std::move(s)), w_(w), h_(h) {
    pixels_.assign(size_t(w) * h * 4, 0);
  }
  std::vector<MonitorInfo> monitors() override {
    return {{"one", 0, 0, w_, h_, true}, {"two", int32_t(w_), 0, w_, h_, false}, {"three", 0, int32_t(h_), w_, h_, false}};
  }
  size_t current() override { return current_; }
  vl_remote::capture::SelectResult select(size_t index) override {
    std::lock_guard lock(s_->mu);
    s_->selects.push_back(index);
    if (index >= 3) return vl_core::fail(vl_core::AnyError("no monitor " + std::to_string(index)));
    current_ = index;
    return vl_core::ok_unit;
  }
  std::pair<int32_t, int32_t> origin() override { return {int32_t(current_ * 1000), 7}; }
  vl_remote::capture::FrameResult capture() override {
    ++s_->captures;
    if (s_->fail) return vl_core::fail(vl_core::AnyError("screen copy failed"));
    if (!s_->still) pixels_[(counter_++ * 4) % pixels_.size()] += 1;
    auto data = std::span<const uint8_t>(pixels_);
    if (s_->bad_size) data = data.first(data.size() - 4);
    return vl_remote::capture::CapturedFrame{data, w_, h_};
  }

 private:
  std::shared_ptr<CaptureScript> s_;
  uint32_t w_, h_;
  size_t current_ = 0;
  size_t counter_ = 0;
  std::vector<uint8_t> pixels_;
};

inline vl_remote::capture::CaptureFactory fake_capture(std::shared_ptr<CaptureScript> s) {
  return [s]() -> vl_remote::capture::CapturerResult { return std::unique_ptr<vl_remote::capture::Capturer>(new FakeCapturer(s)); };
}

struct InputLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<InputEvent> events;
  std::vector<std::pair<int32_t, int32_t>> origins;
  int released = 0;
  bool open = true;  // false holds `apply` until opened

  void set_open(bool o) {
    std::lock_guard lock(mu);
    open = o;
    cv.notify_all();
  }
  size_t count() {
    std::lock_guard lock(mu);
    return events.size();
  }
};

class RecordingSink final : public vl_remote::input::InputSink {
 public:
  explicit RecordingSink(std::shared_ptr<InputLog> log) : log_(std::move(log)) {}
  void apply(const InputEvent& e, int32_t x, int32_t y) override {
    std::unique_lock lock(log_->mu);
    log_->cv.wait(lock, [&] { return log_->open; });
    log_->events.push_back(e);
    log_->origins.emplace_back(x, y);
    log_->cv.notify_all();
  }
  void release_all() override {
    std::lock_guard lock(log_->mu);
    ++log_->released;
    log_->cv.notify_all();
  }

 private:
  std::shared_ptr<InputLog> log_;
};

}  // namespace vl_test
