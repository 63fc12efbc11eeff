// An accepted remote-control request becomes a desktop host session.
#include <atomic>

#include "vl_session/agent/agent_internal.h"
#include "vl_session/files/host_sender.h"

namespace vl_session::agent::detail {

namespace {
// Session ids are never reused while the process runs.
std::atomic<uint64_t> NEXT_CONTROL_SESSION{1};
constexpr uint32_t HOST_FPS = 30;
}  // namespace

asio::awaitable<HandleResult> dispatch_control(vl_transport::SecureConn conn, std::string display_name,
                                               const std::filesystem::path& folder, const EventSink& sink,
                                               const Grants& grants, const ControlServices& control) {
  const uint64_t session_id = NEXT_CONTROL_SESSION.fetch_add(1);
  StopFlag stop = vl_core::make_stop_flag();
  auto [sender, outbox] = files::host_sender();
  sink(Event::ControlStarted{std::move(display_name), session_id, grants, std::move(sender), stop});

  desktop::HostStatus ended = vl_core::ok_unit;
  auto input = control.input();
  if (!input) {
    ended = vl_core::fail(std::move(input).error());
  } else {
    desktop::HostOpts opts{desktop::HostFiles{folder, sink}, stop, std::move(outbox), HOST_FPS, grants, true};
    ended = co_await control.host(std::move(conn.reader), std::move(conn.writer), std::move(opts), control.capture,
                                  std::move(input).value());
  }
  stop->store(true);
  sink(Event::ControlEnded{session_id});
  if (!ended) co_return vl_core::fail(std::move(ended).error());
  co_return true;
}

}  // namespace vl_session::agent::detail
