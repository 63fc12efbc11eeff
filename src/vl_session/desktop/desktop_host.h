#pragma once
// The host side of one remote-desktop session, as the agent starts it: the
// session stream, the threads the grants allow ("screen-capture",
// "input-inject", "clipboard-sync"), the host's in-session transfers, and
// one loop over everything that arrives, fed through one queue.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vl_core/error.h"
#include "vl_core/result.h"
#include "vl_remote/capture.h"
#include "vl_remote/input.h"
#include "vl_session/desktop/capture_loop.h"
#include "vl_session/events.h"
#include "vl_session/files/host_sender.h"
#include "vl_session/files/host_transfers.h"
#include "vl_transport/stream.h"

namespace vl_session::desktop {

using HostFiles = files::HostFiles;

struct HostOpts {
  std::optional<HostFiles> files;           // absent: no uploads
  StopFlag stop;                            // set from outside to end the session
  std::optional<files::HostOutbox> outbox;  // present: the host can push files
  uint32_t fps = 30;                        // 0 is taken as 1
  Grants grants;
  bool clipboard = false;  // runs only with the input grant as well
  // A viewer that takes nothing of what waits for it for this long is gone.
  std::chrono::steady_clock::duration stall = std::chrono::seconds(60);
};

// Limits of the queues from the loop to its threads: while one is full the
// loop stops taking messages, and so the stream's reader stops reading.
inline constexpr size_t INPUT_QUEUE = 1024;
inline constexpr size_t CLIPBOARD_QUEUE = 4;
inline constexpr size_t MAX_CLIPBOARD_TEXT = 1'048'576;
// While more than this of answers and notices waits to be written to the
// viewer, the loop takes no more of its messages, and so the stream's reader
// stops reading: a viewer that sends requests and never reads the answers
// holds no more than this of them. Frames and file data are bounded by their
// acknowledgements instead.
inline constexpr size_t WRITER_BACKLOG = 1'048'576;
inline constexpr const char* CTRL_ALT_DEL_NOTICE =
    "Ctrl+Alt+Del can only be sent when Vorlan runs as a service on the remote computer.";
// Told to the viewer for a command that neither the loop nor the host's
// transfers handle; the session goes on.
inline constexpr const char* UNHANDLED_COMMAND_NOTICE = "This computer cannot carry out that request.";
// Told to the viewer once per session, at the first event the platform could
// not inject; the session goes on and later failures are only counted.
std::string input_fault_notice(const std::string& reason);

using HostStatus = vl_core::Status<vl_core::AnyError>;

// The end of a session whose viewer took nothing for `HostOpts.stall`.
std::string viewer_stalled_text(std::chrono::steady_clock::duration stall);

// Runs the session on the calling task until the viewer closes the stream
// (success), the stop flag is found set at a 200 ms check (success), the
// stream or a message from it is bad (its error: "malformed frame: {}",
// "viewer sent an unexpected message type {}", the reader's), or the capture
// thread meets an internal fault (its error), or the viewer takes nothing of
// what waits for it for `HostOpts.stall` (`viewer_stalled_text`); at once with
// the system's error when one of its threads could not be started. Everything
// passed is moved in.
asio::awaitable<HostStatus> host(vl_transport::BoxedReader reader, vl_transport::BoxedWriter writer, HostOpts opts,
                                 vl_remote::capture::CaptureFactory capture,
                                 std::unique_ptr<vl_remote::input::InputSink> input);

// The same with the capture loop's clock of the caller's choosing (tests).
asio::awaitable<HostStatus> host_with_clock(vl_transport::BoxedReader reader, vl_transport::BoxedWriter writer,
                                            HostOpts opts, vl_remote::capture::CaptureFactory capture,
                                            std::unique_ptr<vl_remote::input::InputSink> input, CaptureClock clock);

}  // namespace vl_session::desktop
