#pragma once
// OS threads of the session layer, started under the names a process list
// shows ("screen-capture", "input-inject", "file-send").
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "vl_core/error.h"
#include "vl_core/result.h"

namespace vl_session {

// Names the calling thread (at most 15 bytes are kept).
void name_this_thread(const char* name);

// Starts `body` on a new thread named `name`, or gives the system's reason.
template <typename F>
vl_core::Result<std::thread, vl_core::AnyError> start_thread(const char* name, F&& body) {
  try {
    return std::thread([name, body = std::forward<F>(body)]() mutable {
      name_this_thread(name);
      body();
    });
  } catch (const std::system_error& e) {
    return vl_core::fail(vl_core::AnyError(e.code().message()));
  }
}

}  // namespace vl_session
