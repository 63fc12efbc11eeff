// The agent's listener, its session tasks and the password rotation.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>

#include "vl_core/async/runtime.h"
#include "vl_core/async/task.h"
#include "vl_core/async/timeout.h"
#include "vl_session/agent/agent.h"
#include "vl_session/agent/agent_internal.h"
#include "vl_transport/sockets.h"

namespace vl_session::agent {

using vl_core::AnyError;
using vl_core::fail;

namespace {

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

std::string display_code(const vl_core::OneTimeCode& c) { return c.display(); }

// The responder handshake under its time limit; nullopt after reporting a
// failure or a time-out.
asio::awaitable<std::optional<vl_transport::SecureConn>> secure_within(vl_transport::Conn conn,
                                                                       const vl_core::crypto::Key32& secret,
                                                                       std::chrono::steady_clock::duration limit,
                                                                       const EventSink& sink) {
  const std::string peer = endpoint_text(conn.peer);
  auto done = co_await vl_core::async::with_timeout(limit, vl_transport::secure::accept(std::move(conn), secret));
  if (!done) {
    sink(Event::Error{"handshake with " + peer + " timed out", true});
    co_return std::nullopt;
  }
  if (!done.value()) {
    sink(Event::Error{"handshake with " + peer + " failed: " + done.value().error().display(), true});
    co_return std::nullopt;
  }
  co_return std::move(done.value()).value();
}

asio::awaitable<HandleResult> handle_with(vl_transport::SecureConn conn, const Sessions& s,
                                          const std::optional<ApprovalHandler>& approval) {
  co_return co_await handle(std::move(conn), s.credential, s.folder, s.sink, s.permits, approval, s.timing,
                            s.control);
}

// The next connection on the listener's own worker.
asio::awaitable<vl_transport::tcp::IoResult<vl_transport::tcp::Placed>> accept_here(asio::ip::tcp::acceptor& listener) {
  VL_CO_TRY(auto conn, co_await vl_transport::tcp::accept(listener));
  co_return vl_transport::tcp::Placed{std::move(conn), listener.get_executor()};
}

void report_ended(const EventSink& sink, const AnyError& e) {
  sink(Event::Error{"session ended with an error: " + e.message(), true});
}

asio::awaitable<void> session_task(Sessions s, vl_transport::Conn conn,
                                   std::optional<vl_core::async::Semaphore::Permit> hold) {
  auto secured = co_await secure_within(std::move(conn), s.secret, s.timing.handshake, s.sink);
  if (!secured) co_return;
  auto r = co_await handle_with(std::move(*secured), s, s.approval);
  if (!r) report_ended(s.sink, r.error());
}

asio::awaitable<void> rotate_codes(CredentialHandle credential, EventSink sink,
                                   std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    std::string text;
    {
      auto guard = co_await credential->mutex.lock();
      credential->credential.one_time_code = vl_core::OneTimeCode::generate();
      text = display_code(*credential->credential.one_time_code);
    }
    sink(Event::PasswordRotated{std::move(text)});
  }
}

// Out of descriptors or buffers: the condition passes once others close.
bool is_resource_shortage(const std::error_code& ec) {
  if (ec.category() != std::system_category() && ec.category() != asio::error::get_system_category()) return false;
  const int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

// Errors of the listener itself, not of one connection: accepting cannot go on.
bool is_listener_broken(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted) return true;
  if (ec.category() != std::system_category() && ec.category() != asio::error::get_system_category()) return false;
  const int v = ec.value();
  return v == EBADF || v == EINVAL || v == ENOTSOCK || v == EOPNOTSUPP;
}

// The listener on `at`, and the address it took (a port of 0 is the system's choice).
struct Listener {
  asio::ip::tcp::acceptor acceptor;
  asio::ip::tcp::endpoint bound;
};
vl_core::Result<Listener, AnyError> open_listener(const asio::any_io_executor& ex, const asio::ip::tcp::endpoint& at) {
  asio::ip::tcp::acceptor listener(ex);
  std::error_code ec = vl_transport::sockets::open(listener, at.protocol());
  if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener.bind(at, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(AnyError(ec.message()));
  const auto bound = listener.local_endpoint(ec);
  if (ec) return fail(AnyError(ec.message()));
  return Listener{std::move(listener), bound};
}

// The device ID, proposed from the key and saved the first time.
vl_core::Result<uint32_t, AnyError> settle_device_id(vl_core::Identity& identity,
                                                     const std::filesystem::path& identity_path) {
  if (!identity.id) {
    identity.id = identity.public_key.proposed_id();
    auto saved = vl_core::Identity::save(identity, identity_path);
    if (!saved) return fail(AnyError(saved.error()));
  }
  return *identity.id;
}

CredentialHandle make_credential(const asio::any_io_executor& ex, const AgentOpts& opts) {
  Credential initial;
  if (!opts.unattended) initial.one_time_code = vl_core::OneTimeCode::generate();
  initial.unattended = opts.unattended;
  initial.lock_for = opts.timing.unattended_lock;
  initial.code_lifetime = opts.timing.code_lifetime;
  return std::make_shared<SharedCredential>(ex, std::move(initial));
}

// Ready, with the one-time code when there is one; its rotation starts after.
asio::awaitable<void> announce_ready(const CredentialHandle& credential, uint32_t device_id,
                                     const vl_core::DeviceKey& key, const asio::ip::tcp::endpoint& bound,
                                     const AgentOpts& opts, const EventSink& sink) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<std::string> password;
  {
    auto guard = co_await credential->mutex.lock();
    if (credential->credential.one_time_code) password = display_code(*credential->credential.one_time_code);
  }
  sink(Event::Ready{device_id, password, key.fingerprint(), endpoint_text(bound), opts.folder});
  {
    auto guard = co_await credential->mutex.lock();
    if (credential->credential.one_time_code)
      vl_core::async::spawn(ex, rotate_codes(credential, sink, opts.timing.rotation));
  }
}

// The LAN responder; a port another agent holds is reported, not fatal.
void start_discovery(const asio::any_io_executor& ex, const AgentOpts& opts, uint32_t device_id,
                     const vl_core::DeviceKey& key, uint16_t port, const EventSink& sink) {
  auto udp = discovery::bind_responder(ex, opts.discovery_listen);
  if (udp) {
    vl_core::async::spawn(ex, discovery::serve(std::move(udp).value(), device_id, key, port, opts.name));
    return;
  }
  sink(Event::DiscoveryUnavailable{udp.error().message() +
                                   ". Another agent may already be running on this machine; others must "
                                   "connect with --addr <this-machine-ip>:" +
                                   std::to_string(port)});
}

// Accepts for ever; each connection is secured and admitted on a task of its
// own, or, with a serve limit, in turn on this one until the limit is served.
asio::awaitable<AgentResult> accept_loop(asio::ip::tcp::acceptor& listener, const Sessions& sessions,
                                         const AgentOpts& opts, const EventSink& sink) {
  auto ex = co_await asio::this_coro::executor;
  uint32_t served = 0;
  asio::steady_timer pause(ex);
  for (;;) {
    // Each connection goes to the least busy worker, this one when it is as
    // free as any; with a limit the agent serves it on its own task.
    vl_transport::tcp::IoResult<vl_transport::tcp::Placed> accepted = vl_core::fail(std::error_code{});
    if (opts.serve_limit) {
      accepted = co_await accept_here(listener);
    } else {
      accepted = co_await vl_transport::tcp::accept_placed(listener);
    }
    if (!accepted) {
      if (is_listener_broken(accepted.error())) co_return fail(AnyError(accepted.error().message()));
      // One connection's failure is that connection's alone.
      sink(Event::Error{"could not accept a connection: " + accepted.error().message(), true});
      if (is_resource_shortage(accepted.error())) {
        pause.expires_after(opts.timing.out_of_descriptors);
        co_await pause.async_wait(asio::use_awaitable);
      }
      continue;
    }
    if (!opts.serve_limit) {
      sessions.spawn(accepted->worker, std::move(accepted->conn));
      continue;
    }
    auto secured = co_await secure_within(std::move(accepted->conn), sessions.secret, opts.timing.handshake, sink);
    if (!secured) continue;
    auto r = co_await handle_with(std::move(*secured), sessions, opts.approval);
    if (!r) {
      report_ended(sink, r.error());
    } else if (r.value()) {
      ++served;
    }
    if (served >= *opts.serve_limit) {
      sink(Event::Note{"served " + std::to_string(served) + " session(s); stopping"});
      co_return vl_core::ok_unit;
    }
  }
}

}  // namespace

