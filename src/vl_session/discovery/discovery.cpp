#include "vl_session/discovery/discovery.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>

#include "vl_transport/sockets.h"

namespace vl_session::discovery {

namespace json = vl_core::json;
using asio::ip::udp;

namespace {

// One byte more than a datagram may hold, so that a longer one (which Linux
// cuts to the buffer without a word) shows itself and is left unread.
using ReceiveBuffer = std::array<char, DISCOVERY_BUFFER + 1>;
bool fits(size_t n) { return n <= DISCOVERY_BUFFER; }

constexpr std::string_view NAMES[] = {"query", "announce"};
constexpr json::TagSpec BEACON_TAG{"t", NAMES, "internally tagged enum Beacon"};

constexpr json::Field QUERY_FIELDS[] = {{"magic"}, {"device_id"}};
constexpr json::Field ANNOUNCE_FIELDS[] = {{"magic"}, {"device_id"}, {"device_key"}, {"port"}, {"name"}};

}  // namespace

std::string encode(const Beacon& b) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (const auto* q = std::get_if<Query>(&b)) {
    w.member("t", "query").member("magic", q->magic).member_u("device_id", q->device_id);
  } else {
    const auto& a = std::get<Announce>(b);
    w.member("t", "announce")
        .member("magic", a.magic)
        .member_u("device_id", a.device_id)
        .member("device_key", a.device_key)
        .member_u("port", a.port)
        .member("name", a.name);
  }
  w.end_object();
  return out;
}

json::JResult<Beacon> decode(std::string_view datagram) {
  VL_TRY(json::Body body, json::read_tagged_text(datagram, BEACON_TAG));
  if (body.variant == 0) {
    Query q;
    VL_TRY_STATUS(json::read_fields(body, QUERY_FIELDS, "struct variant Beacon::Query with 2 elements",
                                    [&](size_t i, json::Value& v) -> json::JStatus {
                                      if (i == 0) {
                                        VL_TRY(q.magic, json::read_string(v));
                                      } else {
                                        VL_TRY(q.device_id, json::read_u32(v));
                                      }
                                      return vl_core::ok_unit;
                                    }));
    return Beacon{std::move(q)};
  }
  Announce a;
  VL_TRY_STATUS(json::read_fields(body, ANNOUNCE_FIELDS, "struct variant Beacon::Announce with 5 elements",
                                  [&](size_t i, json::Value& v) -> json::JStatus {
                                    switch (i) {
                                      case 0: {
                                        VL_TRY(a.magic, json::read_string(v));
                                        break;
                                      }
                                      case 1: {
                                        VL_TRY(a.device_id, json::read_u32(v));
                                        break;
                                      }
                                      case 2: {
                                        VL_TRY(a.device_key, json::read_string(v));
                                        break;
                                      }
                                      case 3: {
                                        VL_TRY(a.port, json::read_u16(v));
                                        break;
                                      }
                                      default: {
                                        VL_TRY(a.name, json::read_string(v));
                                        break;
                                      }
                                    }
                                    return vl_core::ok_unit;
                                  }));
  return Beacon{std::move(a)};
}

vl_core::Result<udp::socket, std::error_code> bind_responder(const asio::any_io_executor& ex,
                                                             const udp::endpoint& at) {
  udp::socket s(ex);
  std::error_code ec = vl_transport::sockets::open(s, at.protocol());
  if (!ec) s.bind(at, ec);
  if (!ec) s.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) return vl_core::fail(ec);
  return s;
}

asio::awaitable<void> serve(udp::socket socket, uint32_t device_id, vl_core::DeviceKey key, uint16_t port,
                            std::string name) {
  const std::string key_hex = key.hex();
  ReceiveBuffer buf{};
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
    if (ec || !fits(n)) continue;
    auto beacon = decode(std::string_view(buf.data(), n));
    if (!beacon) continue;
    const auto* q = std::get_if<Query>(&beacon.value());
    if (!q || q->magic != DISCOVERY_MAGIC || q->device_id != device_id) continue;
    std::string reply = encode(Announce{std::string(DISCOVERY_MAGIC), device_id, key_hex, port, name});
    co_await socket.async_send_to(asio::buffer(reply), from, asio::experimental::as_tuple(asio::use_awaitable));
  }
}

std::vector<udp::endpoint> default_destinations() {
  return {udp::endpoint(asio::ip::address_v4::broadcast(), DISCOVERY_PORT),
          udp::endpoint(asio::ip::address_v4::loopback(), DISCOVERY_PORT)};
}

// GCC 12 wrongly calls this coroutine frame mismatched: Asio takes it with aligned_alloc and frees it likewise.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<vl_core::Result<Found, vl_core::AnyError>> find(uint32_t device_id,
                                                                std::chrono::steady_clock::duration window,
                                                                std::vector<udp::endpoint> destinations) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto bound = bind_responder(ex, udp::endpoint(udp::v4(), 0));
  if (!bound) co_return vl_core::fail(vl_core::AnyError(bound.error().message()));
  udp::socket sock = std::move(bound).value();
  const std::string query = encode(Query{std::string(DISCOVERY_MAGIC), device_id});

  const auto deadline = std::chrono::steady_clock::now() + window;
  ReceiveBuffer buf{};
  asio::steady_timer timer(ex);
  for (;;) {
    for (const auto& to : destinations)
      co_await sock.async_send_to(asio::buffer(query), to, asio::experimental::as_tuple(asio::use_awaitable));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      co_return vl_core::fail(vl_core::AnyError(
          "no device with ID " + vl_core::DeviceId::display(device_id) +
          " answered on this network — check the ID, or that the agent is running and not blocked by the firewall"));
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(deadline - now, FIND_WINDOW));
    udp::endpoint from;
    auto got = co_await (sock.async_receive_from(asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (got.index() != 0) continue;
    auto [ec, n] = std::get<0>(got);
    if (ec || !fits(n)) continue;
    auto beacon = decode(std::string_view(buf.data(), n));
    if (!beacon) continue;
    const auto* a = std::get_if<Announce>(&beacon.value());
    if (!a || a->magic != DISCOVERY_MAGIC || a->device_id != device_id) continue;
    auto key = vl_core::DeviceKey::parse_hex(a->device_key);
    if (!key) continue;
    co_return Found{a->name, asio::ip::tcp::endpoint(from.address(), a->port), key.value()};
  }
}
#pragma GCC diagnostic pop

}  // namespace vl_session::discovery
