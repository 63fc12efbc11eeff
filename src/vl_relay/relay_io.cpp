#include "vl_relay/relay_io.h"

#include "vl_core/async/use.h"

namespace vl_relay {

using vl_core::AnyError;
using vl_core::fail;

namespace {

// Borrows a socket as a byte stream for the exchanges before it is handed on.
class SocketStream final : public vl_transport::ByteReader, public vl_transport::ByteWriter {
 public:
  explicit SocketStream(asio::ip::tcp::socket& s) : s_(s) {}
  asio::awaitable<std::pair<std::error_code, size_t>> read_some(std::span<uint8_t> buf) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), vl_core::async::use_tuple);
    if (ec == asio::error::eof) ec = {};
    co_return std::pair{ec, n};
  }
  asio::awaitable<std::error_code> write_all(std::span<const uint8_t> buf) override {
    while (!buf.empty()) {
      auto [ec, n] = co_await s_.async_write_some(asio::buffer(buf.data(), buf.size()), vl_core::async::use_tuple);
      if (ec) co_return ec;
      if (n == 0) co_return vl_transport::StreamErrc::write_zero;
      buf = buf.subspan(n);
    }
    co_return std::error_code{};
  }
  asio::awaitable<std::error_code> flush() override { co_return std::error_code{}; }
  asio::awaitable<std::error_code> shutdown() override {
    std::error_code ec;
    s_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    co_return ec;
  }

 private:
  asio::ip::tcp::socket& s_;
};

}  // namespace

asio::awaitable<vl_core::Status<AnyError>> write_msg(vl_transport::ByteWriter& w, const RelayMsg& m) {
  auto bytes = m.encode();
  if (!bytes) co_return fail(AnyError(bytes.error()));
  auto ec = co_await w.write_all(*bytes);
  if (ec) co_return fail(AnyError(ec.message()));
  co_return vl_core::ok_unit;
}

// GCC 12 wrongly reports a RelayMsg's strings as maybe uninitialised when moved into a result (std::variant).
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
asio::awaitable<RelayResult<std::optional<RelayMsg>>> read_msg_or_end(vl_transport::ByteReader& r) {
  uint8_t head[4];
  auto ec = co_await vl_transport::read_exact(r, head, true);
  if (ec == asio::error::eof) co_return std::optional<RelayMsg>{};
  if (ec) co_return fail(AnyError(ec.message()));
  const uint32_t n = uint32_t{head[0]} | uint32_t{head[1]} << 8 | uint32_t{head[2]} << 16 |
                     uint32_t{head[3]} << 24;
  if (n > MAX_RELAY_LEN) co_return fail(AnyError("relay message of " + std::to_string(n) + " bytes is too large"));
  std::vector<uint8_t> body(n);
  ec = co_await vl_transport::read_exact(r, body);
  if (ec) co_return fail(AnyError(ec.message()));
  auto m = RelayMsg::decode(body);
  if (!m) co_return fail(AnyError(m.error()));
  co_return std::optional<RelayMsg>(std::move(m).value());
}

asio::awaitable<RelayResult<RelayMsg>> read_msg(vl_transport::ByteReader& r) {
  auto got = co_await read_msg_or_end(r);
  if (!got) co_return fail(std::move(got).error());
  if (!*got) co_return fail(AnyError(std::error_code(vl_transport::StreamErrc::early_eof).message()));
  co_return std::move(**got);
}
#pragma GCC diagnostic pop

asio::awaitable<vl_core::Status<AnyError>> write_msg(asio::ip::tcp::socket& s, const RelayMsg& m) {
  SocketStream io(s);
  co_return co_await write_msg(static_cast<vl_transport::ByteWriter&>(io), m);
}

asio::awaitable<RelayResult<RelayMsg>> read_msg(asio::ip::tcp::socket& s) {
  SocketStream io(s);
  co_return co_await read_msg(static_cast<vl_transport::ByteReader&>(io));
}

}  // namespace vl_relay
