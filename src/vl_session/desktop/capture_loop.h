#pragma once
// The host's picture: on the "screen-capture" thread, announce the monitors,
// then capture the selected one, encode the changed tiles and queue them for
// the viewer, paced to the frame rate and to the viewer's acknowledgements
// (at most two updates unacknowledged).
#include <chrono>
#include <cstdint>
#include <functional>

#include "vl_core/error.h"
#include "vl_core/result.h"
#include "vl_proto/auth.h"
#include "vl_remote/capture.h"
#include "vl_session/desktop/host_shared.h"
#include "vl_session/stream/stream.h"

namespace vl_session::desktop {

// The loop's sense of time; tests put in their own.
struct CaptureClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::steady_clock::duration)> sleep;  // default: the thread sleeps
};

inline constexpr uint8_t CAPTURE_JPEG_QUALITY = 70;

// Returns when the stop flag is seen or the writer queue has closed (success),
// or on an internal fault of the encoder ("tile encoder panicked", "frame
// size"), whose error it returns.
vl_core::Status<vl_core::AnyError> capture_loop(vl_remote::capture::Capturer& capturer, HostShared& shared,
                                                const stream::MsgSender& writer, const vl_proto::auth::Grants& grants,
                                                bool sends_files, uint32_t fps, const CaptureClock& clock = {});

// Told to the viewer when the monitor it picked cannot be selected; the
// picture stays on the monitor it showed.
std::string monitor_refused_notice(const std::string& reason);

}  // namespace vl_session::desktop
