#pragma once
// LAN discovery: a caller asks for a device ID by UDP broadcast, and the one
// agent with that ID answers with its key, TCP port and name. One JSON
// `Beacon` per datagram.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vl_core/error.h"
#include "vl_core/identity.h"
#include "vl_core/json.h"
#include "vl_core/result.h"

namespace vl_session::discovery {

inline constexpr uint16_t DISCOVERY_PORT = 7846;
inline constexpr std::string_view DISCOVERY_MAGIC = "vlx-discovery-v1";
// Every receive uses a buffer of this size; longer datagrams are not processed.
inline constexpr size_t DISCOVERY_BUFFER = 1024;
// The longest single wait of a search before the query is sent again.
inline constexpr std::chrono::milliseconds FIND_WINDOW{400};

struct Query {
  std::string magic;
  uint32_t device_id = 0;
};

struct Announce {
  std::string magic;
  uint32_t device_id = 0;
  std::string device_key;  // 64 hex digits
  uint16_t port = 0;
  std::string name;
};

using Beacon = std::variant<Query, Announce>;

// Compact JSON, tag "t" first, keys in their fixed order.
std::string encode(const Beacon& b);
// One whole JSON value (object or array form). The magic is not checked here.
vl_core::json::JResult<Beacon> decode(std::string_view datagram);

// Answers every query for `device_id` carrying the exact magic, on `socket`
// (bound and allowed to broadcast by the caller). Runs until the socket is
// closed or the run time stops; ignores every failure.
asio::awaitable<void> serve(asio::ip::udp::socket socket, uint32_t device_id, vl_core::DeviceKey key,
                            uint16_t port, std::string name);

// Binds a UDP socket for the responder and enables broadcast on it.
[[nodiscard]] vl_core::Result<asio::ip::udp::socket, std::error_code> bind_responder(
    const asio::any_io_executor& ex, const asio::ip::udp::endpoint& at);

struct Found {
  std::string name;
  asio::ip::tcp::endpoint addr;  // the announcement's source IP with the announced port
  vl_core::DeviceKey key;
};

// Where a search sends its query: the limited broadcast address and this
// computer, both on DISCOVERY_PORT.
std::vector<asio::ip::udp::endpoint> default_destinations();

// Searches for `device_id` for at most `window`, sending the query to each of
// `destinations` at every cycle. Fails with the socket's error or, when no
// valid answer came, "no device with ID {} answered on this network — ...".
asio::awaitable<vl_core::Result<Found, vl_core::AnyError>> find(
    uint32_t device_id, std::chrono::steady_clock::duration window,
    std::vector<asio::ip::udp::endpoint> destinations = default_destinations());

}  // namespace vl_session::discovery
