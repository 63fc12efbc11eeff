#pragma once
// The application's shared state and the bridge between the session layer
// (run-time workers) and the main window (GUI thread).
//
// Lock order, wherever more than one is held: `AppState`, then the event
// channel (`rx`), then the pending approvals.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vl_core/async/oneshot.h"
#include "vl_session/events.h"
#include "vlx_desk/lock.h"

namespace vlx_desk {

using Clock = std::chrono::steady_clock;
using vl_session::ApprovalHandler;
using vl_session::ApprovalPrompt;
using vl_session::Event;
using vl_session::EventSink;

inline constexpr size_t LOG_LINES = 200;
// Characters of a peer's or file's name in a log line.
inline constexpr size_t LOG_NAME_CHARS = 48;
// The job number of every event that is not the connect card's own send or
// download (the agent's, a remote-control session's).
inline constexpr uint64_t NO_JOB = 0;

struct TransferState {
  enum Kind : uint8_t { InProgress, Interrupted, Verified, Failed };
  Kind kind = InProgress;
  // Failed: the failure. Interrupted: what ended the connection, where the
  // job learnt it (else empty).
  std::string message;
  bool operator==(const TransferState&) const = default;
};

// The progress a transfer reported at one moment, for its recent rate.
struct RateSample {
  Clock::time_point at{};  // when the report was made, not when it was applied
  uint64_t done = 0;
  uint64_t rate = 0;  // the job's own average since it started
};
// The span the shown rate looks back over.
inline constexpr Clock::duration RATE_WINDOW = std::chrono::seconds(5);
// Samples a row keeps at most.
inline constexpr size_t RATE_SAMPLES = 64;

struct Transfer {
  std::string name;
  TransferState state;
  std::optional<std::string> blake3;
  std::optional<std::filesystem::path> path;
  std::optional<Clock::time_point> started;   // when it started in this run
  std::optional<Clock::time_point> finished;
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t rate = 0;
  bool received = false;
  // False only for a row read from an older history line that did not
  // record them: its direction, and its size and bytes done, are unknown
  // rather than "sent" and 0.
  bool direction_known = true;
  bool size_known = true;
  // Interrupted, and a later transfer of the same file with the same
  // partner (see `resumes`) has started since: the row no longer waits for
  // the user to connect again.
  bool resumed = false;
  // The partner's device key and the file's fingerprint, each in hex, as the
  // transfer's start named them; empty where it could not.
  std::string partner;
  std::string file;
  // In progress: whether the user's pause holds the send (a receipt cannot tell).
  vl_session::Event::Pause pause = vl_session::Event::Pause::Running;
  // In progress: how far the send has come by its last report (a receipt
  // stays at `Sending`). Only the send can tell when its last chunk has gone
  // out, since what it reports as done is what the partner acknowledged.
  vl_session::Event::Stage stage = vl_session::Event::Stage::Sending;
  // The progress of the last RATE_WINDOW and the one sample before it, oldest first.
  std::vector<RateSample> recent;
};

// Whether a transfer that starts now goes on with the interrupted `row`:
// the same name and direction, the same partner and the same version of the
// same file (the fingerprint a resume is bound to). A row or a start that
// cannot name its partner or file is never taken for another: a file of the
// same name from someone else, or changed since, starts over and leaves
// that row's call to connect again standing.
bool resumes(const Transfer& row, const vl_session::Event::TransferStarted& start);

// Adds a progress report to a row's samples, dropping those the rate no longer needs.
void add_sample(std::vector<RateSample>& recent, RateSample s);
// Bytes per second moved over about the last RATE_WINDOW before `now`, 0
// when the transfer has reported nothing for RATE_WINDOW (or for twice the
// gap between its last two reports, on a link so slow that a report takes
// longer than that): a transfer that stopped moving reads as stopped, not at
// its last speed. With a single report, that report's own rate.
uint64_t recent_rate(const std::vector<RateSample>& recent, Clock::time_point now);

struct Outcome {
  bool accepted = false;
  std::string text;
};

struct Attempt {
  std::optional<uint64_t> approval_id;
  std::string name;
  std::string purpose_label;
  std::string action_label;
  std::vector<vl_session::TransferSummary> items;
  std::string fingerprint;
  std::string code;
  std::optional<Outcome> outcome;
  Clock::time_point at{};
  bool control = false;
};

struct ControlledBy {
  std::string name;
  Clock::time_point since{};
  vl_session::StopFlag stop;
  vl_session::files::HostSender sender;
  uint64_t session_id = 0;
  vl_session::Grants grants;
};

struct RelayState {
  bool reachable = false;
  std::string server;
  std::optional<std::string> error;
};

struct AppState {
  std::optional<uint32_t> device_id;
  std::optional<std::string> password;
  std::string fingerprint;
  std::string listen_addr;
  std::filesystem::path receive_dir;
  std::optional<std::string> discovery_error;
  std::optional<std::string> agent_error;
  std::optional<Attempt> attempt;
  std::vector<Attempt> approvals;
  std::vector<ControlledBy> controllers;
  std::optional<RelayState> relay_status;
  std::vector<Transfer> transfers;  // newest first
  std::deque<std::string> log;      // newest first, at most LOG_LINES
  std::optional<std::string> last_code;
  std::optional<std::string> last_error;
  std::optional<std::string> found_name;
  uint64_t connections = 0;
  // An outgoing send or download from the connect card is running, and the
  // number of that job. The agent serves and receives files meanwhile, and a
  // remote-control session reports through the same bridge: the direction
  // of an event cannot tell whose it is, so only the events of the card's
  // own job (queued with its number) may end it.
  bool busy = false;
  uint64_t busy_job = NO_JOB;
  // The last number a job of the card took; each start takes the next one,
  // so the late end of an earlier job never ends the job that runs now.
  uint64_t last_job = NO_JOB;

