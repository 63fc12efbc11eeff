#pragma once
// Pieces of the agent shared between its files.
#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "vl_session/agent/agent.h"
#include "vl_session/agent/shared_file.h"

namespace vl_session::agent::detail {

// The five-digit verification code of a secured connection.
std::string code_of(const vl_transport::SecureConn& conn);
// The fingerprint text of the peer's static key.
std::string peer_fingerprint(const vl_transport::SecureConn& conn);

// Runs an accepted remote-control request as a host session.
asio::awaitable<HandleResult> dispatch_control(vl_transport::SecureConn conn, std::string display_name,
                                               const std::filesystem::path& folder, const EventSink& sink,
                                               const Grants& grants, const ControlServices& control);

// Runs an accepted transfer request as a job on the same connection; for a
// download, `source` is the file resolved before the approval; for an
// upload, `named` is the file the request named for this connection (an
// empty path when it named none), the only offer its job takes, and
// `negotiation` the receiving job's limit on each message before the chunks.
asio::awaitable<HandleResult> dispatch_transfer(vl_transport::SecureConn conn, TransferDirection direction,
                                                const std::filesystem::path& folder,
                                                const std::optional<std::filesystem::path>& source,
                                                const EventSink& sink, std::optional<TransferSummary> named,
                                                std::chrono::steady_clock::duration negotiation);

}  // namespace vl_session::agent::detail
