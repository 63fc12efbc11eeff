#pragma once
// File-transfer jobs: one file over one dedicated, authenticated connection.
// `run_sender` and `run_receiver` speak the job protocol against each other:
// Hello both ways, file offer, resume request and response, chunk frames,
// trailer with the root hash, file complete.
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vl_core/async/signal.h"
#include "vl_core/error.h"
#include "vl_core/result.h"
#include "vl_session/events.h"
#include "vl_transfer/file.h"
#include "vl_transfer/fingerprint.h"
#include "vl_transport/frame.h"
#include "vl_transport/tcp.h"

namespace vl_session::session {

using vl_core::AnyError;
template <typename T>
using JobResult = vl_core::Result<T, AnyError>;
using JobStatus = vl_core::Status<AnyError>;
using vl_transfer::Bytes32;

inline constexpr std::chrono::seconds NEGOTIATION_TIMEOUT{30};
// The limit on each awaited control message before the chunks.
using Negotiation = std::chrono::steady_clock::duration;
inline constexpr std::chrono::milliseconds PAUSE_POLL_INTERVAL{100};
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{250};
inline constexpr size_t MAX_REL_PATH_LEN = 1024;
inline constexpr size_t MAX_JOB_ID_LEN = 128;
inline constexpr uint64_t MAX_OFFER_SIZE = uint64_t{1} << 40;
inline constexpr uint32_t MIN_JOB_CHUNK_SIZE = 1 << 20;
inline constexpr uint32_t MAX_JOB_CHUNK_SIZE = 1 << 24;
inline constexpr uint32_t DEFAULT_CHUNK_SIZE = 4 << 20;
inline constexpr std::string_view DEFAULT_FILE_NAME = "file.bin";
inline constexpr std::string_view TIMED_OUT_TEXT = "peer timed out during session negotiation";

class CancelWatch;

// What this computer knows of the partner's copy when a send ends without
// the partner's answer.
enum class Delivered : uint8_t {
  Unknown,  // some of the file or its trailer had not left this computer; or nothing to tell
  // Every byte and the trailer had left this computer, not all of it
  // acknowledged: bytes on the line may still be lost, or reach the partner,
  // which may then verify and keep the file.
  AllLeft,
  // The relay in between acknowledged every byte and the trailer: it may
  // still pass them on, or lose them; the partner's own computer said nothing.
  AllRelayed,
  // The partner's own computer acknowledged every byte and the trailer: it
  // may have verified and kept the file.
  AllTaken,
};

// Pause and cancel flags of a running send; every copy shares the same two
// flags and the same connections to end on a cancel.
class TransferControl {
 public:
  void set_paused(bool v) const { paused_->store(v); }
  bool is_paused() const { return paused_->load(); }
  // Sets the flag and ends the connection of every job running under this
  // control at once: a job whose write waits for a partner that takes
  // nothing (a link gone quiet) would otherwise see the flag only once that
  // write returns. A job that has written its trailer and waits for the
  // partner's answer (`CancelWatch::only_while_owed`) is woken instead and
  // ends its connection only while some of what it wrote has not left this
  // computer: that part is dropped unsent, so the partner cannot have the
  // whole trailer and keeps a resumable partial file. Once everything has
  // gone out it reaches the partner whatever this side does, so the
  // connection is left to close in order and the job ends without the
  // answer (`spared`): the partner may verify and keep the file. Any thread.
  void cancel() const;
  bool is_cancelled() const { return cancelled_->load(); }
  // The cancel came when every byte of the file and its trailer had left
  // this computer for the partner of the job it ended: they may still reach
  // it, and it may verify and keep the file (`delivered` tells how much
  // more is known).
  bool spared() const { return spared_->load(); }
  // The job that failed under this control lost its connection after every
  // byte of the file and its trailer had left this computer, before the
  // answer: the partner may have verified and kept the file (`delivered`
  // tells how much more is known). A failure ends a run of jobs, so it is
  // the last job's. Set by that job.
  bool lost_after_all() const { return lost_after_all_->load(); }
  void set_lost_after_all() const { lost_after_all_->store(true); }
  // How far the file had come when the job ended spared (`spared`) or lost
  // after all of it had left (`lost_after_all`); `Unknown` otherwise. Set by
  // that job before it says so.
  Delivered delivered() const { return delivered_->load(); }
  void set_delivered(Delivered d) const { delivered_->store(d); }
  // Returns at once when neither flag is set; holds while paused, polling every
  // 100 ms; fails with "transfer cancelled" once cancelled.
  asio::awaitable<JobStatus> wait_ready() const;
  // Ends once the control is cancelled, woken by the cancel itself rather
  // than by a clock, so that racing it against a short step costs no timer.
  asio::awaitable<void> until_cancelled() const;
  // A job under this control is writing a chunk frame: a pause asked for
  // now holds it only once that frame has gone whole. Any thread.
  bool chunk_under_way() const { return writing_->load() > 0; }

  // Marks a chunk frame's write for `chunk_under_way` while it lives.
  class Writing {
   public:
    explicit Writing(const TransferControl& c) : n_(c.writing_) { n_->fetch_add(1); }
    ~Writing() { n_->fetch_sub(1); }
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;

   private:
    std::shared_ptr<std::atomic<uint32_t>> n_;
  };

