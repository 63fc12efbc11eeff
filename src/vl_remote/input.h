#pragma once
// Input injection: the partner's mouse, wheel, keyboard and text input
// delivered to this computer as if typed here.
#include <cstdint>
#include <memory>

#include "vl_core/error.h"
#include "vl_core/result.h"
#include "vl_proto/remote/messages.h"

namespace vl_remote::input {

using vl_proto::remote::InputEvent;

// Used by one thread at a time. Remembers what it pressed and has not yet
// released; destroying it releases all of that first.
class InputSink {
 public:
  virtual ~InputSink() = default;
  // Injects one event. (origin_x, origin_y) is the top-left corner of the
  // monitor the viewer sees (`Capturer::origin`); only mouse moves use it.
  virtual void apply(const InputEvent& event, int32_t origin_x, int32_t origin_y) = 0;
  // Releases every held key and button.
  virtual void release_all() = 0;
};

using InputResult = vl_core::Result<std::unique_ptr<InputSink>, vl_core::AnyError>;

// The platform's input sink, or why there is none.
InputResult platform();

// Asks the system for the secure attention sequence; false when this system
// has no way to send it (the host then tells the viewer so).
bool send_ctrl_alt_del();

}  // namespace vl_remote::input
