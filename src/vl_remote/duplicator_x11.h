#pragma once
// The capture thread's X connection and desktop duplication on it: DAMAGE
// says whether the screen changed since the damage was last emptied (just
// before each grab), MIT-SHM reads it.
// Private to the X11 capture (and its tests and benchmarks).

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "vl_core/error.h"
#include "vl_core/result.h"

namespace vl_remote::x11 {
// Named before X11 comes in: Xlib defines Status as a macro.
using Outcome = vl_core::Status<vl_core::AnyError>;
}  // namespace vl_remote::x11

// X11 after our own headers: its macros (Status, Bool, None) would break them.
#include "vl_remote/x11_conn.h"
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>

namespace vl_remote::x11 {

struct CaptureConn {
  DisplayPtr dpy;
  Window root = 0;
  int screen = 0;
  bool randr = false;
  int randr_event = 0;
  bool damage = false;
  int damage_event = 0;
  bool fixes = false;
  // RandR screen changes seen so far; a change counts as a desktop switch.
  uint64_t screen_changes = 0;
  // A DAMAGE report arrived since the duplicator last emptied the damage.
  bool damaged = false;

  // The connection with the extensions looked up; null without a display.
  static std::unique_ptr<CaptureConn> open();
  // Handles what the server has sent, without waiting.
  void pump();
  int width() const { return DisplayWidth(dpy.get(), screen); }
  int height() const { return DisplayHeight(dpy.get(), screen); }
};

class Duplicator {
 public:
  // Duplication of the monitor at (x, y, width, height) on the root window.
  static vl_core::Result<std::unique_ptr<Duplicator>, vl_core::AnyError> open(CaptureConn& c, int32_t x, int32_t y,
                                                                             uint32_t width, uint32_t height);
  ~Duplicator();
  Duplicator(const Duplicator&) = delete;
  Duplicator& operator=(const Duplicator&) = delete;

  // True when a new picture was read into the staging buffer, false when
  // the screen did not change since the last one.
  vl_core::Result<bool, vl_core::AnyError> poll();
  // Copies the last picture into `dst` (width * height * 4 bytes) as packed rows.
  Outcome read_into(std::span<uint8_t> dst);
  // Copies rows [top, bottom) of the last picture into the same rows of `dst`.
  Outcome read_rows_into(std::span<uint8_t> dst, uint32_t top, uint32_t bottom);
  // The row ranges [top, bottom) grabbed since the last call, each at most
  // once; the whole height after a full grab. A buffer that held the picture
  // at the last call holds the new one once these rows are read into it.
  std::vector<std::pair<uint32_t, uint32_t>> take_fresh_rows();
  bool has_picture() const { return has_picture_; }

 private:
  Duplicator(CaptureConn& c, int32_t x, int32_t y, uint32_t w, uint32_t h) : c_(c), x_(x), y_(y), w_(w), h_(h) {}
  Outcome make_staging();
  // Reads rows [top, bottom) of the monitor into the same rows of the staging image.
  bool grab_rows(uint32_t top, uint32_t bottom);
  // The monitor's rows that the damage region `parts` touches, as sorted,
  // disjoint [top, bottom) ranges; nearby ranges are joined.
  std::vector<std::pair<uint32_t, uint32_t>> damaged_rows();

  CaptureConn& c_;
  int32_t x_, y_;
  uint32_t w_, h_;
  Damage damage_ = 0;
  XImage* staging_ = nullptr;
  XShmSegmentInfo shm_{};
  bool attached_ = false;
  bool has_picture_ = false;
  // Receives the damage at each grab; none when XFixes is missing, and then
  // every grab reads the whole monitor.
  XserverRegion parts_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> fresh_;
};

}  // namespace vl_remote::x11
