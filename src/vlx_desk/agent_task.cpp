#include "vlx_desk/agent_task.h"

#include <system_error>

#include "vl_core/identity.h"
#include "vl_session/agent/relay_loop.h"

namespace vlx_desk {

namespace {

void set_agent_error(Locked<AppState>& state, std::string text) { state.lock()->agent_error = std::move(text); }

}  // namespace

std::string agent_failure_text(const vl_core::AnyError& e) {
  // The session layer carries an I/O error as its system text; a port taken
  // by another listener is the single-instance rule.
  const std::string in_use = std::make_error_code(std::errc::address_in_use).message();
  for (const auto& m : e.chain())
    if (m == in_use) return ANOTHER_COPY;
  return "Not accepting connections: " + e.message();
}

asio::awaitable<void> agent_task(AgentTaskArgs args) {
  auto identity = vl_core::Identity::load_or_create(args.identity_path);
  if (!identity) {
    set_agent_error(*args.state, "This computer's identity could not be loaded: " + identity.error().display());
    co_return;
  }
  vl_session::agent::AgentOpts opts;
  opts.listen = args.listen;
  opts.name = args.name;
  opts.folder = args.receive_dir;
  opts.relay = args.relay;
  opts.approval = args.approval;
  opts.discovery = true;
  opts.discovery_listen = args.discovery_listen;
  opts.relay_loop = [](std::string server, uint32_t id, vl_session::agent::Sessions sessions) {
    return vl_session::agent::relay_loop(std::move(server), id, std::move(sessions));
  };
  auto result = co_await vl_session::agent::run(*identity, args.identity_path, std::move(opts), args.sink);
  if (!result) set_agent_error(*args.state, agent_failure_text(result.error()));
}

}  // namespace vlx_desk
