#pragma once
// The connecting side: reach a partner by address, on the LAN or through the
// relay server, make sure the computer that answered owns the dialled ID,
// authenticate, and run one transfer job on the connection.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vl_core/async/oneshot.h"
#include "vl_core/error.h"
#include "vl_core/identity.h"
#include "vl_core/result.h"
#include "vl_relay/client.h"
#include "vl_session/discovery/discovery.h"
#include "vl_session/events.h"
#include "vl_session/session/transfer_job.h"
#include "vl_transport/secure.h"
#include "vl_transport/tcp.h"

namespace vl_session::connect {

using vl_core::AnyError;

// Whom to dial and how to authenticate; lent to establish, never changed.
struct Target {
  std::string password;
  std::string display_name;
  std::optional<std::string> relay;  // trimmed by establish; empty counts as absent
  std::optional<asio::ip::tcp::endpoint> addr;
  vl_core::DeviceId id;
  bool trust_new_key = false;
};

struct Established {
  std::string code;                   // five-digit verification code
  vl_transport::Conn conn;            // reader and writer are the secure channel's plaintext ends
  std::optional<Grants> grants;       // absent when the agent's answer carried none
  vl_transport::Route route = vl_transport::Route::P2p;
  std::string partner{};              // the partner's device key, 64 hex digits
};

// What the surroundings of a call look like. The program keeps the defaults;
// tests search only 127.0.0.1, shorten the waits and use a folder of their own.
struct Surroundings {
  std::vector<asio::ip::udp::endpoint> lan_destinations = discovery::default_destinations();
  // Replaces the LAN search window (1.5 s with a relay, 5 s without).
  std::optional<std::chrono::steady_clock::duration> lan_window;
  vl_relay::client::Timing relay;
  // Replaces KnownHosts::path().
  std::optional<std::filesystem::path> known_devices;
};

// Dials, secures, checks the partner's identity and authenticates. Reports
// Note, Found, Connected and Decision events; every failure is returned.
[[nodiscard]] asio::awaitable<vl_core::Result<Established, AnyError>> establish(
    const vl_core::Identity& identity, const Target& target, Purpose purpose, TransferDirection direction,
    const std::vector<TransferSummary>& items, const EventSink& sink, const Surroundings& around = {});

// A secured connection to whoever answered for the target: nothing checked,
// nothing sent on it yet.
struct Reached {
  vl_transport::SecureConn conn;
  std::optional<vl_core::DeviceKey> announced;  // the key the partner gave on the LAN, if it was found there
};

// The first half of `establish`: dials and secures. Reports Note and Found.
[[nodiscard]] asio::awaitable<vl_core::Result<Reached, AnyError>> reach(const vl_core::Identity& identity,
                                                                        const Target& target, const EventSink& sink,
                                                                        const Surroundings& around);

// The second half: checks the partner, asks and reads the answer. Reports
// Connected and Decision. With `made_ahead`, a connection that the partner
// closed before the request reached it gives nullopt instead of a failure.
// A cancel of `control` meanwhile (the partner may take minutes to decide)
// cuts the connection, so the partner's question goes with it, and fails
// with "transfer cancelled".
[[nodiscard]] asio::awaitable<vl_core::Result<std::optional<Established>, AnyError>> admit(
    Reached reached, const Target& target, Purpose purpose, TransferDirection direction,
    const std::vector<TransferSummary>& items, const EventSink& sink, const Surroundings& around,
    bool made_ahead, std::optional<session::TransferControl> control = std::nullopt);

// A file's connection made while the file before it finishes: what reaching
// the partner reported waits here until the file's turn.
struct Prepared {
  Reached reached;
  std::vector<Event> reports;
};

// Makes the connection of a queue's next file while the current one runs, so
// that the next handshake overlaps the end of the current job (its last
// acknowledgement, the partner's flush to disk). Nothing is sent on the new
// connection until its own file's turn; dropped unused, it is just closed.
// Lives on one task's executor.
class Lookahead {
 public:
  Lookahead(asio::any_io_executor ex, std::shared_ptr<const vl_core::Identity> identity, Target target,
            Surroundings around);
  // Starts dialling for the next file. At most one connection waits at a time.
  void start();
  // The connection started for the file whose turn it is, once it is made; nullopt when none was started or it
  // could not be made (the file then dials as usual and reports why it cannot).
  [[nodiscard]] asio::awaitable<std::optional<Prepared>> take();

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<const vl_core::Identity> identity_;
  std::shared_ptr<const Target> target_;
  std::shared_ptr<const Surroundings> around_;
  std::optional<vl_core::async::OneShotReceiver<Prepared>> pending_;
};

// Files up to this size let the next file's connection be made during their
// job: the connection then waits for seconds at most, well within the time the
// partner gives a caller to ask.
inline constexpr uint64_t LOOKAHEAD_MAX_FILE = 1 << 20;

inline constexpr std::string_view DEFAULT_DOWNLOAD_DIR = "./downloads";

// The most files one request may name: the partner's display limit.
inline constexpr size_t MAX_SEND_GROUP = 512;

// One transfer job from the connecting side.
struct ConnectOpts {
  TransferDirection direction = TransferDirection::Upload;
  std::string password;
  std::string display_name;
  std::optional<std::string> relay;
  std::optional<asio::ip::tcp::endpoint> addr;
  vl_core::DeviceId id;
  bool trust_new_key = false;
  std::filesystem::path local;           // the file to send
  std::optional<std::string> rel_path;   // the name it is offered under
  // The files the request names when it opens a send of several, this
  // connection's own file first (at most MAX_SEND_GROUP); absent: just that
  // file. The partner then admits the others without asking again.
  std::optional<std::vector<TransferSummary>> send_items;
  std::optional<std::string> remote;     // the partner-side name to fetch
  std::optional<std::filesystem::path> download_dir;
  std::optional<uint32_t> fail_after;
  uint64_t link_rate_hint = 0;
  std::optional<session::TransferControl> control;
};

// Sends `local` or fetches `remote` over a connection of its own. Success is
// a completed send, one stopped on purpose or by the end of its connection
// while paused, or a receive that verified or stopped resumably; a send's
// outcome event is emitted here.
[[nodiscard]] asio::awaitable<vl_core::Status<AnyError>> run(ConnectOpts opts, const vl_core::Identity& identity,
                                                             EventSink sink, Surroundings around = {});

// How one file of a queue meets its neighbours: the connection made for it
// ahead of its turn, if any, and what to do once the partner has admitted it
// (start the next file's connection).
struct InQueue {
  std::optional<Prepared> ready;
  std::function<void()> admitted;
};

// `run` for one file of a queue. A connection made ahead that turns out to
// be closed is replaced by a fresh one.
[[nodiscard]] asio::awaitable<vl_core::Status<AnyError>> run(ConnectOpts opts, const vl_core::Identity& identity,
                                                             EventSink sink, Surroundings around, InQueue queue);

}  // namespace vl_session::connect
