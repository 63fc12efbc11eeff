#include "vl_relay/relay_io.h"

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "vl_transport/stream.h"

namespace vl_relay {

using vl_core::AnyError;

namespace {

AnyError io_error(std::error_code ec) {
  if (ec == asio::error::eof) ec = vl_transport::StreamErrc::early_eof;
  return AnyError(ec.message());
}

}  // namespace

asio::awaitable<vl_core::Status<AnyError>> write_msg(asio::ip::tcp::socket& s, const RelayMsg& m) {
  auto bytes = m.encode();
  if (!bytes) co_return vl_core::fail(AnyError(bytes.error().display()));
  std::error_code ec;
  co_await asio::async_write(s, asio::buffer(*bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return vl_core::fail(io_error(ec));
  co_return vl_core::ok_unit;
}

asio::awaitable<vl_core::Result<std::optional<RelayMsg>, AnyError>> read_msg_or_end(
    asio::ip::tcp::socket& s) {
  uint8_t head[4];
  std::error_code ec;
  size_t got = co_await asio::async_read(s, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof && got == 0) co_return std::optional<RelayMsg>{};
  if (ec) co_return vl_core::fail(io_error(ec));
  const uint32_t n = uint32_t{head[0]} | uint32_t{head[1]} << 8 | uint32_t{head[2]} << 16 |
                     uint32_t{head[3]} << 24;
  if (n > MAX_RELAY_LEN)
    co_return vl_core::fail(AnyError("relay message of " + std::to_string(n) + " bytes is too large"));
  std::vector<uint8_t> body(n);
  co_await asio::async_read(s, asio::buffer(body), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return vl_core::fail(io_error(ec));
  auto m = RelayMsg::decode(body);
  if (!m) co_return vl_core::fail(AnyError(m.error().display()));
  co_return std::optional<RelayMsg>(std::move(m).value());
}

asio::awaitable<vl_core::Result<RelayMsg, AnyError>> read_msg(asio::ip::tcp::socket& s) {
  auto r = co_await read_msg_or_end(s);
  if (!r) co_return vl_core::fail(std::move(r).error());
  if (!*r) co_return vl_core::fail(io_error(asio::error::eof));
  co_return std::move(**r);
}

}  // namespace vl_relay
