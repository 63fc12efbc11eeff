#include "vlx_desk/state.h"

#include <algorithm>
#include <utility>

#include <asio/this_coro.hpp>

#include "vlx_desk/history.h"
#include "vlx_desk/text.h"

namespace vlx_desk {

using vl_session::Purpose;
using vl_session::TransferDirection;

uint64_t AppState::start_job() {
  busy = true;
  busy_job = ++last_job;
  return busy_job;
}

void AppState::note(std::string text) {
  log.push_front(std::move(text));
  while (log.size() > LOG_LINES) log.pop_back();
}

Transfer& AppState::row(const std::string& name, std::optional<bool> received) {
  for (auto& t : transfers) {
    if (t.name == name && t.state.kind == TransferState::InProgress && (!received || t.received == *received))
      return t;
  }
  Transfer fresh;
  fresh.name = name;
  fresh.received = received.value_or(false);
  transfers.insert(transfers.begin(), std::move(fresh));
  return transfers.front();
}

std::string purpose_label(Purpose p) {
  switch (p) {
    case Purpose::Control: return "remote control";
    case Purpose::Transfer: return "file transfer";
    case Purpose::Files: return "file manager";
  }
  return "file transfer";
}

std::string action_label(TransferDirection d) {
  return d == TransferDirection::Download ? "download files from this computer" : "send files to this computer";
}

namespace {

// A name chosen by someone else inside a log line: short enough that the
// words after it stay in view.
std::string named(const std::string& name) { return shown(name, LOG_NAME_CHARS); }

// Ends the outgoing job the connect card started.
void clear_busy(AppState& s) {
  s.busy = false;
  s.busy_job = NO_JOB;
}

// Whether an event of job `job` can end the connect card's running job. A
// file the agent serves or receives meanwhile, a remote-control session's
// answer or an earlier job's late end looks the same in its direction, so
// the job number alone tells.
bool ends_own_job(const AppState& s, uint64_t job) { return job != NO_JOB && job == s.busy_job; }

struct Apply {
  AppState& s;
  Clock::time_point now;
  uint64_t job = NO_JOB;

