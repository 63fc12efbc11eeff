#pragma once
// The agent task: loads this computer's identity and runs the agent on
// 0.0.0.0:7847 until it fails; a failure becomes `AppState.agent_error`.
#include <asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vl_session/agent/agent.h"
#include "vlx_desk/state.h"

namespace vlx_desk {

inline constexpr const char* ANOTHER_COPY =
    "Another copy of Vorlan is already running on this computer. Close it, then start this one again.";

struct AgentTaskArgs {
  std::filesystem::path identity_path;
  std::filesystem::path receive_dir;
  std::optional<std::string> relay;  // trimmed; none when empty
  std::string name;
  std::shared_ptr<Locked<AppState>> state;
  ApprovalHandler approval;
  EventSink sink;
  asio::ip::tcp::endpoint listen{asio::ip::address_v4::any(), vl_session::agent::AGENT_PORT};
  asio::ip::udp::endpoint discovery_listen{asio::ip::address_v4::any(), vl_session::discovery::DISCOVERY_PORT};
};

// The text `AppState.agent_error` gets for an error of the agent.
std::string agent_failure_text(const vl_core::AnyError& e);

asio::awaitable<void> agent_task(AgentTaskArgs args);

}  // namespace vlx_desk
