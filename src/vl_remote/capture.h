#pragma once
// Screen capture as the agent sees it: an opaque capturer made on the host's
// capture thread. Its operations (monitors, current, select, origin, capture)
// belong to the capture module that implements it.
#include <functional>
#include <memory>

#include "vl_core/error.h"
#include "vl_core/result.h"

namespace vl_remote::capture {

class Capturer {
 public:
  virtual ~Capturer() = default;
};

using CapturerResult = vl_core::Result<std::unique_ptr<Capturer>, vl_core::AnyError>;
// Called once, on the host's "screen-capture" thread.
using CaptureFactory = std::function<CapturerResult()>;

// The platform capturer, or why there is none ("no display is attached").
CapturerResult platform();

}  // namespace vl_remote::capture
