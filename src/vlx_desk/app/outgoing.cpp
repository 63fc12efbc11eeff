#include "vlx_desk/app/outgoing.h"

#include "vl_core/identity.h"

namespace vlx_desk::app {

namespace {
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Numeric "a.b.c.d:port" or "[v6]:port"; nothing else, names are not resolved.
std::optional<Endpoint> numeric_endpoint(const std::string& s) {
  std::string host;
  std::string port;
  if (!s.empty() && s[0] == '[') {
    const auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    std::error_code ec;
    auto a = asio::ip::make_address_v6(host, ec);
    if (ec || !all_digits(port) || port.size() > 5 || std::stoul(port) > 65535) return std::nullopt;
    return Endpoint(a, static_cast<uint16_t>(std::stoul(port)));
  }
  const auto colon = s.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  if (host.find(':') != std::string::npos) return std::nullopt;  // bare IPv6
  std::error_code ec;
  auto a = asio::ip::make_address_v4(host, ec);
  if (ec || !all_digits(port) || port.size() > 5 || std::stoul(port) > 65535) return std::nullopt;
  return Endpoint(a, static_cast<uint16_t>(std::stoul(port)));
}

}  // namespace

vl_core::Result<std::optional<Endpoint>, std::string> parse_optional_addr(std::string_view text) {
  const std::string t(trim(text));
  if (t.empty()) return std::optional<Endpoint>{};
  const std::string candidate = t.find(':') == std::string::npos ? t + ":" + std::to_string(DEFAULT_PORT) : t;
  auto ep = numeric_endpoint(candidate);
  if (!ep) return vl_core::fail("Not a valid address: " + t);
  return std::optional<Endpoint>{*ep};
}

vl_core::Result<uint32_t, std::string> parse_partner(std::string_view partner_id) {
  auto id = vl_core::DeviceId::parse(partner_id);
  if (!id) return vl_core::fail(id.error().display());
  return id->value;
}

vl_core::Result<SendPlan, std::string> check_send(std::string_view partner_id,
                                                  const std::vector<std::filesystem::path>& queue,
                                                  std::string_view address) {
  auto id = parse_partner(partner_id);
  if (!id) return vl_core::fail(std::move(id).error());
  auto files = vl_session::connect::collect_paths(queue);
  if (!files) return vl_core::fail(files.error().message());
  if (files->files.empty()) return vl_core::fail(std::string("No files selected"));
  auto addr = parse_optional_addr(address);
  if (!addr) return vl_core::fail(std::move(addr).error());
  return SendPlan{*id, std::move(files->files), *addr};
}

vl_core::Result<DownloadPlan, std::string> check_download(std::string_view partner_id, std::string_view remote_path,
                                                          std::string_view save_to, std::string_view address) {
  auto id = parse_partner(partner_id);
  if (!id) return vl_core::fail(std::move(id).error());
  std::string remote(trim(remote_path));
  if (remote.empty()) return vl_core::fail(std::string("Enter a remote file path"));
  auto addr = parse_optional_addr(address);
  if (!addr) return vl_core::fail(std::move(addr).error());
  return DownloadPlan{*id, std::move(remote), std::filesystem::path(trim(save_to)), *addr};
}

std::optional<std::string> strip_code(const std::optional<std::string>& last_code, bool transfer_running,
                                      const std::optional<std::string>& session_waiting) {
  if (last_code && transfer_running) return last_code;
  return session_waiting;
}

ActionRow action_row(const ActionInputs& in) {
  ActionRow out;
  const bool has_id = !trim(in.partner_id).empty();
  out.remote_blocked = in.open_sessions >= MAX_OPEN_SESSIONS && !in.live_session_for_id;
  out.remote_enabled = !in.busy && !out.remote_blocked && has_id;
  out.remote_disabled_hover = out.remote_blocked ? "5 sessions are open. Close one to start another."
                                                 : "Enter their ID first";
  if (in.busy) {
    out.second_label = "Connecting…";
  } else if (in.download_mode) {
    out.second_label = "Download file";
  } else {
    out.second_label = in.queue_entries >= 2 ? "Send " + std::to_string(in.queue_entries) + " items" : "Send";
  }
  const bool complete = in.download_mode ? !trim(in.remote_path).empty() && !trim(in.save_to).empty()
                                         : in.queue_entries > 0;
  out.second_enabled = !in.busy && has_id && complete && !in.send_running;
  return out;
}

vl_session::EventSink watched_sink(vl_session::EventSink inner, std::shared_ptr<AttemptWatch> watch) {
  using vl_session::Event;
  return vl_session::EventSink([inner = std::move(inner), watch = std::move(watch)](Event e) {
    // The connecting side reports Connected only after the partner proved it
    // owns the dialled ID; admission follows as an accepting decision, or
    // shows as the job's first transfer event.
    if (e.is<Event::Connected>()) {
      watch->connected = true;
    } else if (watch->connected) {
      if (auto* d = e.get_if<Event::Decision>(); d ? d->accepted
                                                   : e.is<Event::TransferStarted>() ||
                                                         e.is<Event::TransferProgress>() ||
                                                         e.is<Event::TransferVerified>() ||
                                                         e.is<Event::TransferInterrupted>())
        watch->admitted = true;
    }
    inner(std::move(e));
  });
}

}  // namespace vlx_desk::app
