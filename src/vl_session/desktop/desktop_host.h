#pragma once
// The host side of one remote-desktop session, as the agent starts it.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "vl_core/error.h"
#include "vl_core/result.h"
#include "vl_remote/capture.h"
#include "vl_session/events.h"
#include "vl_session/files/host_sender.h"
#include "vl_remote/input.h"
#include "vl_transport/stream.h"

namespace vl_session::desktop {

// Where files uploaded during the session go, and who hears of them.
struct HostFiles {
  std::filesystem::path dir;
  std::optional<EventSink> sink;
};

struct HostOpts {
  std::optional<HostFiles> files;
  StopFlag stop;
  std::optional<files::HostOutbox> outbox;  // present: the host can push files
  uint32_t fps = 30;                        // 0 is taken as 1
  Grants grants;
  bool clipboard = false;
};

using HostStatus = vl_core::Status<vl_core::AnyError>;

// Runs the session on the calling task until the viewer closes the stream
// (success), the stop flag is found set at a 200 ms check (success), or the
// session stream fails (its error). Everything passed is moved in.
asio::awaitable<HostStatus> host(vl_transport::BoxedReader reader, vl_transport::BoxedWriter writer, HostOpts opts,
                                 vl_remote::capture::CaptureFactory capture, std::unique_ptr<vl_remote::input::InputSink> input);

}  // namespace vl_session::desktop
