#pragma once
// Screen capture: the monitors of this computer and pictures of one of them,
// with the mouse cursor drawn in. Made and used on one thread only (the host
// session's "screen-capture" thread).
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "vl_core/error.h"
#include "vl_core/result.h"
#include "vl_proto/remote/messages.h"

namespace vl_remote::capture {

using vl_proto::remote::MonitorInfo;

// One picture: B, G, R and a fourth byte (left as the source had it) per
// pixel, rows packed, top row first. A view into the capturer's own buffer,
// valid until the next `capture` or `select`, or until the capturer goes.
struct CapturedFrame {
  std::span<const uint8_t> data;  // width * height * 4 bytes
  uint32_t width = 0;
  uint32_t height = 0;
  // The same picture, byte for byte, as the last one this capturer gave (the
  // screen reported no change and the cursor stayed): there is nothing in it
  // to look for. False whenever the capturer cannot tell.
  bool same = false;
};

using FrameResult = vl_core::Result<CapturedFrame, vl_core::AnyError>;
using SelectResult = vl_core::Status<vl_core::AnyError>;

class Capturer {
 public:
  virtual ~Capturer() = default;
  // The monitors, primary first, then by x, then by y; never empty.
  virtual std::vector<MonitorInfo> monitors() = 0;
  // Index of the selected monitor in `monitors()`.
  virtual size_t current() = 0;
  // Selects a monitor ("no monitor {}" when out of range, nothing changed).
  // Also for the current index: the next picture is taken afresh.
  virtual SelectResult select(size_t index) = 0;
  // Top-left corner of the selected monitor on the whole desktop.
  virtual std::pair<int32_t, int32_t> origin() = 0;
  // A picture of the selected monitor: "cannot open the screen",
  // "cannot allocate a {}x{} capture buffer" or "screen copy failed".
  virtual FrameResult capture() = 0;
};

using CapturerResult = vl_core::Result<std::unique_ptr<Capturer>, vl_core::AnyError>;
// Called once, on the host's "screen-capture" thread.
using CaptureFactory = std::function<CapturerResult()>;

// The platform capturer, or why there is none ("no display is attached").
CapturerResult platform();

}  // namespace vl_remote::capture
