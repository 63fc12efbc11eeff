#include "vl_relay/client.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <charconv>

#include "vl_relay/relay_io.h"

namespace vl_relay::client {

using namespace asio::experimental::awaitable_operators;
using vl_core::AnyError;
using vl_core::fail;
using Clock = std::chrono::steady_clock;

namespace {

std::string_view trim(std::string_view s) {
  const auto ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<uint16_t> parse_port(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

AnyError unexpected(const RelayMsg& m) {
  return AnyError("unexpected reply from the server: " + m.debug());
}

// Resolves and tries each address in order; the last failure is kept.
Task<Socket> resolve_and_connect(const asio::any_io_executor& ex, const std::string& addr) {
  const auto colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  const uint16_t port = *parse_port(std::string_view(addr).substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto cannot = [&](std::string why) { return AnyError("cannot reach the server " + addr + ": " + why); };

  asio::ip::tcp::resolver resolver(ex);
  std::error_code ec;
  auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                 asio::ip::resolver_base::numeric_service,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(cannot(ec.message()));
  if (results.empty()) co_return fail(cannot("could not resolve to any address"));
  std::error_code last;
  for (const auto& entry : results) {
    Socket s(ex);
    co_await s.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, last));
    if (!last) {
      s.set_option(asio::ip::tcp::no_delay(true), ec);
      if (ec) co_return fail(AnyError(ec.message()));
      co_return std::move(s);
    }
  }
  co_return fail(cannot(last.message()));
}

Task<Socket> open_on(const asio::any_io_executor& ex, std::string_view server, const Timing& timing) {
  const auto trimmed = trim(server);
  if (trimmed.empty()) co_return fail(AnyError("no relay server is configured"));
  std::string addr = with_default_port(trimmed);
  asio::steady_timer deadline(ex, timing.connect_timeout);
  auto r = co_await (resolve_and_connect(ex, addr) || deadline.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return fail(AnyError("the server " + addr + " did not respond"));
  co_return std::move(std::get<0>(r));
}

// Waits for the server's one reply to a request.
Task<RelayMsg> reply_within(Socket& s, Duration limit, std::string_view silent) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto r = co_await (read_msg(s) || deadline.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return fail(AnyError(std::string(silent)));
  auto& msg = std::get<0>(r);
  if (!msg) co_return fail(std::move(msg).error());
  if (auto* e = msg->get<RelayMsg::Error>()) co_return fail(AnyError(e->message));
  co_return std::move(msg).value();
}

}  // namespace

std::string with_default_port(std::string_view trimmed) {
  const auto colon = trimmed.rfind(':');
  if (colon != std::string_view::npos && parse_port(trimmed.substr(colon + 1))) return std::string(trimmed);
  return std::string(trimmed) + ":" + std::to_string(DEFAULT_RELAY_PORT);
}

Task<Socket> open(std::string_view server, const Timing& timing) {
  co_return co_await open_on(co_await asio::this_coro::executor, server, timing);
}

Task<Socket> connect(std::string_view server, uint32_t id, const Timing& timing) {
  VL_CO_TRY(Socket s, co_await open(server, timing));
  const RelayMsg request{RelayMsg::Connect{id, RELAY_VERSION}};
  VL_CO_TRY_STATUS(co_await write_msg(s, request));
  VL_CO_TRY(RelayMsg reply, co_await reply_within(s, timing.ready_timeout, "the server did not answer"));
  if (!reply.is<RelayMsg::Ready>()) co_return fail(unexpected(reply));
  co_return std::move(s);
}

Task<Socket> accept(std::string_view server, std::string_view token, const Timing& timing) {
  VL_CO_TRY(Socket s, co_await open(server, timing));
  const RelayMsg answer{RelayMsg::Accept{std::string(token)}};
  VL_CO_TRY_STATUS(co_await write_msg(s, answer));
  co_return std::move(s);
}

// The registered stream and the queue between its reader task and the
// holder. Every use of the socket runs on the strand.
struct Registration::Shared {
  asio::strand<asio::any_io_executor> strand;
  Socket socket;
  Inbox inbox;
  Shared(asio::strand<asio::any_io_executor> st, Socket s)
      : strand(st), socket(std::move(s)), inbox(st, RELAY_INBOX_CAPACITY) {}
};

namespace {

asio::awaitable<void> reader_task(std::shared_ptr<Registration::Shared> sh) {
  for (;;) {
    auto r = co_await read_msg_or_end(sh->socket);
    Registration::Item item;
    bool last = true;
    if (!r) {
      item = std::move(r).error();
    } else if (!*r) {
      item = Registration::Closed{};
    } else {
      item = std::move(**r);
      last = false;
    }
    std::error_code ec;
    co_await sh->inbox.async_send(std::error_code{}, std::move(item),
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec || last) co_return;  // the holder is gone, or nothing more will come
  }
}

// On the strand, beside the reader. The result is optional because a
// spawned coroutine's result must be default-constructible.
asio::awaitable<std::optional<AnyError>> send_ping(const std::shared_ptr<Registration::Shared>& sh) {
  const RelayMsg ping{RelayMsg::Ping{}};
  auto st = co_await write_msg(sh->socket, ping);
  if (!st) co_return std::move(st).error();
  co_return std::nullopt;
}

}  // namespace

Task<Registration> Registration::open(std::string_view server, uint32_t device_id, const Timing& timing) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  VL_CO_TRY(Socket s, co_await open_on(strand, server, timing));
  const RelayMsg request{RelayMsg::Register{device_id, RELAY_VERSION}};
  VL_CO_TRY_STATUS(co_await write_msg(s, request));
  VL_CO_TRY(RelayMsg reply,
            co_await reply_within(s, timing.register_timeout, "the server did not confirm registration"));
  if (!reply.is<RelayMsg::Registered>()) co_return fail(unexpected(reply));

  Registration reg;
  reg.shared_ = std::make_shared<Shared>(strand, std::move(s));
  reg.timing_ = timing;
  reg.last_seen_ = Clock::now();
  asio::co_spawn(strand, reader_task(reg.shared_), asio::detached);
  co_return std::move(reg);
}

Registration::~Registration() {
  if (!shared_) return;
  shared_->inbox.close();
  asio::post(shared_->strand, [sh = shared_] {
    std::error_code ignored;
    sh->socket.shutdown(Socket::shutdown_send, ignored);
  });
}

Task<std::string> Registration::next_incoming() {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer tick(ex);
  auto next_tick = Clock::now() + timing_.keepalive_interval;
  for (;;) {
    tick.expires_at(next_tick);
    // Both waits report, so an element that arrives together with a tick is
    // still taken.
    auto [order, recv_ec, item, tick_ec] =
        co_await asio::experimental::make_parallel_group(
            shared_->inbox.async_receive(asio::experimental::deferred), tick.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!recv_ec) {
      last_seen_ = Clock::now();
      if (std::holds_alternative<Closed>(item)) co_return fail(AnyError("the server closed the connection"));
      if (auto* e = std::get_if<AnyError>(&item)) co_return fail(std::move(*e));
      auto& msg = std::get<RelayMsg>(item);
      if (auto* in = msg.get<RelayMsg::Incoming>()) co_return std::move(in->token);
      if (auto* e = msg.get<RelayMsg::Error>()) co_return fail(AnyError(e->message));
    } else if (recv_ec == asio::experimental::channel_errc::channel_closed) {
      co_return fail(AnyError("the server closed the connection"));
    } else if (tick_ec) {
      // Both waits were cancelled: the caller abandoned this call.
      co_return fail(AnyError(tick_ec.message()));
    }
    if (!tick_ec) {
      next_tick += timing_.keepalive_interval;
      if (Clock::now() - last_seen_ > timing_.silence_limit)
        co_return fail(AnyError("the server stopped responding"));
      auto failed = co_await asio::co_spawn(shared_->strand, send_ping(shared_), asio::use_awaitable);
      if (failed) co_return fail(std::move(*failed));
    }
  }
}

}  // namespace vl_relay::client
