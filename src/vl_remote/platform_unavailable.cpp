// Capture, input and the clipboard are not built into this program yet: each
// reports so, and the agent ends a remote-control request with that error.
#include "vl_remote/capture.h"
#include "vl_remote/clipboard.h"
#include "vl_remote/input.h"

namespace vl_remote {

capture::CapturerResult capture::platform() {
  return vl_core::fail(vl_core::AnyError("screen capture is not available"));
}

input::InputResult input::platform() {
  return vl_core::fail(vl_core::AnyError("input injection is not available"));
}

bool input::send_ctrl_alt_del() { return false; }

std::unique_ptr<clipboard::Clipboard> clipboard::platform() { return nullptr; }

}  // namespace vl_remote
