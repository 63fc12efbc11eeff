#pragma once
// What the session layer tells the application (`Event`, through one shared
// `EventSink`), and the one question it asks the local user (`ApprovalPrompt`,
// through an optional `ApprovalHandler`).
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vl_core/threads.h"
#include "vl_proto/auth.h"
#include "vl_session/files/host_sender.h"

namespace vl_session {

using vl_proto::auth::Grants;
using vl_proto::auth::Purpose;
using vl_proto::auth::TransferDirection;
using vl_proto::auth::TransferSummary;

// A session's stop flag, shared by the application, the host session and the agent.
using vl_core::StopFlag;

// The kinds, in their fixed order.
struct Event {
  struct Ready {
    uint32_t device_id = 0;
    std::optional<std::string> password;  // "1234-5678"; absent with an unattended password
    std::string fingerprint;
    std::string listen;
    std::filesystem::path folder;
  };
  struct PasswordRotated {
    std::string password;
  };
  struct DiscoveryUnavailable {
    std::string reason;
  };
  struct Incoming {
    std::optional<uint64_t> approval_id;  // present only when the application made it
    std::string name;
    std::string fingerprint;
    std::string code;
    std::vector<TransferSummary> items;
    Purpose purpose{};
    TransferDirection direction{};
  };
  struct Decision {
    std::string text;
    bool accepted = false;
    // The agent's decision on a request to this computer, rather than a
    // partner's answer to this computer's own request.
    bool incoming = false;
  };
  struct Found {
    std::string name;
    std::string addr;
  };
  struct Connected {
    std::string code;
    std::string route;
    std::string peer;
    bool first_time = false;
  };
  struct TransferStarted {
    std::string name;
    uint64_t size = 0;
    bool incoming = false;
    // Whom the file goes to or comes from: the partner's device key in hex,
    // empty where the producer cannot tell.
    std::string partner{};
    // Which version of which file: its fingerprint in lower-case hex, the
    // value a resume is bound to; empty where there is none.
    std::string file{};
  };
  // Where a paused send stands: a pause asked for holds the send only once
  // the chunk under way has gone whole.
  enum class Pause : uint8_t { Running, Pausing, Paused };
  // How far a send has come, as far as this computer can know it. A receipt
  // stays at `Sending`.
  enum class Stage : uint8_t {
    Sending,    // chunks still to write: a pause asked for holds the next one
    LastChunk,  // the file's last chunk is being written, or has been: no pause holds the file any more
    // The partner's own computer acknowledged every byte and the trailer,
    // and checks the whole file before it answers: nothing moves until it
    // does, however long its disk takes.
    Checking,
    // Every byte and the trailer were acknowledged by the relay in between,
    // which still feeds them to the partner at the pace of its own leg:
    // the partner's answer is awaited, and nothing here tells how far it is.
    Awaiting,
  };
  struct TransferProgress {
    std::string name;
    // A send: the bytes of the file (before compression) that the partner
    // has taken, as its acknowledgements tell, rather than what was handed
    // to the connection, which on a slow line runs seconds to minutes ahead
    // of them. A receipt: the bytes it has.
    uint64_t done = 0;
    uint64_t total = 0;
    uint64_t rate = 0;
    // When the report was made. The application may take several reports at
    // once, later; the rate it shows over the last seconds needs each one's
    // own instant. Kept in memory only.
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
    // A send says whether its user's pause holds it; a receipt cannot tell.
    Pause pause = Pause::Running;
    Stage stage = Stage::Sending;
  };
  struct TransferVerified {
    std::string name;
    std::string root_hash;
    std::optional<std::filesystem::path> saved_to;  // absent when this computer sent the file
    uint64_t bytes = 0;
  };
  struct TransferInterrupted {
    std::string name;
    uint64_t done = 0;
    // This computer was receiving the file, as in TransferStarted: a send and
    // a receipt of the same name are told apart by it.
    bool incoming = false;
    // What ended the connection, where the job learnt it ("Connection timed
    // out" for a partner the connection gave up on); empty otherwise.
    std::string cause{};
  };
  struct TransferFailed {
    std::string name;
    std::string message;
    bool incoming = false;  // as in TransferInterrupted
    // The file's size where the failing side knows it, 0 otherwise: a send
    // that fails before its job started has reported no size of its own.
    uint64_t size = 0;
  };
  struct RelayStatus {
    std::string server;
    std::optional<std::string> error;
    bool reachable = false;
  };
  struct ControlStarted {
    std::string name;
    uint64_t session_id = 0;
    Grants grants;
    files::HostSender sender;
    StopFlag stop;
  };
  struct ControlEnded {
    uint64_t session_id = 0;
  };
  struct Error {
    std::string text;
    // A failure of a connection to this computer (a scan, junk, a refused
    // caller), rather than of this computer's own request.
    bool incoming = false;
  };
  struct Note {
    std::string text;
  };

  using Variant = std::variant<Ready, PasswordRotated, DiscoveryUnavailable, Incoming, Decision, Found, Connected,
                               TransferStarted, TransferProgress, TransferVerified, TransferInterrupted,
                               TransferFailed, RelayStatus, ControlStarted, ControlEnded, Error, Note>;
  Variant v;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  Event(T&& x) : v(std::forward<T>(x)) {}  // NOLINT: each kind converts

  template <typename T>
  const T* get_if() const { return std::get_if<T>(&v); }
  template <typename T>
  T* get_if() { return std::get_if<T>(&v); }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(v); }
};

// Shared, thread-safe callable taking an event; copies share one target.

// Called synchronously from any task or thread; must return promptly.
class EventSink {
 public:
  EventSink() = default;
  explicit EventSink(std::function<void(Event)> f)
      : f_(std::make_shared<const std::function<void(Event)>>(std::move(f))) {}
  // Without a target the event is dropped.
  void operator()(Event e) const {
    if (f_) (*f_)(std::move(e));
  }
  explicit operator bool() const { return static_cast<bool>(f_); }

 private:
  std::shared_ptr<const std::function<void(Event)>> f_;
};

// A sink that names `partner` (a device key in hex) in every
// `Event::TransferStarted` it passes on to `inner`: a job knows its file,
// its caller whom the connection reaches.
inline EventSink naming_partner(const EventSink& inner, std::string partner) {
  return EventSink([inner, partner = std::move(partner)](Event e) {
    if (auto* s = e.get_if<Event::TransferStarted>()) s->partner = partner;
    inner(std::move(e));
  });
}

// An incoming request awaiting the local user's answer.
struct ApprovalPrompt {
  std::string display_name;
  std::vector<TransferSummary> items;  // a download's real size replaces the claimed one
  std::string fingerprint;
  std::string code;
  Purpose purpose{};
  TransferDirection direction{};
};

// Shared, thread-safe callable asking the user; the returned awaitable
// resolves to true (admit) or false (decline). Destroying it unfinished
// withdraws the question.
class ApprovalHandler {
 public:
  using Fn = std::function<asio::awaitable<bool>(ApprovalPrompt)>;
  ApprovalHandler() = default;
  explicit ApprovalHandler(Fn f) : f_(std::make_shared<const Fn>(std::move(f))) {}
  asio::awaitable<bool> operator()(ApprovalPrompt p) const { return (*f_)(std::move(p)); }
  explicit operator bool() const { return static_cast<bool>(f_); }

 private:
  std::shared_ptr<const Fn> f_;
};

}  // namespace vl_session