void Sessions::spawn(const asio::any_io_executor& ex, vl_transport::Conn conn,
                     std::optional<vl_core::async::Semaphore::Permit> hold) const {
  vl_core::async::spawn(ex, session_task(*this, std::move(conn), std::move(hold)));
}

asio::awaitable<AgentResult> run(vl_core::Identity& identity, std::filesystem::path identity_path, AgentOpts opts,
                                 EventSink sink) {
  auto ex = co_await asio::this_coro::executor;
  VL_CO_TRY(Listener listener, open_listener(ex, opts.listen));
  std::error_code ec;
  std::filesystem::create_directories(opts.folder, ec);
  if (ec) co_return fail(AnyError(ec.message()));
  VL_CO_TRY(const uint32_t device_id, settle_device_id(identity, identity_path));
  const vl_core::DeviceKey key = identity.public_key;

  auto credential = make_credential(ex, opts);
  co_await announce_ready(credential, device_id, key, listener.bound, opts, sink);
  if (opts.discovery) start_discovery(ex, opts, device_id, key, listener.bound.port(), sink);

  Sessions sessions{opts.folder,
                    credential,
                    sink,
                    std::make_shared<SessionPermits>(),
                    identity.secret,
                    opts.approval,
                    opts.timing,
                    opts.control};
  if (opts.relay && opts.relay_loop) {
    const auto first = opts.relay->find_first_not_of(" \t\r\n\f\v");
    if (first != std::string::npos) vl_core::async::spawn(ex, opts.relay_loop(*opts.relay, device_id, sessions));
  }
  co_return co_await accept_loop(listener.acceptor, sessions, opts, sink);
}

}  // namespace vl_session::agent
