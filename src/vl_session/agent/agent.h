#pragma once
// The agent: the listener that makes this computer reachable, the admission
// of each caller (credential, permits, approval, grants) and the dispatch of
// an admitted request to a remote-desktop host session or a transfer job.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vl_core/async/semaphore.h"
#include "vl_core/error.h"
#include "vl_core/identity.h"
#include "vl_core/password.h"
#include "vl_core/result.h"
#include "vl_session/desktop/desktop_host.h"
#include "vl_session/discovery/discovery.h"
#include "vl_session/events.h"
#include "vl_session/session/transfer_job.h"
#include "vl_transport/secure.h"
#include "vl_transport/tcp.h"

namespace vl_session::agent {

inline constexpr uint16_t AGENT_PORT = 7847;
inline constexpr size_t MAX_SESSIONS = 5;
// What the connections of one device may hold: one permit is always left for
// someone else, however many connections that device keeps open.
inline constexpr size_t MAX_SESSIONS_PER_DEVICE = MAX_SESSIONS - 1;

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
  // How long an accepted send outlives its last connection: its next file
  // arrives well within this, a send that has stopped does not keep it open.
  std::chrono::steady_clock::duration send_gap = std::chrono::seconds(45);
  // What an upload's receiving job waits for each message before the chunks.
  std::chrono::steady_clock::duration negotiation = session::NEGOTIATION_TIMEOUT;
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
  // For a password accepted earlier: Locked while the unattended password is
  // locked out or the one-time code was burnt by misses, else Ok. Counts
  // nothing. Callers hold the credential's lock.
  vl_core::Verdict standing() const;
};

// The sends a person accepted as a whole. A send's first request names its
// files; once accepted, each further request of it for one of the other named
// files (name and size exactly, each once) from the same device key and with
// the same password is admitted without asking again, and its job takes only
// that file. That password stays good inside the send even after the
// one-time code has rotated, for the named files and for a further group of
// the same send (which is asked again); for nothing else. A send lives while
// one of its connections runs and for a gap after the last one.
class AdmittedSends {
 public:
  using Clock = std::chrono::steady_clock;
  // Bounds what unfinished sends may hold; the oldest is forgotten first.
  static constexpr size_t MAX_SENDS = 16;

  // `exact`: passwords are compared as typed (an unattended password), else
  // as a one-time code is read (its letters and digits, either case).
  explicit AdmittedSends(bool exact);

 private:
  struct Send {
    vl_core::crypto::Key32 key{};
    // Only a keyed hash of the password: what a send keeps does not grow with
    // what was typed, and an unattended password is not kept in the clear.
    vl_core::crypto::Hash32 password{};
    // Who was accepted and the code the person compared: a claim is shown
    // under these, whatever it calls itself.
    std::string name;
    std::string code;
    std::vector<TransferSummary> rest;  // guarded by the registry's lock
    Clock::duration gap{};
    std::atomic<int> running{0};
    std::atomic<Clock::rep> last{0};
    bool live(Clock::time_point now) const;
  };

 public:
  // One connection of a send; the send does not end while it is held.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(std::shared_ptr<Send> send);
    Hold(Hold&& other) noexcept = default;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    friend class AdmittedSends;
    void release();
    std::shared_ptr<Send> send_;
  };

  // A named file of a send, taken: its connection, and the name and code
  // under which the send was accepted.
  struct Claim {
    Hold hold;
    std::string name;
    std::string code;
  };

  // Records a send just accepted on a connection from `key` that carries its
  // first file; `rest` are the files its further connections may bring.
  Hold admit(const vl_core::crypto::Key32& key, std::string_view password, std::string name, std::string code,
             std::vector<TransferSummary> rest, Clock::duration gap);
  // Takes `item` out of a live send from `key` that was accepted with
  // `password`; nothing when no such send names it still.
  std::optional<Claim> claim(const vl_core::crypto::Key32& key, std::string_view password,
                             const TransferSummary& item);
  // Puts a claimed file back, for a connection turned away before its job.
  void give_back(Hold& hold, TransferSummary item);
  // Whether a live send from `key` was accepted with `password`.
  bool knows(const vl_core::crypto::Key32& key, std::string_view password);

 private:
  vl_core::crypto::Hash32 digest(std::string_view password) const;
  void forget_ended(Clock::time_point now);  // with mutex_ held
  const bool exact_;
  vl_core::crypto::Key32 secret_{};  // keys the password hashes; this agent's own
  std::mutex mutex_;
  std::vector<std::shared_ptr<Send>> sends_;  // guarded by mutex_
};

// The credential with its asynchronous mutex, shared by admission and the rotation task.
struct SharedCredential {
  explicit SharedCredential(const asio::any_io_executor& ex, Credential c)
      : mutex(ex), credential(std::move(c)), sends(credential.unattended.has_value()) {}
  vl_core::async::AsyncMutex mutex;
  Credential credential;  // guarded by mutex
  AdmittedSends sends;    // has its own lock, never held across a wait
};
using CredentialHandle = std::shared_ptr<SharedCredential>;

// The agent's session permits: `total` in all, of which the connections of
// one device (the static key its handshake proved) hold at most
// `per_device`. Taken without waiting; a permit goes back when it is dropped.
// Safe from any thread.
class SessionPermits {
  struct State;

 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

   private:
    friend class SessionPermits;
    Permit(std::shared_ptr<State> state, const vl_core::crypto::Key32& device);
    void release();
    std::shared_ptr<State> state_;
    vl_core::crypto::Key32 device_{};
  };

  enum class Refused { AllTaken, DeviceFull };

  explicit SessionPermits(size_t total = MAX_SESSIONS, size_t per_device = MAX_SESSIONS_PER_DEVICE);
  // A permit for a connection of `device`; DeviceFull when that device holds
  // its share already (whether or not one is free), else AllTaken when none is.
  vl_core::Result<Permit, Refused> try_acquire(const vl_core::crypto::Key32& device);

 private:
  std::shared_ptr<State> state_;
};
using Permits = std::shared_ptr<SessionPermits>;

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
// caller has its answer) or the caller left while the person was asked (the
// question is then withdrawn), or the error that ended it (unanswered, or the
// session's failure). Holds a permit from the password check to its end,
// taken for the peer's static key; once admitted, also for as long as the
// connection's socket stays open, which may be longer: until the caller has
// taken what is left and ended its side, or the closing rule gives it up
// (`secure::Closing`).
asio::awaitable<HandleResult> handle(vl_transport::SecureConn conn, CredentialHandle credential,
                                     std::filesystem::path folder, EventSink sink, Permits permits,
                                     std::optional<ApprovalHandler> approval, Timing timing = {},
                                     ControlServices control = {});

}  // namespace vl_session::agent
