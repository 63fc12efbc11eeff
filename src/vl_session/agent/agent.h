#pragma once
// The agent: the listener that makes this computer reachable, the admission
// of each caller (credential, permits, approval, grants) and the dispatch of
// an admitted request to a remote-desktop host session or a transfer job.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vl_core/async/semaphore.h"
#include "vl_core/error.h"
#include "vl_core/identity.h"
#include "vl_core/password.h"
#include "vl_core/result.h"
#include "vl_session/desktop/desktop_host.h"
#include "vl_session/discovery/discovery.h"
#include "vl_session/events.h"
#include "vl_transport/secure.h"
#include "vl_transport/tcp.h"

namespace vl_session::agent {

inline constexpr uint16_t AGENT_PORT = 7847;
inline constexpr size_t MAX_SESSIONS = 5;

// The agent's time limits. Programs keep the defaults; tests shorten them.
struct Timing {
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(15);
  std::chrono::steady_clock::duration auth_read = std::chrono::seconds(30);  // each of length and body
  std::chrono::steady_clock::duration approval = std::chrono::seconds(90);
  std::chrono::steady_clock::duration rotation = std::chrono::seconds(300);
  std::chrono::steady_clock::duration unattended_lock = std::chrono::seconds(60);
  // How long a one-time code is valid; at most its own 300 s.
  std::chrono::steady_clock::duration code_lifetime = vl_core::OneTimeCode::LIFETIME;
  // Pause of the accept loop when the process has no free file descriptors.
  std::chrono::steady_clock::duration out_of_descriptors = std::chrono::milliseconds(100);
};

// What a remote-control session runs on; the program uses the platform's,
// tests put in their own.
struct ControlServices {
  std::function<vl_remote::input::InputResult()> input = vl_remote::input::platform;
  vl_remote::capture::CaptureFactory capture = vl_remote::capture::platform;
  std::function<asio::awaitable<desktop::HostStatus>(vl_transport::BoxedReader, vl_transport::BoxedWriter,
                                                     desktop::HostOpts, vl_remote::capture::CaptureFactory,
                                                     std::unique_ptr<vl_remote::input::InputSink>)>
      host = desktop::host;
};

struct Sessions;

struct AgentOpts {
  asio::ip::tcp::endpoint listen{asio::ip::address_v4::any(), AGENT_PORT};
  std::string name;
  std::filesystem::path folder;
  std::optional<std::string> relay;
  std::optional<vl_core::UnattendedPassword> unattended;
  std::optional<ApprovalHandler> approval;
  bool discovery = true;
  std::optional<uint32_t> serve_limit;
  // Where the discovery responder listens (0.0.0.0:7846 in the program).
  asio::ip::udp::endpoint discovery_listen{asio::ip::address_v4::any(), discovery::DISCOVERY_PORT};
  Timing timing;
  ControlServices control;
  // The relay registration loop (server text, device ID, sessions), started
  // when `relay` is set; the program passes the relay module's loop.
  std::function<asio::awaitable<void>(std::string, uint32_t, Sessions)> relay_loop;
};

// The agent's password state; one per agent, behind `CredentialLock`.
struct Credential {
  std::optional<vl_core::OneTimeCode> one_time_code;
  std::optional<vl_core::UnattendedPassword> unattended;
  std::optional<std::chrono::steady_clock::time_point> locked_until;
  uint32_t failures = 0;
  std::chrono::steady_clock::duration lock_for = std::chrono::seconds(60);
  std::chrono::steady_clock::duration code_lifetime = vl_core::OneTimeCode::LIFETIME;

  // Checks a typed password; counts failures and locks as the two kinds of
  // password require. Callers hold the credential's lock.
  vl_core::Verdict verify(std::string_view typed);
};

// The credential with its asynchronous mutex, shared by admission and the rotation task.
struct SharedCredential {
  explicit SharedCredential(const asio::any_io_executor& ex, Credential c) : mutex(ex), credential(std::move(c)) {}
  vl_core::async::AsyncMutex mutex;
  Credential credential;  // guarded by mutex
};
using CredentialHandle = std::shared_ptr<SharedCredential>;
using Permits = std::shared_ptr<vl_core::async::Semaphore>;

// Everything a session task needs; copies share all but the folder path.
struct Sessions {
  std::filesystem::path folder;
  CredentialHandle credential;
  EventSink sink;
  Permits permits;
  vl_core::crypto::Key32 secret{};
  std::optional<ApprovalHandler> approval;
  Timing timing;
  ControlServices control;

  // Starts the task that secures and admits `conn`; returns at once. Call it
  // on a worker of the run time. `hold` is kept until the task ends.
  void spawn(const asio::any_io_executor& ex, vl_transport::Conn conn,
             std::optional<vl_core::async::Semaphore::Permit> hold = std::nullopt) const;
};

using AgentResult = vl_core::Status<vl_core::AnyError>;

// Binds, reports Ready, starts rotation, discovery and the relay loop, then
// accepts for ever. Fails only on a start-up failure; succeeds only when a
// `serve_limit` run has served its sessions. A failure of one connection is
// reported and the loop goes on.
asio::awaitable<AgentResult> run(vl_core::Identity& identity, std::filesystem::path identity_path, AgentOpts opts,
                                 EventSink sink);

using HandleResult = vl_core::Result<bool, vl_core::AnyError>;

// Admits one secured connection and runs what it asked for: true when it was
// accepted and its session or job ended well, false when it was refused (the
// caller has its answer), or the error that ended it (unanswered, or the
// session's failure). Holds a permit from the password check to its end.
asio::awaitable<HandleResult> handle(vl_transport::SecureConn conn, CredentialHandle credential,
                                     std::filesystem::path folder, EventSink sink, Permits permits,
                                     std::optional<ApprovalHandler> approval, Timing timing = {},
                                     ControlServices control = {});

}  // namespace vl_session::agent
