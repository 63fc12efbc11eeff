#include <asio/this_coro.hpp>

#include <mutex>
#include <sstream>

#include "vl_proto/auth.h"
#include "vl_relay/client.h"
#include "vl_session/connect/connect.h"
#include "vl_session/connect/known_devices.h"
#include "vl_transport/secure.h"

namespace vl_session::connect {

namespace {

using vl_core::DeviceId;
using vl_core::DeviceKey;
using vl_core::fail;
using vl_proto::auth::Auth;
using vl_transport::Conn;
using vl_transport::Route;

template <typename T>
using Res = vl_core::Result<T, AnyError>;

// Two connections finishing together would otherwise each rewrite the file
// from their own copy and drop the other's record.
std::mutex known_devices_mutex;

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  std::ostringstream s;
  s << ep;  // dotted IPv4 or bracketed IPv6, then ":" and the port
  return s.str();
}

std::optional<std::string> trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  const auto ws = " \t\n\r\f\v";
  const auto b = s->find_first_not_of(ws);
  if (b == std::string::npos) return std::nullopt;
  return s->substr(b, s->find_last_not_of(ws) - b + 1);
}

AnyError io(std::error_code ec) { return AnyError(ec.message()); }

asio::awaitable<Res<Conn>> dial(const asio::ip::tcp::endpoint& to) {
  auto c = co_await vl_transport::tcp::connect(to);
  if (!c) co_return fail(AnyError::caused_by("could not reach " + endpoint_text(to), io(c.error())));
  co_return std::move(c).value();
}

// Step 4: the partner must own the dialled ID, match what it announced on the
// LAN, and match the key recorded for that ID. Gives `first_time`.
Res<bool> check_partner(const Target& target, const DeviceKey& presented,
                        const std::optional<DeviceKey>& announced, const EventSink& sink,
                        const Surroundings& around) {
  const uint32_t id = target.id.value;
  if (presented.proposed_id() != id)
    return fail(AnyError("the computer that answered does not own ID " + DeviceId::display(id) +
                         " — the connection was refused for your safety"));
  if (announced && *announced != presented)
    return fail(AnyError("the device that answered presented a different key than it advertised (" +
                         announced->fingerprint() + " vs " + presented.fingerprint() +
                         ") — someone on this network is impersonating " + DeviceId::display(id)));

  std::lock_guard lock(known_devices_mutex);
  const auto path = around.known_devices ? *around.known_devices : KnownHosts::path();
  auto hosts = KnownHosts::load(path);
  const auto damaged = hosts.damaged;
  bool first_time = false;
  const auto before = hosts.devices;
  if (target.trust_new_key) {
    hosts.force(id, presented);
  } else {
    auto checked = hosts.check(id, presented);
    if (!checked) return fail(std::move(checked).error());
    first_time = *checked;
  }
  // A file that already says this is not written again (one connection per
  // file makes that a write per file).
  if (!damaged && hosts.devices == before) return first_time;
  // A failed save is not reported: the connection goes on, and the next one
  // finds the old file or none.
  auto saved = hosts.save(path);
  if (saved && saved->kept_as)
    sink(Event::Note{"the known devices file " + path.string() + " could not be read (" + *damaged +
                     "); it was kept as " + saved->kept_as->string() + " and a new one was started"});
  return first_time;
}

// The partner's answer; nullopt when `none_is_stale` and the connection
// ended before its first byte (a connection made ahead that the partner let go).
asio::awaitable<Res<std::optional<Auth>>> read_answer(vl_transport::ByteReader& reader, bool none_is_stale) {
  uint8_t head[4];
  if (auto ec = co_await vl_transport::read_exact(reader, head, none_is_stale)) {
    const bool gone = ec == asio::error::eof || ec == asio::error::connection_reset;
    if (none_is_stale && gone) co_return std::nullopt;
    co_return fail(io(ec));
  }
  const uint32_t n = uint32_t{head[0]} | uint32_t{head[1]} << 8 | uint32_t{head[2]} << 16 |
                     uint32_t{head[3]} << 24;
  if (n > vl_proto::MAX_CONTROL_LEN) co_return fail(AnyError("oversized authentication response"));
  std::vector<uint8_t> body(n);
  if (auto ec = co_await vl_transport::read_exact(reader, body)) co_return fail(io(ec));
  auto auth = Auth::decode(std::span<const uint8_t>(body));
  if (!auth) co_return fail(AnyError(auth.error()));
  co_return std::optional<Auth>(std::move(auth).value());
}

}  // namespace