  // The connect card's send or download starts: busy with a fresh job
  // number, which it returns for the job's sink (`Bridge::sink`).
  uint64_t start_job();

  // Puts a line at the front of the log, keeping LOG_LINES.
  void note(std::string text);
  // The in-progress row of `name` in the given direction (any direction when
  // none is given), else a new row at the front (sent when none is given).
  Transfer& row(const std::string& name, std::optional<bool> received);
};

// Labels of a request's purpose and direction.
std::string purpose_label(vl_session::Purpose p);
std::string action_label(vl_session::TransferDirection d);

// Applies one event to the state, as the frame's drain does. `job` is the
// number of the connect card's job the event belongs to, else NO_JOB: only
// the end of the running job (`busy_job`) ends `busy`.
void apply(AppState& s, Event e, Clock::time_point now, uint64_t job = NO_JOB);

// An event and the number of the connect card's job it belongs to.
struct QueuedEvent {
  Event event;
  uint64_t job = NO_JOB;
};

// The unbounded event channel; senders never wait, and a send after the
// receiving end is gone drops the event.
struct EventQueue {
  std::deque<QueuedEvent> events;
  bool receiver_alive = true;
};

class TransferTally;

class Bridge {
 public:
  Bridge(std::vector<Transfer> history_rows, std::filesystem::path history);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  Locked<AppState>& state() { return *state_; }
  std::shared_ptr<Locked<AppState>> shared_state() const { return state_; }
  const std::filesystem::path& history() const { return *history_; }

  // Appends finished and failed transfers to the history file, then queues
  // the event with `job` and calls the waker. Any thread. `job`: the number
  // `AppState::start_job` gave the connect card's send or download that
  // reports through this sink, else NO_JOB.
  EventSink sink(uint64_t job = NO_JOB) const;
  // Called after each event is queued, on the queuing thread, so that the
  // window shows it at once rather than at its idle pace. Set it before the
  // first sink or handler is used; none at first.
  void set_waker(void (*wake)());
  // Each prompt gets the next approval id at once; its future sends
  // `Event::Incoming` with that id and waits for `answer_approval`. Dropping
  // the future withdraws the question at the next drain.
  ApprovalHandler approval_handler() const;
  void answer_approval(uint64_t id, bool accept);
  // Applies every queued event and prunes withdrawn approvals. GUI thread.
  void drain(Clock::time_point now = Clock::now());

 private:
  using Pending = std::map<uint64_t, vl_core::async::OneShotSender<bool>>;
  std::shared_ptr<Locked<AppState>> state_;
  std::shared_ptr<Locked<EventQueue>> queue_;
  std::shared_ptr<std::atomic<uint64_t>> next_id_;
  std::shared_ptr<Locked<Pending>> pending_;
  std::shared_ptr<const std::filesystem::path> history_;
  std::shared_ptr<std::atomic<void (*)()>> waker_;
  // Held alone, by the sink only.
  std::shared_ptr<Locked<TransferTally>> tally_;
};

}  // namespace vlx_desk