  void operator()(Event::Ready& e) {
    s.device_id = e.device_id;
    s.password = std::move(e.password);
    s.fingerprint = std::move(e.fingerprint);
    s.listen_addr = std::move(e.listen);
    s.receive_dir = std::move(e.folder);
    s.agent_error.reset();
    s.note("Ready for connections");
  }
  void operator()(Event::PasswordRotated& e) {
    s.password = std::move(e.password);
    s.note("Temporary password rotated");
  }
  void operator()(Event::DiscoveryUnavailable& e) {
    s.note("LAN discovery unavailable: " + e.reason);
    s.discovery_error = std::move(e.reason);
  }
  void operator()(Event::Incoming& e) {
    s.note(named(e.name) + " is asking to connect");
    Attempt a;
    a.approval_id = e.approval_id;
    a.name = std::move(e.name);
    a.purpose_label = purpose_label(e.purpose);
    a.action_label = action_label(e.direction);
    a.items = std::move(e.items);
    a.fingerprint = std::move(e.fingerprint);
    a.code = std::move(e.code);
    a.at = now;
    a.control = e.purpose == Purpose::Control;
    if (a.approval_id) {
      s.approvals.push_back(std::move(a));
    } else {
      s.attempt = std::move(a);
    }
  }
  void operator()(Event::Decision& e) {
    // An incoming decision belongs to the toast; a partner's answer to this
    // computer's own request ends that request.
    if (e.incoming) {
      if (s.attempt) {
        s.attempt->outcome = Outcome{e.accepted, e.text};
        s.attempt->at = now;
      }
    } else if (ends_own_job(s, job)) {
      clear_busy(s);
    }
    s.note((e.accepted ? "Accepted — " : "Refused — ") + e.text);
  }
  void operator()(Event::Found& e) {
    s.note("Found " + named(e.name) + " at " + e.addr);
    s.found_name = std::move(e.name);
  }
  void operator()(Event::Connected& e) {
    s.last_code = std::move(e.code);
    s.connections += 1;
    if (e.first_time) s.note("First connection to this device — key recorded");
    s.note("Connected over " + e.route + " to " + e.peer);
  }
  void operator()(Event::TransferStarted& e) {
    // The file goes on where an interrupted attempt stopped: that row's call
    // to connect again has been answered. It stays, as the attempt it was.
    for (auto& t : s.transfers) {
      if (resumes(t, e)) t.resumed = true;
    }
    Transfer& r = s.row(e.name, e.incoming);
    r.total = e.size;
    r.received = e.incoming;
    r.partner = std::move(e.partner);
    r.file = std::move(e.file);
    r.pause = Event::Pause::Running;
    r.stage = Event::Stage::Sending;
    r.state = TransferState{};
    if (!r.started) r.started = now;
    r.recent.clear();  // a resumed job counts its rate afresh
  }
  void operator()(Event::TransferProgress& e) {
    Transfer& r = s.row(e.name, std::nullopt);
    r.done = e.done;
    r.total = e.total;
    r.rate = e.rate;
    // A send that goes on after a pause counts its rate afresh: the time it
    // stood still says nothing of the line.
    if (r.pause == Event::Pause::Paused && e.pause != Event::Pause::Paused) r.recent.clear();
    r.pause = e.pause;
    r.stage = e.stage;
    // The report's own instant: the reports of one drain may have waited
    // for it together, and a rate over the drain's one instant would divide
    // their bytes by almost nothing.
    add_sample(r.recent, RateSample{e.at, e.done, e.rate});
  }
  void operator()(Event::TransferVerified& e) {
    const bool received = e.saved_to.has_value();
    Transfer& r = s.row(e.name, received);
    r.done = std::max(e.bytes, r.total);
    if (r.total == 0) r.total = e.bytes;
    r.state = TransferState{TransferState::Verified, {}};
    r.blake3 = std::move(e.root_hash);
    r.path = std::move(e.saved_to);
    r.finished = now;
    if (ends_own_job(s, job)) clear_busy(s);
    s.note(named(e.name) + " — verified");
  }
  void operator()(Event::TransferInterrupted& e) {
    Transfer& r = s.row(e.name, e.incoming);
    // A receipt counts what its partial file keeps, whole chunks, which is
    // where a resume goes on; its progress also counted the chunk that was
    // still arriving.
    r.done = e.incoming ? e.done : std::max(r.done, e.done);
    r.state = TransferState{TransferState::Interrupted, std::move(e.cause)};
    r.finished = now;
    if (ends_own_job(s, job)) clear_busy(s);
    s.note("Interrupted — reconnect to resume where it stopped");
  }
  void operator()(Event::TransferFailed& e) {
    Transfer& r = s.row(e.name, e.incoming);
    // A send that failed before its job started has a row of its own by now,
    // sized by nothing but this event.
    if (r.total == 0) r.total = e.size;
    r.state = TransferState{TransferState::Failed, e.message};
    r.finished = now;
    if (ends_own_job(s, job)) clear_busy(s);
    s.note(named(e.name) + " failed: " + e.message);
  }
  void operator()(Event::RelayStatus& e) {
    const bool changed = !s.relay_status || s.relay_status->reachable != e.reachable;
    if (changed) {
      if (e.reachable) {
        s.note("Reachable from other networks through " + e.server);
      } else {
        s.note("Cannot reach the server " + e.server + ": " + e.error.value_or(""));
      }
    }
    s.relay_status = RelayState{e.reachable, std::move(e.server), std::move(e.error)};
  }
  void operator()(Event::ControlStarted& e) {
    s.note(named(e.name) + " started controlling this computer");
    s.controllers.push_back(ControlledBy{std::move(e.name), now, std::move(e.stop), std::move(e.sender),
                                         e.session_id, e.grants});
  }
  void operator()(Event::ControlEnded& e) {
    std::erase_if(s.controllers, [&](const ControlledBy& c) { return c.session_id == e.session_id; });
    s.note("Remote control session ended");
  }
  void operator()(Event::Error& e) {
    s.note("Error: " + e.text);
    // A connection to this computer that failed says nothing about the
    // Connect card's own request: it stays in the log. An outgoing one is
    // shown under the card whatever its job: the card is where this
    // computer's outgoing work (remote control too) reports.
    if (e.incoming) return;
    if (ends_own_job(s, job)) clear_busy(s);
    s.last_error = std::move(e.text);
  }
  void operator()(Event::Note& e) { s.note(std::move(e.text)); }
};

void wake(const std::atomic<void (*)()>& waker) {
  if (auto w = waker.load()) w();
}

asio::awaitable<bool> ask(std::shared_ptr<Locked<EventQueue>> queue,
                          std::shared_ptr<Locked<std::map<uint64_t, vl_core::async::OneShotSender<bool>>>> pending,
                          std::shared_ptr<std::atomic<void (*)()>> waker, uint64_t id, ApprovalPrompt prompt) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = vl_core::async::oneshot<bool>(ex);
  pending->lock()->insert_or_assign(id, std::move(tx));
  {
    auto q = queue->lock();
    if (q->receiver_alive)
      q->events.push_back({Event::Incoming{id, std::move(prompt.display_name), std::move(prompt.fingerprint),
                                           std::move(prompt.code), std::move(prompt.items), prompt.purpose,
                                           prompt.direction}});
  }
  wake(*waker);
  auto answer = co_await rx.receive();
  co_return answer.value_or(false);
}

}  // namespace