// GCC 12 wrongly calls these coroutine frames mismatched: Asio takes them with aligned_alloc and frees them likewise.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Res<Reached>> reach(const vl_core::Identity& identity, const Target& target, const EventSink& sink,
                                    const Surroundings& around) {
  using namespace std::chrono_literals;
  const auto relay = trimmed(target.relay);
  const uint32_t id = target.id.value;

  // Step 2: reach the partner.
  std::optional<DeviceKey> announced;
  std::optional<Conn> conn;
  if (target.addr) {
    sink(Event::Note{"connecting to " + endpoint_text(*target.addr)});
    VL_CO_TRY(Conn c, co_await dial(*target.addr));
    conn.emplace(std::move(c));
  } else {
    sink(Event::Note{"looking for " + DeviceId::display(id) + " on this network"});
    const auto window = around.lan_window ? *around.lan_window
                                          : std::chrono::steady_clock::duration(relay ? 1500ms : 5000ms);
    // Awaitables with by-value arguments are made in a statement of their own:
    // g++ 12 mishandles such temporaries inside a co_await expression.
    auto search = discovery::find(id, window, around.lan_destinations);
    auto found = co_await std::move(search);
    if (found) {
      sink(Event::Found{found->name, endpoint_text(found->addr)});
      announced = DeviceKey{found->key};
      VL_CO_TRY(Conn c, co_await dial(found->addr));
      conn.emplace(std::move(c));
    } else if (!relay) {
      co_return fail(std::move(found).error());
    } else {
      sink(Event::Note{DeviceId::display(id) + " is not on this network; connecting through " + *relay});
      VL_CO_TRY(auto stream, co_await vl_relay::client::connect(*relay, id, around.relay));
      auto c = vl_transport::tcp::from_stream(std::move(stream), Route::Relay);
      if (!c) co_return fail(io(c.error()));
      conn.emplace(std::move(c).value());
    }
  }

  // Step 3: the handshake, as initiator.
  auto handshake = vl_transport::secure::connect(std::move(*conn), identity.secret);
  auto secured = co_await std::move(handshake);
  if (!secured) co_return fail(AnyError(secured.error()));
  co_return Reached{std::move(secured).value(), announced};
}

asio::awaitable<Res<std::optional<Established>>> admit(Reached reached, const Target& target, Purpose purpose,
                                                       TransferDirection direction,
                                                       const std::vector<TransferSummary>& items,
                                                       const EventSink& sink, const Surroundings& around,
                                                       bool made_ahead,
                                                       std::optional<session::TransferControl> control) {
  auto& sc = reached.conn;
  // Dropped before the connection is: declared after it.
  std::optional<session::CancelWatch> watch;
  if (control) watch.emplace(*control, *sc.writer);
  const auto cancelled = [&] { return control && control->is_cancelled(); };

  // Step 4, before anything is recorded or sent.
  VL_CO_TRY(bool first_time, check_partner(target, DeviceKey{sc.remote_static}, reached.announced, sink, around));

  // Steps 5 and 6.
  const std::string code = sc.sas().digits();
  sink(Event::Connected{code, std::string(vl_transport::route_name(sc.route)), endpoint_text(sc.peer), first_time});

  // Step 7: the request.
  Auth::Request request;
  request.display_name = target.display_name;
  request.password = target.password;
  request.purpose = purpose;
  request.direction = direction;
  request.items = items;
  const Auth request_msg(std::move(request));
  auto wire = request_msg.encode();
  if (!wire) co_return fail(AnyError(wire.error()));
  // A connection made ahead that the partner has let go of since fails here
  // or ends before its answer: the caller dials again.
  std::error_code sent = co_await sc.writer->write_all(*wire);
  if (!sent) sent = co_await sc.writer->flush();
  if (sent) {
    if (cancelled()) co_return fail(AnyError("transfer cancelled"));
    if (made_ahead) co_return std::nullopt;
    co_return fail(io(sent));
  }

  // Steps 8 and 9: the answer, without a time limit of our own.
  auto answered = co_await read_answer(*sc.reader, made_ahead);
  if (cancelled()) co_return fail(AnyError("transfer cancelled"));
  if (!answered) co_return fail(std::move(answered).error());
  if (!*answered) co_return std::nullopt;
  Auth answer = std::move(**answered);
  auto* response = answer.get_if<Auth::Response>();
  if (!response) co_return fail(AnyError("expected an auth response, got " + answer.debug()));
  if (!response->accepted) co_return fail(AnyError("connection refused: " + response->message));
  if (response->grants) sink(Event::Decision{"may " + response->grants->summary(), true});
  co_return Established{code, Conn{sc.peer, std::move(sc.reader), std::move(sc.writer), sc.route}, response->grants,
                        sc.route, DeviceKey{sc.remote_static}.hex()};
}

asio::awaitable<Res<Established>> establish(const vl_core::Identity& identity, const Target& target,
                                            Purpose purpose, TransferDirection direction,
                                            const std::vector<TransferSummary>& items, const EventSink& sink,
                                            const Surroundings& around) {
  VL_CO_TRY(Reached reached, co_await reach(identity, target, sink, around));
  auto asking = admit(std::move(reached), target, purpose, direction, items, sink, around, false);
  VL_CO_TRY(std::optional<Established> admitted, co_await std::move(asking));
  co_return std::move(*admitted);
}
#pragma GCC diagnostic pop

}  // namespace vl_session::connect
