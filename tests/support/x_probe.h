#pragma once
// A window on the test's X server that paints known 64x64 blocks and logs
// every key, button and motion event it receives.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vl_test {

struct ProbeEvent {
  enum Kind { KeyDown, KeyUp, ButtonDown, ButtonUp, Motion };
  Kind kind;
  unsigned long keysym = 0;  // for keys, with the modifiers in force
  unsigned button = 0;
  int x = 0, y = 0;  // on the root window
  unsigned state = 0;
};

class XProbe {
 public:
  // Maps an unmanaged window over (x, y, width, height) of the root window,
  // gives it the keyboard focus and an invisible cursor, and paints it.
  XProbe(int x, int y, int width, int height);
  ~XProbe();
  XProbe(const XProbe&) = delete;
  XProbe& operator=(const XProbe&) = delete;

  // The colour of the block (bx, by) counted from the window's corner, as
  // 0x00RRGGBB.
  static uint32_t block_colour(int bx, int by);
  // The pixel (x, y) of the window as painted.
  static uint32_t pixel(int x, int y) { return block_colour(x / 64, y / 64); }

  std::vector<ProbeEvent> events();
  void clear_events();
  // Waits until `done` holds for the events so far; false after `limit`.
  bool wait_for(const std::function<bool(const std::vector<ProbeEvent>&)>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

  // Fills a rectangle of the window with a colour (0x00RRGGBB) and waits
  // until the server has done it.
  void fill(int x, int y, int width, int height, uint32_t rgb);
  // Shows a cursor of size x size pixels in one colour with its hot spot at
  // (hot_x, hot_y) while the pointer is over the window.
  void show_cursor(int size, uint32_t rgb, int hot_x, int hot_y);
  // Back to the invisible cursor.
  void hide_cursor();
  // Moves the pointer to (x, y) on the root window.
  void warp(int x, int y);
  // Gives the window the keyboard focus again (another client may have
  // taken it).
  void focus();

 private:
  struct State;
  std::unique_ptr<State> s_;
  std::thread loop_;
  void run();
  void paint();
};

}  // namespace vl_test