bool resumes(const Transfer& row, const Event::TransferStarted& start) {
  return row.state.kind == TransferState::Interrupted && row.name == start.name && row.received == start.incoming &&
         !row.partner.empty() && row.partner == start.partner && !row.file.empty() && row.file == start.file;
}

void add_sample(std::vector<RateSample>& recent, RateSample s) {
  // A report out of order (a clock read before an earlier one was applied) is older news.
  if (!recent.empty() && s.at < recent.back().at) s.at = recent.back().at;
  recent.push_back(s);
  while (recent.size() > RATE_SAMPLES || (recent.size() > 2 && s.at - recent[1].at >= RATE_WINDOW))
    recent.erase(recent.begin());
}

uint64_t recent_rate(const std::vector<RateSample>& recent, Clock::time_point now) {
  if (recent.empty()) return 0;
  const RateSample& last = recent.back();
  const Clock::duration gap = recent.size() > 1 ? last.at - recent[recent.size() - 2].at : Clock::duration::zero();
  const Clock::time_point upto = std::max(now, last.at);
  if (upto - last.at >= std::max(RATE_WINDOW, 2 * gap)) return 0;
  if (recent.size() == 1) return last.rate;
  // From the newest report at least a window before the last one, else the oldest kept.
  const RateSample* base = &recent.front();
  for (size_t i = recent.size() - 1; i-- > 0;) {
    if (last.at - recent[i].at >= RATE_WINDOW) {
      base = &recent[i];
      break;
    }
  }
  const uint64_t bytes = last.done > base->done ? last.done - base->done : 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(upto - base->at).count();
  const double per_second = static_cast<double>(bytes) * 1000.0 / static_cast<double>(std::max<int64_t>(ms, 1));
  return per_second >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(per_second);
}

void apply(AppState& s, Event e, Clock::time_point now, uint64_t job) { std::visit(Apply{s, now, job}, e.v); }

Bridge::Bridge(std::vector<Transfer> history_rows, std::filesystem::path history)
    : state_(std::make_shared<Locked<AppState>>()),
      queue_(std::make_shared<Locked<EventQueue>>()),
      next_id_(std::make_shared<std::atomic<uint64_t>>(1)),
      pending_(std::make_shared<Locked<Pending>>()),
      history_(std::make_shared<const std::filesystem::path>(std::move(history))),
      waker_(std::make_shared<std::atomic<void (*)()>>(nullptr)),
      tally_(std::make_shared<Locked<TransferTally>>()) {
  state_->lock()->transfers = std::move(history_rows);
}

Bridge::~Bridge() {
  queue_->lock()->receiver_alive = false;
  auto p = pending_->lock();
  p->clear();  // every waiting question ends as declined
}

EventSink Bridge::sink(uint64_t job) const {
  return EventSink([queue = queue_, history = history_, waker = waker_, tally = tally_, job](Event e) {
    const Reached reached = tally->lock()->note(e);
    if (auto line = history_line(e, unix_now(), reached)) append_history(*history, *line);
    {
      auto q = queue->lock();
      if (!q->receiver_alive) return;
      q->events.push_back({std::move(e), job});
    }
    wake(*waker);
  });
}

void Bridge::set_waker(void (*wake)()) { waker_->store(wake); }

ApprovalHandler Bridge::approval_handler() const {
  return ApprovalHandler([queue = queue_, pending = pending_, waker = waker_, next = next_id_](ApprovalPrompt p) {
    const uint64_t id = next->fetch_add(1);
    return ask(queue, pending, waker, id, std::move(p));
  });
}

void Bridge::answer_approval(uint64_t id, bool accept) {
  {
    auto p = pending_->lock();
    auto it = p->find(id);
    if (it != p->end()) {
      it->second.send(accept);
      p->erase(it);
    }
  }
  auto s = state_->lock();
  std::erase_if(s->approvals, [&](const Attempt& a) { return a.approval_id == id; });
}

void Bridge::drain(Clock::time_point now) {
  auto s = state_->lock();
  auto q = queue_->lock();
  while (!q->events.empty()) {
    QueuedEvent e = std::move(q->events.front());
    q->events.pop_front();
    apply(*s, std::move(e.event), now, e.job);
  }
  auto p = pending_->lock();
  std::erase_if(*p, [](const auto& kv) { return !kv.second.receiver_alive(); });
  std::erase_if(s->approvals, [&](const Attempt& a) { return !a.approval_id || !p->contains(*a.approval_id); });
}

}  // namespace vlx_desk