 private:
  friend class CancelWatch;
  struct Writers {
    std::mutex m;
    std::vector<CancelWatch*> live;
    std::vector<std::shared_ptr<vl_core::async::Signal>> waiting;  // until_cancelled's
  };
  std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<uint32_t>> writing_ = std::make_shared<std::atomic<uint32_t>>(0);
  std::shared_ptr<std::atomic<bool>> spared_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> lost_after_all_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<Delivered>> delivered_ = std::make_shared<std::atomic<Delivered>>(Delivered::Unknown);
  std::shared_ptr<Writers> writers_ = std::make_shared<Writers>();
};

// While it lives, a cancel of `control` aborts `writer` (at once if the
// control is cancelled already). Made by the job that owns the writer, and
// dropped before the writer goes.
class CancelWatch {
 public:
  CancelWatch(const TransferControl& control, vl_transport::ByteWriter& writer);
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

  // From now on a cancel does not end the writer itself: it only wakes the
  // job (`TransferControl::until_cancelled`), which calls `judge_cancel`.
  void only_while_owed();
  // The job's word on a cancel after `only_while_owed`: ends the writer
  // while something written has not left this computer yet
  // (`ByteWriter::unsent`), which the end drops unsent, so that the peer
  // cannot have all of it, and returns true; otherwise spares it (all of it
  // reaches the peer anyway, and the control says so) and returns false.
  bool judge_cancel();
  // Whether a cancel ended the writer: at once before `only_while_owed`
  // (also one that came before the watch began), or by `judge_cancel`.
  bool cut() const;
  // Whether `judge_cancel` spared the writer.
  bool spared() const;

 private:
  friend class TransferControl;
  // Called by the cancel, under the control's lock.
  void on_cancel();

  TransferControl control_;
  vl_transport::ByteWriter* writer_;
  bool owed_only_ = false;  // these three under the control's lock
  bool cut_ = false;
  bool spared_ = false;
};

struct SendOpts {
  std::string job_id = "job-local";
  // Offered destination name; none: the source's file name, else "file.bin".
  std::optional<std::string> rel_path;
  // Stop right after the n-th sent chunk, as if the link had failed.
  std::optional<uint32_t> fail_after;
  uint64_t file_id = 1;
  uint64_t link_rate_hint = 0;
  std::optional<TransferControl> control;
  uint32_t chunk_size = DEFAULT_CHUNK_SIZE;
};

struct SendOutcome {
  struct Completed {
    uint64_t bytes_sent = 0;
    Bytes32 root{};
  };
  // Stopped short: by `fail_after` (no cause), or by the end of the
  // connection found while the job was paused (its cause). The partner keeps
  // what it has for a resume.
  struct Interrupted {
    uint32_t chunks_sent = 0;
    std::string cause{};
  };
  std::variant<Completed, Interrupted> v;

  template <typename T>
  const T* get_if() const { return std::get_if<T>(&v); }
};

struct RecvOutcome {
  struct Verified {
    std::filesystem::path path;
    Bytes32 root{};
  };
  struct Interrupted {
    uint64_t bytes_done = 0;
  };
  std::variant<Verified, Interrupted> v;

  template <typename T>
  const T* get_if() const { return std::get_if<T>(&v); }
};

using vl_transport::frame::Frame;

// One frame within NEGOTIATION_TIMEOUT: a frame of either kind, none when the
// peer closed the stream first, the ProtoError's text, or the time-out text.
asio::awaitable<JobResult<std::optional<Frame>>> read_control_frame(vl_transport::ByteReader& r);
// The same with a limit of the caller's.
asio::awaitable<JobResult<std::optional<Frame>>> read_frame_within(vl_transport::ByteReader& r,
                                                                   std::chrono::steady_clock::duration limit);

// A peer's destination path as a relative path that cannot leave the receive
// folder: Windows component rules, both separators, no reserved device names.
JobResult<std::filesystem::path> safe_relative_path(std::string_view text);

std::string hex(std::span<const uint8_t> bytes);
// Exactly 64 hex digits of either case.
JobResult<Bytes32> unhex32(std::string_view text);

// bytes / seconds, the divisor at least 1 ms, truncated and saturated to u64.
uint64_t rate_per_second(uint64_t bytes, std::chrono::steady_clock::duration elapsed);

// Sends one file. The outcome events are the caller's to emit; this job emits
// started and progress only. `opts` and `sink` must outlive the job. While
// paused it watches its connection: one that ends (reset, closed, or given up
// by the keep-alive, `vl_transport::tcp::Liveness`) ends the job as
// interrupted with the end's cause, rather than holding it until a resume
// that could only fail.
asio::awaitable<JobResult<SendOutcome>> run_sender(vl_transport::Conn conn, std::filesystem::path source,
                                                   const SendOpts& opts, const EventSink& sink);

// A source file its caller opened for reading itself, and the file's own
// path: its name is the offered name by default, decides compression, and
// every error of the job names it.
struct OpenSource {
  vl_transfer::File file;
  std::filesystem::path path;
};
// The same job for a file that is already open.
asio::awaitable<JobResult<SendOutcome>> run_sender(vl_transport::Conn conn, OpenSource source, const SendOpts& opts,
                                                   const EventSink& sink);

// Receives one file into `folder`, and once the transfer has started emits
// exactly one outcome event. `sink` must outlive the job. With `named` (the
// file a request named for this connection), an offer of another path or
// size is refused before anything is created, and the sender is told why.
// Chunks and the trailer are awaited for as long as the connection lives: a
// pause holds the job, and a partner that is gone is found by the
// connection's own keep-alive (`vl_transport::tcp::Liveness`), which ends the
// job as interrupted, its partial file kept. Each control message before
// the chunks is awaited for `negotiation` at most (shortened by tests).
asio::awaitable<JobResult<RecvOutcome>> run_receiver(vl_transport::Conn conn, std::filesystem::path folder,
                                                     const EventSink& sink,
                                                     std::optional<TransferSummary> named = std::nullopt,
                                                     Negotiation negotiation = NEGOTIATION_TIMEOUT);

}  // namespace vl_session::session
