#pragma once
// An X client of its own (its own connection and thread) that keeps drawing
// into a window of its own, the way a terminal that scrolls and a small video
// do; and a read of the screen's pixels as the server holds them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace vl_test {

class XAnimator {
 public:
  // Maps an unmanaged window over (x, y, width, height) of the root window
  // with an invisible cursor; it is drawn only once `start` is called.
  XAnimator(int x, int y, int width, int height);
  ~XAnimator();
  XAnimator(const XAnimator&) = delete;
  XAnimator& operator=(const XAnimator&) = delete;

  // Draws a frame, waits until the server has drawn it, then waits `period`
  // (none: as fast as the server goes), until `stop`. A machine that stalls
  // stalls the animation with it.
  void start(std::chrono::milliseconds period);
  // Returns once the last frame is on the screen.
  void stop();
  // Frames on the screen so far.
  uint64_t frames() const { return frames_.load(); }

 private:
  struct State;
  std::unique_ptr<State> s_;
  std::atomic<uint64_t> frames_{0};
  std::atomic<bool> stop_{false};
  std::thread loop_;
  void draw(uint64_t n);
};

// The pixels of (x, y, width, height) of the root window as 0x00RRGGBB, read
// with XGetImage over a connection of its own.
std::vector<uint32_t> screen_pixels(int x, int y, int width, int height);

// Keeps `threads` threads spinning while it lives, to load the machine.
class CpuLoad {
 public:
  explicit CpuLoad(unsigned threads);
  ~CpuLoad();
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace vl_test
