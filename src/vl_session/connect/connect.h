#pragma once
// The connecting side: reach a partner by address, on the LAN or through the
// relay server, make sure the computer that answered owns the dialled ID,
// authenticate, and run one transfer job on the connection.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vl_core/error.h"
#include "vl_core/identity.h"
#include "vl_core/result.h"
#include "vl_relay/client.h"
#include "vl_session/discovery/discovery.h"
#include "vl_session/events.h"
#include "vl_session/session/transfer_job.h"
#include "vl_transport/tcp.h"

namespace vl_session::connect {

using vl_core::AnyError;

// Whom to dial and how to authenticate; lent to establish, never changed.
struct Target {
  std::string password;
  std::string display_name;
  std::optional<std::string> relay;  // trimmed by establish; empty counts as absent
  std::optional<asio::ip::tcp::endpoint> addr;
  vl_core::DeviceId id;
  bool trust_new_key = false;
};

struct Established {
  std::string code;                   // five-digit verification code
  vl_transport::Conn conn;            // reader and writer are the secure channel's plaintext ends
  std::optional<Grants> grants;       // absent when the agent's answer carried none
  vl_transport::Route route = vl_transport::Route::P2p;
};

// What the surroundings of a call look like. The program keeps the defaults;
// tests search only 127.0.0.1, shorten the waits and use a folder of their own.
struct Surroundings {
  std::vector<asio::ip::udp::endpoint> lan_destinations = discovery::default_destinations();
  // Replaces the LAN search window (1.5 s with a relay, 5 s without).
  std::optional<std::chrono::steady_clock::duration> lan_window;
  vl_relay::client::Timing relay;
  // Replaces KnownHosts::path().
  std::optional<std::filesystem::path> known_devices;
};

// Dials, secures, checks the partner's identity and authenticates. Reports
// Note, Found, Connected and Decision events; every failure is returned.
[[nodiscard]] asio::awaitable<vl_core::Result<Established, AnyError>> establish(
    const vl_core::Identity& identity, const Target& target, Purpose purpose, TransferDirection direction,
    const std::vector<TransferSummary>& items, const EventSink& sink, const Surroundings& around = {});

inline constexpr std::string_view DEFAULT_DOWNLOAD_DIR = "./downloads";

// One transfer job from the connecting side.
struct ConnectOpts {
  TransferDirection direction = TransferDirection::Upload;
  std::string password;
  std::string display_name;
  std::optional<std::string> relay;
  std::optional<asio::ip::tcp::endpoint> addr;
  vl_core::DeviceId id;
  bool trust_new_key = false;
  std::filesystem::path local;           // the file to send
  std::optional<std::string> rel_path;   // the name it is offered under
  std::optional<std::string> remote;     // the partner-side name to fetch
  std::optional<std::filesystem::path> download_dir;
  std::optional<uint32_t> fail_after;
  uint64_t link_rate_hint = 0;
  std::optional<session::TransferControl> control;
};

// Sends `local` or fetches `remote` over a connection of its own. Success is
// a completed or deliberately stopped send, or a receive that verified or
// stopped resumably; a send's outcome event is emitted here.
[[nodiscard]] asio::awaitable<vl_core::Status<AnyError>> run(ConnectOpts opts, const vl_core::Identity& identity,
                                                             EventSink sink, Surroundings around = {});

}  // namespace vl_session::connect
