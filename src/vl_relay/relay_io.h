#pragma once
// Reading and writing one relay message on a TCP stream.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <optional>

#include "vl_core/error.h"
#include "vl_core/result.h"
#include "vl_relay/relay_msg.h"

namespace vl_relay {

// Encodes and writes the whole message.
[[nodiscard]] asio::awaitable<vl_core::Status<vl_core::AnyError>> write_msg(asio::ip::tcp::socket& s,
                                                                            const RelayMsg& m);
// One message; an end of stream anywhere is "early eof". A length over
// MAX_RELAY_LEN fails before the body is read.
[[nodiscard]] asio::awaitable<vl_core::Result<RelayMsg, vl_core::AnyError>> read_msg(
    asio::ip::tcp::socket& s);
// The same, but an end of stream before the first byte is the absence of a message.
[[nodiscard]] asio::awaitable<vl_core::Result<std::optional<RelayMsg>, vl_core::AnyError>>
read_msg_or_end(asio::ip::tcp::socket& s);

}  // namespace vl_relay
