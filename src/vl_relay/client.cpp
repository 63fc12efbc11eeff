#include "vl_relay/client.h"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vl_core/async/task.h"
#include "vl_core/async/timeout.h"
#include "vl_core/async/use.h"
#include "vl_relay/relay_io.h"
#include "vl_transport/sockets.h"
#include "vl_transport/tcp.h"

namespace vl_relay::client {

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

// One or more decimal digits, optionally after one "+", at most 65535.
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

AnyError unexpected(const RelayMsg& m) { return AnyError("unexpected reply from the server: " + m.debug()); }

// Resolves and tries each address in order; the last failure is kept.
Task<Socket> resolve_and_connect(const asio::any_io_executor& ex, const std::string& addr) {
  const auto colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  const uint16_t port = *parse_port(std::string_view(addr).substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto cannot = [&](const std::string& why) { return AnyError("cannot reach the server " + addr + ": " + why); };

  asio::ip::tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                        asio::ip::resolver_base::numeric_service,
                                                        vl_core::async::use_tuple);
  if (rec) co_return fail(cannot(rec.message()));
  if (results.empty()) co_return fail(cannot("could not resolve to any address"));
  std::error_code last;
  for (const auto& entry : results) {
    Socket s(ex);
    if (auto failed = vl_transport::sockets::open(s, entry.endpoint().protocol())) {
      last = failed;
      continue;
    }
    auto [ec] = co_await s.async_connect(entry.endpoint(), vl_core::async::use_tuple);
    if (ec) {
      last = ec;
      continue;
    }
    s.set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) co_return fail(AnyError(ec.message()));
    // Watched from the start: a server that vanishes while this side waits
    // for its partner ends the wait.
    if (auto failed = vl_transport::sockets::keep_alive(s, vl_transport::tcp::liveness()))
      co_return fail(AnyError(failed.message()));
    co_return std::move(s);
  }
  co_return fail(cannot(last.message()));
}

// Waits for the server's one reply to a request; its Error message fails.
Task<RelayMsg> reply_within(Socket& s, Clock::duration limit, std::string_view silent) {
  auto r = co_await vl_core::async::with_timeout(limit, read_msg(s));
  if (!r) co_return fail(AnyError(std::string(silent)));
  auto& msg = r.value();
  if (!msg) co_return fail(std::move(msg).error());
  if (auto* e = msg->get<RelayMsg::Error>()) co_return fail(AnyError(e->message));
  co_return std::move(msg).value();
}

// Reads the registered stream and queues what it reads; an end of the
// stream, an error or the registration's end ends it.
asio::awaitable<void> reader_task(vl_transport::BoxedReader reader, vl_core::async::Queue<Registration::Item> inbox,
                                  std::shared_ptr<std::atomic<bool>> holder_gone) {
  for (;;) {
    auto got = co_await read_msg_or_end(*reader);
    if (*holder_gone) co_return;
    if (got && !*got) break;
    const bool last = !got;
    Registration::Item item = got ? Registration::Item(std::move(**got)) : Registration::Item(std::move(got).error());
    auto send = inbox.send(std::move(item));
    const bool queued = co_await std::move(send);
    if (!queued || last) break;
  }
  inbox.close();
}

}  // namespace

std::string with_default_port(std::string_view trimmed) {
  const auto colon = trimmed.rfind(':');
  if (colon != std::string_view::npos && parse_port(trimmed.substr(colon + 1))) return std::string(trimmed);
  return std::string(trimmed) + ":" + std::to_string(DEFAULT_RELAY_PORT);
}

Task<Socket> open(std::string_view server, const Timing& timing) {
  const auto trimmed = trim(server);
  if (trimmed.empty()) co_return fail(AnyError("no relay server is configured"));
  const std::string addr = with_default_port(trimmed);
  const auto ex = co_await asio::this_coro::executor;
  auto r = co_await vl_core::async::with_timeout(timing.connect_timeout, resolve_and_connect(ex, addr));
  if (!r) co_return fail(AnyError("the server " + addr + " did not respond"));
  co_return std::move(r).value();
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

Task<Registration> Registration::open(std::string_view server, uint32_t device_id, const Timing& timing) {
  VL_CO_TRY(Socket s, co_await client::open(server, timing));
  const RelayMsg request{RelayMsg::Register{device_id, RELAY_VERSION}};
  VL_CO_TRY_STATUS(co_await write_msg(s, request));
  VL_CO_TRY(RelayMsg reply,
            co_await reply_within(s, timing.register_timeout, "the server did not confirm registration"));
  if (!reply.is<RelayMsg::Registered>()) co_return fail(unexpected(reply));

  auto halves = vl_transport::tcp::from_stream(std::move(s), vl_transport::Route::Relay);
  if (!halves) co_return fail(AnyError(halves.error().message()));
  const auto ex = co_await asio::this_coro::executor;
  Registration reg;
  reg.writer_ = std::move(halves->writer);
  reg.holder_gone_ = std::make_shared<std::atomic<bool>>(false);
  reg.inbox_.emplace(ex, RELAY_INBOX_CAPACITY);
  reg.timing_ = timing;
  reg.last_seen_ = Clock::now();
  vl_core::async::spawn(ex, reader_task(std::move(halves->reader), *reg.inbox_, reg.holder_gone_));
  co_return std::move(reg);
}

Registration::Registration(Registration&& o) noexcept
    : writer_(std::move(o.writer_)),
      holder_gone_(std::move(o.holder_gone_)),
      inbox_(std::exchange(o.inbox_, std::nullopt)),
      last_seen_(o.last_seen_),
      timing_(o.timing_) {}

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    close();
    writer_ = std::move(o.writer_);
    holder_gone_ = std::move(o.holder_gone_);
    inbox_ = std::exchange(o.inbox_, std::nullopt);
    last_seen_ = o.last_seen_;
    timing_ = o.timing_;
  }
  return *this;
}

Registration::~Registration() { close(); }

// Dropping the writer shuts down the sending direction; the reader task sees
// the flag at its next message, or the closed queue at once when it waits
// for room in it.
void Registration::close() {
  if (holder_gone_) *holder_gone_ = true;
  holder_gone_.reset();
  if (inbox_) inbox_->close();
  inbox_.reset();
  writer_.reset();
}

Task<std::string> Registration::next_incoming() {
  // A fresh period per call: the first Ping goes out one interval from now.
  auto next_tick = Clock::now() + timing_.keepalive_interval;
  for (;;) {
    const auto wait = std::max(next_tick - Clock::now(), Clock::duration::zero());
    auto got = co_await inbox_->receive_within(wait);
    if (got) {
      auto& item = got.value();
      if (!item) co_return fail(AnyError("the server closed the connection"));
      last_seen_ = Clock::now();
      if (auto* e = std::get_if<AnyError>(&*item)) co_return fail(std::move(*e));
      auto& msg = std::get<RelayMsg>(*item);
      if (auto* in = msg.get<RelayMsg::Incoming>()) co_return std::move(in->token);
      if (auto* e = msg.get<RelayMsg::Error>()) co_return fail(AnyError(e->message));
      continue;  // any other message only shows the server is alive
    }
    next_tick += timing_.keepalive_interval;
    if (Clock::now() - last_seen_ > timing_.silence_limit) co_return fail(AnyError("the server stopped responding"));
    const RelayMsg ping{RelayMsg::Ping{}};
    VL_CO_TRY_STATUS(co_await write_msg(*writer_, ping));
  }
}

}  // namespace vl_relay::client
