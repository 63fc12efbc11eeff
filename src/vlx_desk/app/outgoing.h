#pragma once
// The connect card's checks and rules, apart from its drawing: the address
// parser, the three validation chains (Remote Control, Send, Download), the
// action row's enabled states and labels, and the watch that tells whether
// an outgoing attempt of our own was admitted.
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vl_core/result.h"
#include "vl_session/connect/upload_queue.h"
#include "vl_session/events.h"
#include "vlx_desk/text.h"

namespace vlx_desk::app {

inline constexpr size_t MAX_OPEN_SESSIONS = 5;
inline constexpr uint16_t DEFAULT_PORT = 7847;

using Endpoint = asio::ip::tcp::endpoint;

// Trimmed; empty gives none; ":7847" is added when there is no ':'; numeric
// IPv4 or bracketed IPv6 with a port only. Error: "Not a valid address: {}".
vl_core::Result<std::optional<Endpoint>, std::string> parse_optional_addr(std::string_view text);

using vlx_desk::trim;  // white space off both ends

// Remote Control, on click.
struct FocusSession {};                 // the partner's live window comes to the front
struct StartSession {
  uint32_t id = 0;
  std::optional<Endpoint> addr;
};
using RemoteControlPlan = std::variant<std::string, FocusSession, StartSession>;  // string: error line
// `live_for` tells whether a live (open, not ended) session exists for an ID.
template <typename LiveFor>
RemoteControlPlan check_remote_control(std::string_view partner_id, std::string_view address, size_t open_sessions,
                                       LiveFor&& live_for);

struct SendPlan {
  uint32_t id = 0;
  std::vector<vl_session::connect::QueuedFile> files;
  std::optional<Endpoint> addr;
};
// ID, queue expansion ("No files selected" when empty), address; first failure wins.
vl_core::Result<SendPlan, std::string> check_send(std::string_view partner_id,
                                                  const std::vector<std::filesystem::path>& queue,
                                                  std::string_view address);

struct DownloadPlan {
  uint32_t id = 0;
  std::string remote_path;              // trimmed, never empty
  std::filesystem::path folder;         // trimmed "Save to"
  std::optional<Endpoint> addr;
};
// ID, "Enter a remote file path", address; first failure wins.
vl_core::Result<DownloadPlan, std::string> check_download(std::string_view partner_id, std::string_view remote_path,
                                                          std::string_view save_to, std::string_view address);

// What the action row shows this frame.
struct ActionInputs {
  bool busy = false;
  bool send_running = false;            // a QueueRun is present and running
  bool download_mode = false;
  std::string_view partner_id = {};
  std::string_view remote_path = {};
  std::string_view save_to = {};
  size_t queue_entries = 0;
  size_t open_sessions = 0;
  bool live_session_for_id = false;     // partner_id parses and has a live session
};
struct ActionRow {
  bool remote_enabled = false;
  bool remote_blocked = false;          // by the five-session limit
  std::string remote_disabled_hover;    // shown while disabled
  std::string second_label;
  bool second_enabled = false;
};
ActionRow action_row(const ActionInputs& in);

// The code in the card's strip: the last connection's while a send or
// download runs, else that of a remote session whose partner has not answered
// yet, so the caller can compare it with the partner's dialog before they
// accept. None otherwise.
std::optional<std::string> strip_code(const std::optional<std::string>& last_code, bool transfer_running,
                                      const std::optional<std::string>& session_waiting);

// Whether an outgoing attempt of ours got through: set when this attempt's
// own connection (its partner already checked against the dialled ID) was
// admitted by the partner, not on any connection event that happens to
// arrive. Shared between the window's pending attempt and the attempt's task.
struct AttemptWatch {
  std::atomic<bool> connected{false};   // handshake done, partner ID checked
  std::atomic<bool> admitted{false};    // the partner accepted the request
};

// A sink for one attempt's connection: forwards everything to `inner` and
// marks `watch` as its own events pass.
vl_session::EventSink watched_sink(vl_session::EventSink inner, std::shared_ptr<AttemptWatch> watch);

// ---- template body ----

vl_core::Result<uint32_t, std::string> parse_partner(std::string_view partner_id);

template <typename LiveFor>
RemoteControlPlan check_remote_control(std::string_view partner_id, std::string_view address, size_t open_sessions,
                                       LiveFor&& live_for) {
  auto id = parse_partner(partner_id);
  if (!id) return std::move(id).error();
  auto addr = parse_optional_addr(address);
  if (!addr) return std::move(addr).error();
  if (live_for(*id)) return FocusSession{};
  if (open_sessions >= MAX_OPEN_SESSIONS)
    return std::to_string(MAX_OPEN_SESSIONS) + " sessions are already open. Close one to start another.";
  return StartSession{*id, *addr};
}

}  // namespace vlx_desk::app
