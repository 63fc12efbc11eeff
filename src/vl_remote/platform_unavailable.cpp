// Capture and input are not built into this program yet: both report so, and
// the agent ends a remote-control request with that error.
#include "vl_remote/capture.h"
#include "vl_remote/input.h"

namespace vl_remote {

capture::CapturerResult capture::platform() {
  return vl_core::fail(vl_core::AnyError("screen capture is not available"));
}

input::InputResult input::platform() {
  return vl_core::fail(vl_core::AnyError("input injection is not available"));
}

}  // namespace vl_remote
