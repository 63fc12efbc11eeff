#pragma once
// Reading and writing one relay message on a stream.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <optional>

#include "vl_core/error.h"
#include "vl_core/result.h"
#include "vl_relay/relay_msg.h"
#include "vl_transport/stream.h"

namespace vl_relay {

template <typename T>
using RelayResult = vl_core::Result<T, vl_core::AnyError>;

// Encodes and writes the whole message.
[[nodiscard]] asio::awaitable<vl_core::Status<vl_core::AnyError>> write_msg(vl_transport::ByteWriter& w,
                                                                            const RelayMsg& m);
// One message; an end of stream anywhere is "early eof". A length over
// MAX_RELAY_LEN fails before the body is read.
[[nodiscard]] asio::awaitable<RelayResult<RelayMsg>> read_msg(vl_transport::ByteReader& r);
// The same, but an end of stream before the first byte is the absence of a message.
[[nodiscard]] asio::awaitable<RelayResult<std::optional<RelayMsg>>> read_msg_or_end(vl_transport::ByteReader& r);

// The same on a TCP stream that is not yet split into halves.
[[nodiscard]] asio::awaitable<vl_core::Status<vl_core::AnyError>> write_msg(asio::ip::tcp::socket& s,
                                                                            const RelayMsg& m);
[[nodiscard]] asio::awaitable<RelayResult<RelayMsg>> read_msg(asio::ip::tcp::socket& s);

}  // namespace vl_relay
