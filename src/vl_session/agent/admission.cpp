// Admission of one secured connection: read the request, check it, ask, answer.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <array>
#include <cstring>

#include "vl_core/async/timeout.h"
#include "vl_core/crypto.h"
#include "vl_proto/auth.h"
#include "vl_session/agent/agent.h"
#include "vl_session/agent/agent_internal.h"

namespace vl_session::agent {

namespace auth = vl_proto::auth;
using vl_core::AnyError;
using vl_core::fail;

namespace {

constexpr size_t MAX_DISPLAY_NAME = 120;
constexpr size_t MAX_ITEMS = 512;
constexpr size_t MAX_ITEM_PATH = 1024;

// Unicode scalar values of valid UTF-8: every byte that does not continue a sequence.
size_t chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Runs one read of the request within `limit`.
asio::awaitable<vl_core::Status<AnyError>> within(asio::awaitable<std::error_code> read,
                                                  std::chrono::steady_clock::duration limit) {
  auto got = co_await vl_core::async::with_timeout(limit, std::move(read));
  if (!got) co_return fail(AnyError("authentication timed out"));
  if (got.value()) co_return fail(AnyError(got.value().message()));
  co_return vl_core::ok_unit;
}

asio::awaitable<vl_core::Result<auth::Auth::Request, AnyError>> read_request(vl_transport::ByteReader& r,
                                                                       std::chrono::steady_clock::duration limit) {
  std::array<uint8_t, 4> len_bytes{};
  VL_CO_TRY_STATUS(co_await within(vl_transport::read_exact(r, len_bytes), limit));
  uint32_t len = 0;
  for (int i = 3; i >= 0; --i) len = (len << 8) | len_bytes[i];
  if (len > vl_proto::MAX_CONTROL_LEN) co_return fail(AnyError("oversized auth message"));
  // The body takes memory as it arrives: a caller that announces 4 MiB and
  // trickles it holds only what it sent until its time runs out.
  std::vector<uint8_t> body;
  VL_CO_TRY_STATUS(co_await within(vl_transport::read_exact_growing(r, len, body), limit));
  auto msg = auth::Auth::decode(std::span<const uint8_t>(body));
  if (!msg) co_return fail(AnyError(msg.error().display()));
  if (auto* req = msg.value().get_if<auth::Auth::Request>()) co_return std::move(*req);
  co_return fail(AnyError("expected an auth request, got " + msg.value().debug()));
}

// Callers pass a named message: g++ 12 mishandles class temporaries passed to coroutines.
asio::awaitable<vl_core::Status<AnyError>> answer(vl_transport::ByteWriter& w, const auth::Auth& msg) {
  auto bytes = msg.encode();
  if (!bytes) co_return fail(AnyError(bytes.error().display()));
  if (auto ec = co_await w.write_all(bytes.value())) co_return fail(AnyError(ec.message()));
  if (auto ec = co_await w.flush()) co_return fail(AnyError(ec.message()));
  co_return vl_core::ok_unit;
}

Grants grants_for(Purpose purpose, TransferDirection direction) {
  Grants g{};
  if (purpose == Purpose::Control) {
    g.screen_view = g.input = g.file_upload = true;
  } else if (direction == TransferDirection::Upload) {
    g.file_upload = true;
  } else {
    g.file_download = true;
  }
  return g;
}

struct Refusal {
  const char* local;
  std::string remote;
};
const Refusal WRONG_PASSWORD{"refused — the ID or password is not correct", "the ID or password is not correct"};
const Refusal NO_PERMIT{"refused — already 5 connections to this computer",
                 "this computer already has 5 connections; try again when one of them ends"};
// Said to a device whose own connections hold all it may: another device
// could still be let in, so "already has 5" would not be the reason.
const Refusal DEVICE_FULL{"refused — already 4 connections from that device, the most one device may have",
                          "this computer already has 4 connections from your device, the most one device may "
                          "have; try again when one of them ends"};
const Refusal FILE_UNAVAILABLE{"refused — requested file is unavailable", "the requested file is unavailable"};
const Refusal NO_FILE_MANAGER{"refused — the remote file manager is not available yet",
                 "this agent does not support the remote file manager yet"};
const Refusal DECLINED{"declined locally", "the person at the other computer declined or did not respond"};
// Nobody is left to answer: the decision only ends the local notice.
constexpr const char* CALLER_LEFT = "cancelled by the caller";
static_assert(MAX_SESSIONS == 5 && MAX_SESSIONS_PER_DEVICE == 4, "the refusal texts name the limits");

// Ends once the caller's side of the channel ends. A caller sends nothing
// between its request and our answer, so any byte read here also means it
// did not wait for the answer.
asio::awaitable<void> caller_leaves(vl_transport::ByteReader& r) {
  uint8_t byte = 0;
  (void)co_await r.read_some(std::span<uint8_t>(&byte, 1));
}

enum class Asked { Yes, No, Left };

// The person's answer, unless the caller leaves first: then the question is
// withdrawn, so that its dialog goes and no later click can admit anyone.
asio::awaitable<Asked> ask_while_connected(const ApprovalHandler& approval, ApprovalPrompt prompt,
                                           vl_transport::ByteReader& r) {
  using namespace asio::experimental::awaitable_operators;
  // Made in statements of their own: g++ 12 mishandles such temporaries inside a co_await expression.
  auto question = approval(std::move(prompt));
  auto leaving = caller_leaves(r);
  auto first = co_await (std::move(question) || std::move(leaving));
  if (first.index() == 1) co_return Asked::Left;
  co_return std::get<0>(first) ? Asked::Yes : Asked::No;
}

}  // namespace

std::string detail::code_of(const vl_transport::SecureConn& conn) { return conn.sas().digits(); }

std::string detail::peer_fingerprint(const vl_transport::SecureConn& conn) {
  return vl_core::DeviceKey{conn.remote_static}.fingerprint();
}

asio::awaitable<HandleResult> handle(vl_transport::SecureConn conn, CredentialHandle credential,
                                     std::filesystem::path folder, EventSink sink, Permits permits,
                                     std::optional<ApprovalHandler> approval, Timing timing,
                                     ControlServices control) {
  VL_CO_TRY(auth::Auth::Request req, co_await read_request(*conn.reader, timing.auth_read));

  if (chars(req.display_name) > MAX_DISPLAY_NAME || req.items.size() > MAX_ITEMS)
    co_return fail(AnyError("authentication request exceeds safe display limits"));
  for (const auto& item : req.items)
    if (chars(item.path) > MAX_ITEM_PATH)
      co_return fail(AnyError("authentication request contains an overlong path"));

  // A further file of a send the person accepted as a whole is let in on the
  // password of that acceptance, without counting it against today's code,
  // and is shown under the name and code that were accepted. A further group
  // of that send is asked again on that password, but not while the password
  // check is locked or burnt; any other request needs today's password.
  const bool one_upload = req.purpose == Purpose::Transfer && req.direction == TransferDirection::Upload;
  std::optional<AdmittedSends::Claim> claimed;
  bool further_group = false;
  if (one_upload && req.items.size() == 1)
    claimed = credential->sends.claim(conn.remote_static, req.password, req.items[0]);
  if (one_upload && req.items.size() > 1) further_group = credential->sends.knows(conn.remote_static, req.password);

  vl_core::Verdict verdict = vl_core::Verdict::wrong(0);
  if (claimed) {
    verdict = vl_core::Verdict{vl_core::Verdict::Ok};
  } else {
    auto guard = co_await credential->mutex.lock();
    verdict = further_group ? credential->credential.standing() : credential->credential.verify(req.password);
  }
  const std::string fingerprint = detail::peer_fingerprint(conn);
  const std::string code = claimed ? claimed->code : detail::code_of(conn);
  const std::string& shown_name = claimed ? claimed->name : req.display_name;
  sink(Event::Incoming{std::nullopt, shown_name, fingerprint, code, req.items, req.purpose, req.direction});

  auto refuse = [&](const Refusal& r) -> asio::awaitable<HandleResult> {
    sink(Event::Decision{r.local, false, true});
    const auth::Auth msg(auth::Auth::Response{false, r.remote, std::nullopt, std::nullopt});
    VL_CO_TRY_STATUS(co_await answer(*conn.writer, msg));
    co_return false;
  };

  if (verdict.kind != vl_core::Verdict::Ok) co_return co_await refuse(WRONG_PASSWORD);
  // Counted by the key the handshake proved, whichever route the connection took.
  auto permit = permits->try_acquire(conn.remote_static);
  if (!permit) {
    if (claimed) credential->sends.give_back(claimed->hold, req.items[0]);
    const bool own_share = permit.error() == SessionPermits::Refused::DeviceFull;
    co_return co_await refuse(own_share ? DEVICE_FULL : NO_PERMIT);
  }

  std::optional<std::filesystem::path> source;
  if (req.purpose == Purpose::Transfer && req.direction == TransferDirection::Download) {
    if (req.items.size() != 1) co_return fail(AnyError("download mode currently requires exactly one file"));
    auto resolved = resolve_shared_file(folder, req.items[0].path);
    if (!resolved) co_return co_await refuse(FILE_UNAVAILABLE);
    std::error_code ec;
    const auto size = std::filesystem::file_size(resolved.value(), ec);
    if (ec) co_return fail(AnyError(ec.message()));
    req.items[0].size = size;
    source = std::move(resolved).value();
  } else if (req.purpose == Purpose::Files) {
    co_return co_await refuse(NO_FILE_MANAGER);
  }

  if (approval && *approval && !claimed) {
    ApprovalPrompt prompt{req.display_name, req.items, fingerprint, code, req.purpose, req.direction};
    auto asking = ask_while_connected(*approval, std::move(prompt), *conn.reader);
    auto said = co_await vl_core::async::with_timeout(timing.approval, std::move(asking));
    if (said && said.value() == Asked::Left) {
      sink(Event::Decision{CALLER_LEFT, false, true});
      co_return false;
    }
    if (!said || said.value() != Asked::Yes) co_return co_await refuse(DECLINED);
  }
  // This connection carries the first file named; the others may follow on
  // connections of their own without asking again.
  std::optional<AdmittedSends::Hold> of_send;
  if (claimed) {
    of_send = std::move(claimed->hold);
  } else if (one_upload && req.items.size() > 1) {
    of_send = credential->sends.admit(conn.remote_static, req.password, req.display_name, code,
                                      std::vector<TransferSummary>(req.items.begin() + 1, req.items.end()),
                                      timing.send_gap);
  }
  // The password is needed no longer: neither it nor its padding stays for the session.
  vl_core::crypto::cleanse(std::span(reinterpret_cast<uint8_t*>(req.password.data()), req.password.size()));
  std::string().swap(req.password);

  // Admitted, the permit is the connection's: it goes back when the socket
  // is closed, not when the session or job returns, since the end of either
  // still leaves the connection sending what the peer has not taken (until
  // it takes it, or is given up as stalled). The secure channel closes the
  // socket itself once nothing holds its ends, within its closing limit
  // whatever the caller does. This call's own share covers a stream that is
  // no socket. A refusal gives it back when the call returns.
  const auto held = std::make_shared<SessionPermits::Permit>(std::move(permit).value());
  (void)conn.life.keep(held);

  const Grants grants = grants_for(req.purpose, req.direction);
  sink(Event::Decision{"may " + grants.summary(), true, true});
  const auth::Auth accepted(auth::Auth::Response{true, "accepted", grants, std::nullopt});
  VL_CO_TRY_STATUS(co_await answer(*conn.writer, accepted));

  if (req.purpose == Purpose::Control)
    co_return co_await detail::dispatch_control(std::move(conn), std::move(req.display_name), folder, sink, grants,
                                                control);
  // An upload's job takes only the file its request named first.
  std::optional<TransferSummary> named;
  if (req.direction == TransferDirection::Upload) named = req.items.empty() ? TransferSummary{} : req.items.front();
  co_return co_await detail::dispatch_transfer(std::move(conn), req.direction, folder, source, sink,
                                               std::move(named), timing.negotiation);
}

}  // namespace vl_session::agent
