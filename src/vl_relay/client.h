#pragma once
// The relay client: reach a device through the relay server, or keep this
// agent registered there and answer its offers.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vl_core/async/queue.h"
#include "vl_core/error.h"
#include "vl_core/result.h"
#include "vl_relay/relay_msg.h"
#include "vl_transport/stream.h"

namespace vl_relay::client {

using Duration = std::chrono::steady_clock::duration;

inline constexpr uint16_t DEFAULT_RELAY_PORT = 7850;
inline constexpr size_t RELAY_INBOX_CAPACITY = 8;

// The client's time limits; tests shorten them.
struct Timing {
  Duration connect_timeout = std::chrono::seconds(10);  // resolving and connecting together
  Duration register_timeout = std::chrono::seconds(10);
  Duration ready_timeout = std::chrono::seconds(20);
  Duration keepalive_interval = std::chrono::seconds(25);
  Duration silence_limit = std::chrono::seconds(80);
};

// The address with the default port added when its text after the last ":"
// is not a port.
std::string with_default_port(std::string_view trimmed);

using Socket = asio::ip::tcp::socket;
template <typename T>
using Task = asio::awaitable<vl_core::Result<T, vl_core::AnyError>>;

// A connected stream to the server with TCP_NODELAY. Errors: "no relay server
// is configured", "cannot reach the server {}: {}", "the server {} did not respond".
[[nodiscard]] Task<Socket> open(std::string_view server, const Timing& timing = {});
// A stream the server now relays to device `id`; fails with the server's
// own message, "the server did not answer" or "unexpected reply from the server: {}".
[[nodiscard]] Task<Socket> connect(std::string_view server, uint32_t id, const Timing& timing = {});
// A stream on which `Accept` with the offer's token was written.
[[nodiscard]] Task<Socket> accept(std::string_view server, std::string_view token,
                                  const Timing& timing = {});

// One live registration of this agent. Over after its first error; dropping
// it shuts down the sending direction and stops its reader.
class Registration {
 public:
  [[nodiscard]] static Task<Registration> open(std::string_view server, uint32_t device_id,
                                               const Timing& timing = {});
  // The token of the next offer. Sends Ping every keep-alive interval and
  // fails with "the server stopped responding" after the silence limit, or
  // "the server closed the connection".
  [[nodiscard]] Task<std::string> next_incoming();

  Registration(Registration&& o) noexcept;
  Registration& operator=(Registration&& o) noexcept;
  ~Registration();

  // What the reader task passes on: a message, or the error that ended it.
  using Item = std::variant<RelayMsg, vl_core::AnyError>;

 private:
  Registration() = default;
  void close();
  vl_transport::BoxedWriter writer_;
  std::shared_ptr<std::atomic<bool>> holder_gone_;  // shared with the reader task
  std::optional<vl_core::async::Queue<Item>> inbox_;
  std::chrono::steady_clock::time_point last_seen_{};
  Timing timing_;
};

}  // namespace vl_relay::client
