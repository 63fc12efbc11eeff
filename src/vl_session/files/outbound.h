#pragma once
// Sending files inside a session: a queue of jobs with at most three
// "file-send" threads at a time, each streaming one file as kind-3 messages
// under a 2 MiB window of unacknowledged data and hashing it with BLAKE3.
// Together they queue no more than part of what the link takes in half a
// second (`stream::LinkPace`), in pieces of what it takes in a moment, so
// that input and answers queued after them never wait long.
// The owner (the session loop of its side) applies the peer's answers and
// the threads' results, one call at a time on its task.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "vl_core/error.h"
#include "vl_core/result.h"
#include "vl_core/threads.h"
#include "vl_session/stream/stream.h"
#include "vl_session/files/board.h"

namespace vl_session::files {

inline constexpr size_t MAX_ACTIVE_SENDS = 3;
inline constexpr uint64_t SEND_WINDOW = 2'097'152;
// The largest piece; a slow link is given smaller ones.
inline constexpr size_t SEND_PIECE = stream::MOST_PIECE;

struct SendJob {
  std::filesystem::path path;
  std::string name;  // announced relative name, "/" between folder levels
  uint64_t id = 0;
};

// Shared by the owner and one "file-send" thread.
struct SendCtl {
  std::atomic<uint64_t> acked{0};  // only ever raised, and never past `sent`
  // Bytes the thread has queued, raised before each piece is queued: the
  // peer cannot have received more, so no acknowledgement may claim more.
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> cancel{false};
  void raise_acked(uint64_t bytes) {
    vl_core::raise_to(acked, bytes);
    wake();
  }
  void stop() {
    cancel.store(true);
    wake();
  }
  // A sender with a full window waits here at most `period`, and wakes as
  // soon as an acknowledgement or a cancel arrives.
  void wait(std::chrono::milliseconds period, uint64_t seen_acked) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, period, [&] { return acked.load() != seen_acked || cancel.load(); });
  }

 private:
  void wake() {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
};

// The file's BLAKE3 hash as 64 lower-case hex characters, or why it failed.
using SendResult = vl_core::Result<std::string, vl_core::AnyError>;
// Where a "file-send" thread reports its end; must not wait.
using DoneSink = std::function<void(uint64_t id, SendResult result)>;

// The messages of one direction.
struct TransferWire {
  stream::DesktopMsg (*start)(uint64_t id, const std::string& name, uint64_t size);
  stream::DesktopMsg (*end)(uint64_t id, const std::string& hash);
  stream::DesktopMsg (*cancel)(uint64_t id);
};
extern const TransferWire HOST_SEND_WIRE;  // host to viewer: send_start, send_end, send_cancel
extern const TransferWire UPLOAD_WIRE;     // viewer to host: upload_start, upload_end, cancel_transfer

// Starts the "file-send" thread of one file (detached); the error is the
// system's when no thread could be made.
vl_core::Status<vl_core::AnyError> spawn_sender(std::filesystem::path path, uint64_t id, std::shared_ptr<SendCtl> ctl,
                                                vl_core::StopFlag stop, stream::MsgSender writer, DoneSink done);

using SpawnSender = vl_core::Status<vl_core::AnyError> (*)(std::filesystem::path, uint64_t, std::shared_ptr<SendCtl>,
                                                            vl_core::StopFlag, stream::MsgSender, DoneSink);

// The file's length (links followed), 0 when it cannot be read.
uint64_t size_or_zero(const std::filesystem::path& p);

template <Board B>
class Outbound {
 public:
  Outbound(std::shared_ptr<B> board, const TransferWire& wire, stream::MsgSender writer, vl_core::StopFlag stop,
           DoneSink done)
      : board_(std::move(board)), wire_(wire), writer_(std::move(writer)), stop_(std::move(stop)),
        done_(std::move(done)) {}

  // Where the "file-send" threads come from (tests make it fail).
  void set_spawner(SpawnSender spawn) { spawn_ = spawn; }
  size_t active_count() const { return active_.size(); }
  void enqueue(SendJob job) { queue_.push_back(std::move(job)); }

  // Starts queued jobs while fewer than three are active.
  void pump() {
    while (active_.size() < MAX_ACTIVE_SENDS && !queue_.empty()) {
      SendJob job = std::move(queue_.front());
      queue_.pop_front();
      const uint64_t size = size_or_zero(job.path);
      writer_.send(wire_.start(job.id, job.name, size));
      auto ctl = std::make_shared<SendCtl>();
      active_[job.id] = ctl;
      update_row(*board_, job.id, [&](FileTransfer& r) {
        r.size = size;
        r.state = RowState::active();
      });
      auto started = spawn_(job.path, job.id, ctl, stop_, writer_, done_);
      if (!started.ok()) {
        // Without a thread the slot would stay taken for the whole session:
        // withdraw the announced file and fail its row instead.
        active_.erase(job.id);
        writer_.send(wire_.cancel(job.id));
        set_row_state(*board_, job.id,
                      RowState::failed("could not start a file transfer thread: " + started.error().full_text()));
      }
    }
  }

  // A sender's result from the done queue.
  void finish(uint64_t id, SendResult result) {
    auto it = active_.find(id);
    if (it != active_.end()) {
      if (result.ok()) {
        writer_.send(wire_.end(id, result.value()));
      } else {
        active_.erase(it);
        writer_.send(wire_.cancel(id));
        set_row_state(*board_, id, RowState::failed(result.error().full_text()));
      }
    }
    pump();
  }

  void acknowledge(uint64_t id, uint64_t bytes) {
    auto it = active_.find(id);
    if (it == active_.end()) return;
    // A peer that acknowledges more than was sent would open the window to
    // the whole file, which then waits in the writer queue: the claim counts
    // only up to what was sent.
    bytes = std::min(bytes, it->second->sent.load());
    it->second->raise_acked(bytes);
    update_row(*board_, id, [&](FileTransfer& r) { r.done = std::max(r.done, std::min(r.size, bytes)); });
  }

  // The peer's final answer: true when the id was active (its thread is told to stop).
  bool release(uint64_t id) {
    auto it = active_.find(id);
    if (it == active_.end()) return false;
    it->second->stop();
    active_.erase(it);
    return true;
  }

  // The local user cancels: a queued job is forgotten, an active one
  // withdrawn. False when the id was neither queued nor active.
  bool cancel(uint64_t id) {
    bool found = false;
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->id == id) {
        it = queue_.erase(it);
        found = true;
      } else {
        ++it;
      }
    }
    if (auto it = active_.find(id); it != active_.end()) {
      it->second->stop();
      active_.erase(it);
      writer_.send(wire_.cancel(id));
      found = true;
    }
    if (found) set_row_state(*board_, id, RowState::cancelled());
    pump();
    return found;
  }

  // The session's end: running threads stop at their next look, nothing is sent.
  void stop_all() {
    for (auto& [id, ctl] : active_) ctl->stop();
    active_.clear();
    queue_.clear();
  }

 private:
  std::shared_ptr<B> board_;
  const TransferWire& wire_;
  stream::MsgSender writer_;
  vl_core::StopFlag stop_;
  DoneSink done_;
  SpawnSender spawn_ = spawn_sender;
  std::deque<SendJob> queue_;
  std::map<uint64_t, std::shared_ptr<SendCtl>> active_;
};

}  // namespace vl_session::files
