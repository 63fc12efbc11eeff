#pragma once
// Input injection as the agent sees it: an opaque sink handed to the host
// session. Its operations (apply, release_all) belong to the input module.
#include <memory>

#include "vl_core/error.h"
#include "vl_core/result.h"

namespace vl_remote::input {

class InputSink {
 public:
  virtual ~InputSink() = default;
};

using InputResult = vl_core::Result<std::unique_ptr<InputSink>, vl_core::AnyError>;

// The platform's input sink, or why there is none.
InputResult platform();

}  // namespace vl_remote::input
