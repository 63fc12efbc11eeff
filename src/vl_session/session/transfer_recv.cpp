// The receiving side of a transfer job.
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <system_error>

#include "vl_core/async/oneshot.h"
#include "vl_core/async/runtime.h"
#include "vl_core/async/use.h"
#include "vl_core/debug.h"

#include "vl_session/session/transfer_frames.h"
#include "vl_transfer/codec.h"
#include "vl_transfer/file.h"
#include "vl_transfer/recv.h"
#include "vl_transport/pace.h"

namespace vl_session::session {
namespace {

using namespace detail;
using vl_transfer::PartialFile;
namespace frame = vl_transport::frame;

// Decodes and stores chunks on threads of their own while the job reads the
// next frame, up to WINDOW chunks at once; the partial file's commits (a
// flush of the data, then the sidecar) run on one more thread, so that
// writing goes on while the disk flushes. The buffer of a stored chunk comes
// back for a later frame to be read into.
class ChunkWriter {
 public:
  static constexpr size_t WINDOW = 2;

  // A file of one chunk is stored and committed inline: threads of its own
  // would cost more than the chunk (a new thread may wait for a core).
  ChunkWriter(asio::any_io_executor ex, PartialFile& part, uint32_t chunks) : ex_(std::move(ex)), part_(part) {
    if (chunks <= 1) return;
    threads_.emplace(WINDOW);
    committer_.emplace(1);
  }
  ~ChunkWriter() {
    if (threads_) threads_->join();
    if (committer_) committer_->join();
  }

  // Waits for a commit under way; the first commit failure so far.
  asio::awaitable<vl_transfer::Status> settle_commits() {
    if (committer_) {
      auto [tx, rx] = vl_core::async::oneshot<bool>(ex_);
      asio::post(*committer_, [tx = std::move(tx)]() mutable { tx.send(true); });
      (void)co_await rx.receive();
    }
    if (auto e = commit_error()) co_return vl_core::fail(std::move(*e));
    co_return vl_core::ok_unit;
  }

  bool full() const { return pending_.size() >= (threads_ ? WINDOW : 1); }
  bool idle() const { return pending_.empty(); }
  // Waits for the oldest chunk under way: its index once stored.
  asio::awaitable<vl_transfer::Result<uint32_t>> settle_oldest() {
    const uint32_t index = pending_.front().first;
    auto rx = std::move(pending_.front().second);
    pending_.pop_front();
    auto got = co_await rx.receive();
    if (!got) co_return vl_core::fail(vl_transfer::Error::protocol("chunk writer stopped"));
    if (got->buffer.capacity() > 0) spare_.push_back(std::move(got->buffer));
    if (!got->status) co_return vl_core::fail(got->status.error());
    co_return index;
  }
  // A buffer for the next frame's payload (empty when none is free).
  std::vector<uint8_t> take_spare() { return take(spare_); }
  // Starts storing one chunk; settle the oldest first while full().
  void start(uint32_t index, vl_transfer::Codec codec, std::vector<uint8_t> payload, uint32_t raw_len,
             const vl_transfer::Digest16& digest) {
    auto [tx, rx] = vl_core::async::oneshot<Stored>(ex_);
    pending_.emplace_back(index, std::move(rx));
    auto store = [this, index, codec, payload = std::move(payload), raw_len, digest, tx = std::move(tx)]() mutable {
      if (auto e = commit_error()) return (void)tx.send(Stored{vl_core::fail(std::move(*e)), std::move(payload)});
      // A raw payload is stored as it came; a block is decoded into a buffer
      // kept from chunk to chunk.
      const bool inline_commit = !committer_;
      vl_transfer::Status st = vl_core::ok_unit;
      if (codec != vl_transfer::Codec::Raw || payload.size() != raw_len) {
        std::vector<uint8_t> decoded = take_decoded();
        st = vl_transfer::decode_chunk_into(codec, payload, raw_len, decoded);
        if (st) st = part_.write_chunk(index, decoded, digest, inline_commit);
        give_decoded(std::move(decoded));
      } else {
        st = part_.write_chunk(index, payload, digest, inline_commit);
      }
      if (st) commit_when_due();
      tx.send(Stored{std::move(st), std::move(payload)});
    };
    if (threads_)
      asio::post(*threads_, std::move(store));
    else
      store();
  }

 private:
  struct Stored {
    vl_transfer::Status status;
    std::vector<uint8_t> buffer;
  };

  static std::vector<uint8_t> take(std::vector<std::vector<uint8_t>>& from) {
    if (from.empty()) return {};
    auto b = std::move(from.back());
    from.pop_back();
    return b;
  }
  std::vector<uint8_t> take_decoded() {
    std::lock_guard lock(mu_);
    return take(decoded_);
  }
  void give_decoded(std::vector<uint8_t> b) {
    std::lock_guard lock(mu_);
    decoded_.push_back(std::move(b));
  }

  // On a writer thread: one commit at a time, started once one is due.
  void commit_when_due() {
    if (!committer_ || !part_.commit_due() || committing_.exchange(true)) return;
    asio::post(*committer_, [this] {
      if (auto st = part_.commit(); !st) {
        std::lock_guard lock(mu_);
        if (!commit_error_) commit_error_ = st.error();
      }
      committing_ = false;
    });
  }
  std::optional<vl_transfer::Error> commit_error() {
    std::lock_guard lock(mu_);
    return commit_error_;
  }

  asio::any_io_executor ex_;
  PartialFile& part_;
  std::optional<asio::thread_pool> threads_, committer_;
  std::atomic<bool> committing_{false};
  std::mutex mu_;
  std::optional<vl_transfer::Error> commit_error_;       // guarded by mu_
  std::vector<std::vector<uint8_t>> decoded_;            // guarded by mu_
  std::deque<std::pair<uint32_t, vl_core::async::OneShotReceiver<Stored>>> pending_;  // the job's task only
  std::vector<std::vector<uint8_t>> spare_;              // the job's task only
};

// The folder of a received file: the receive folder (created, and followed
// where the user made it a link), then each folder of the offered path,
// created when absent and never through a link, so that nothing the peer
// names can lead outside.
JobResult<vl_transfer::Dir> open_destination_folder(const std::filesystem::path& folder,
                                                     const std::filesystem::path& rel) {
  auto dir = vl_transfer::Dir::open_or_create(folder);
  if (!dir) return vl_core::fail(AnyError(dir.error().text()));
  std::filesystem::path walked;
  for (const auto& part : rel.parent_path()) {
    walked /= part;
    auto next = dir->child(part.native());
    if (!next) {
      if (vl_transfer::is_link_error(next.error()))
        return vl_core::fail(AnyError("destination path goes through a link: " + vl_transfer::path_text(walked)));
      return vl_core::fail(AnyError(next.error().text()));
    }
    dir = std::move(next);
  }
  return std::move(dir).value();
}

// Reads back the stored start of the file on a thread of its own while the
// chunks still arrive, so that the whole-file check at the trailer reads
// only what is left. Only chunks already stored are read. The partial file
// may change hands (to a blocking-work thread, or to its end) only once the
// reads are settled: `drain` or `stop`.
class VerifyAhead {
 public:
  VerifyAhead(asio::any_io_executor ex, PartialFile& part, uint32_t chunks)
      : ex_(std::move(ex)), part_(part), stored_(chunks) {
    if (chunks <= 1) return;
    thread_.emplace(1);
    const auto& present = part.state().bitmap;
    for (uint32_t i = 0; i < chunks; ++i) stored_[i] = present.is_set(i);
    advance();
  }
  // The job's failure paths end here: reads not yet begun are dropped, and
  // the one under way ends at its next chunk.
  ~VerifyAhead() {
    if (!thread_) return;
    stopping_ = true;
    thread_->stop();
    thread_->join();
  }

  void stored(uint32_t index) {
    if (!thread_ || index >= stored_.size()) return;
    stored_[index] = true;
    advance();
  }
  // Waits for the reads under way; the first failure among them.
  asio::awaitable<vl_transfer::Status> drain() {
    if (last_) {
      auto rx = std::move(*last_);
      last_.reset();
      (void)co_await rx.receive();
    }
    co_return std::move(failed_);
  }
  // The same for a job that will not check the file: what is left unread is
  // dropped at the next chunk.
  asio::awaitable<void> stop() {
    stopping_ = true;
    (void)co_await drain();
  }

 private:
  void advance() {
    const uint32_t before = prefix_;
    while (prefix_ < stored_.size() && stored_[prefix_]) ++prefix_;
    if (prefix_ == before) return;
    const auto& s = part_.state();
    const uint64_t end = prefix_ == stored_.size() ? s.size : uint64_t{prefix_} * s.chunk_size;
    const uint64_t step = s.chunk_size;
    uint64_t from = uint64_t{before} * s.chunk_size;
    auto [tx, rx] = vl_core::async::oneshot<bool>(ex_);
    last_.emplace(std::move(rx));
    asio::post(*thread_, [this, from, end, step, tx = std::move(tx)]() mutable {
      // One chunk at a time, so that a stop is heard within a chunk's read.
      while (failed_ && from < end && !stopping_) {
        from = std::min(end, from + step);
        if (auto st = part_.hash_ahead(from); !st) failed_ = std::move(st);
      }
      tx.send(true);
    });
  }

  asio::any_io_executor ex_;
  PartialFile& part_;
  std::vector<bool> stored_;  // touched by the job's task only
  uint32_t prefix_ = 0;
  std::atomic<bool> stopping_{false};
  std::optional<asio::thread_pool> thread_;
  std::optional<vl_core::async::OneShotReceiver<bool>> last_;
  vl_transfer::Status failed_ = vl_core::ok_unit;  // touched by the verifying thread until drained
};

constexpr std::chrono::seconds BUSY_WAIT{3};
constexpr std::chrono::milliseconds BUSY_POLL{20};

bool valid_chunk_size(uint32_t n) {
  return n >= MIN_JOB_CHUNK_SIZE && n <= MAX_JOB_CHUNK_SIZE && (n & (n - 1)) == 0;
}

// The sender's Hello, checked and answered; its job id.
asio::awaitable<JobResult<std::string>> answer_hello(vl_transport::ByteReader& reader,
                                                     vl_transport::ByteWriter& writer, Negotiation limit) {
  VL_CO_TRY(auto hello_frame, co_await read_frame_within(reader, limit));
  const auto* hello = control_as<Control::Hello>(hello_frame);
  if (!hello) co_return vl_core::fail(unexpected("Hello", hello_frame));
  if (hello->version != vl_proto::control::PROTOCOL_VERSION) co_return vl_core::fail(version_error(hello->version));
  if (hello->job_id.empty() || hello->job_id.size() > MAX_JOB_ID_LEN)
    co_return vl_core::fail(AnyError("invalid job identifier"));
  std::string job_id = hello->job_id;
  const Control hello_reply =
      Control::Hello{vl_proto::control::PROTOCOL_VERSION, job_id, std::string(vl_proto::control::AGENT_STRING)};
  VL_CO_TRY_STATUS(co_await send_control(writer, hello_reply));
  co_return job_id;
}

// An offer that passed its checks.
struct Offer {
  Control::FileOffer msg;
  Bytes32 fingerprint{};
  std::filesystem::path rel;  // the destination, relative to the receive folder
  std::string name;           // its last component
};

asio::awaitable<JobResult<Offer>> read_offer(vl_transport::ByteReader& reader, Negotiation limit) {
  VL_CO_TRY(auto offer_frame, co_await read_frame_within(reader, limit));
  const auto* offer_ptr = control_as<Control::FileOffer>(offer_frame);
  if (!offer_ptr) co_return vl_core::fail(unexpected("FileOffer", offer_frame));
  Offer o;
  o.msg = *offer_ptr;
  VL_CO_TRY(o.fingerprint, unhex32(o.msg.fingerprint));
  if (o.msg.size > MAX_OFFER_SIZE)
    co_return vl_core::fail(AnyError("offered file is larger than the 1 TiB safety limit"));
  if (!valid_chunk_size(o.msg.chunk_size))
    co_return vl_core::fail(AnyError("invalid chunk size " + std::to_string(o.msg.chunk_size)));
  VL_CO_TRY(o.rel, safe_relative_path(o.msg.rel_path));
  o.name = o.rel.filename().native();
  if (o.name.size() > vl_transfer::MAX_DEST_NAME_LEN)
    co_return vl_core::fail(AnyError("destination file name is too long: " + std::to_string(o.name.size()) +
                                     " bytes, at most " + std::to_string(vl_transfer::MAX_DEST_NAME_LEN)));
  co_return o;
}

// An offer other than the file the request named is turned down before
// anything is created: the person accepted that file, not whatever the
// sender offers. The sender is told why.
asio::awaitable<JobStatus> refuse_unnamed(vl_transport::ByteWriter& writer, const Offer& offer,
                                          const TransferSummary& named) {
  auto want = safe_relative_path(named.path);
  if (want && *want == offer.rel && named.size == offer.msg.size) co_return vl_core::ok_unit;
  const auto file = [](std::string_view path, uint64_t size) {
    return vl_core::debug_quote(path) + " (" + std::to_string(size) + " bytes)";
  };
  const std::string text = "the offered file " + file(offer.msg.rel_path, offer.msg.size) +
                           (named.path.empty() ? std::string(" was not named in the request")
                                               : " is not the file the request named, " + file(named.path, named.size));
  const Control refused = Control::Failed{offer.msg.file_id, "not_named", text, false};
  (void)co_await send_control(writer, refused);
  co_return vl_core::fail(AnyError(text));
}

// Opening the partial file saves its first record (a write, a flush and a
// flush of the folder), which waits on the disk: where it may, it runs on a
// blocking-work thread. Made outside the coroutine: g++ 12 mangles a lambda's captures
// made inside one.
auto opening(vl_transfer::Dir dir, const Offer& offer, const std::string& job_id) {
  return [dir = std::move(dir), name = offer.name, job_id, file_id = offer.msg.file_id, size = offer.msg.size,
          chunk_size = offer.msg.chunk_size, fingerprint = offer.fingerprint]() mutable {
    // A fresh file of one chunk stays unnamed until it is verified.
    return PartialFile::open_in(std::move(dir), name, job_id, file_id, size, chunk_size,
                                vl_transfer::Fingerprint{fingerprint}, PartialFile::OneChunk::Unnamed);
  };
}

// Whether opening may save a record: a file of several chunks always does;
// a fresh file of one chunk is kept unnamed and saves nothing, and the hop to
// another thread would cost it more than its open.
bool open_may_flush(const vl_transfer::Dir& dir, const Offer& offer) {
  if (vl_transfer::chunk_count(offer.msg.size, offer.msg.chunk_size) > 1) return true;
  const std::string part = offer.name + ".vlpart";
  return dir.stat(part).ok() || dir.stat(part + ".vlstate").ok();
}

// The partial file of the offer. A retry may come while the attempt before
// it still winds down (its link gone, its partial file not yet let go): the
// name is waited for a little before the job is refused.
asio::awaitable<JobResult<PartialFile>> open_partial(const std::filesystem::path& folder, const Offer& offer,
                                                     const std::string& job_id) {
  const auto busy_until = std::chrono::steady_clock::now() + BUSY_WAIT;
  const auto ex = co_await asio::this_coro::executor;
  vl_transfer::Result<PartialFile> opened = vl_core::fail(vl_transfer::Error::cancelled());
  for (;;) {
    VL_CO_TRY(auto dir, open_destination_folder(folder, offer.rel));
    const bool may_flush = open_may_flush(dir, offer);
    auto work = opening(std::move(dir), offer, job_id);
    if (may_flush) {
      auto done = co_await vl_core::async::run_blocking(ex, std::move(work));
      if (!done) co_return vl_core::fail(AnyError("the receiver was stopped"));
      opened = std::move(*done);
    } else {
      opened = work();
    }
    if (opened || !vl_transfer::is_busy(opened.error()) || std::chrono::steady_clock::now() >= busy_until) break;
    asio::steady_timer pause(co_await asio::this_coro::executor, BUSY_POLL);
    co_await pause.async_wait(vl_core::async::use_tuple);
  }
  if (!opened) co_return vl_core::fail(transfer_error(opened.error()));
  co_return std::move(opened).value();
}

// The resume request from the partial file's bitmap, and the sender's
// decision, of which only the two refused kinds matter.
asio::awaitable<JobStatus> agree_on_chunks(vl_transport::ByteReader& reader, vl_transport::ByteWriter& writer,
                                           const PartialFile& part, uint64_t file_id, Negotiation limit) {
  const auto& bitmap = part.state().bitmap;
  Control::ResumeRequest request;
  request.file_id = file_id;
  request.resume_token = hex(part.state().resume_token.bytes);
  request.first_missing = bitmap.first_missing();
  request.bitmap_digest = hex(bitmap.digest());
  if (!bitmap.is_prefix()) request.bitmap = part.missing();
  const Control request_msg = std::move(request);
  VL_CO_TRY_STATUS(co_await send_control(writer, request_msg));

  // The request lists every missing chunk, which on a slow line may take a
  // while to reach the sender: its time to answer starts once it has it.
  VL_CO_TRY(auto response_frame, co_await read_answer_within(reader, writer, limit));
  const auto* response = control_as<Control::ResumeResponse>(response_frame);
  if (!response) co_return vl_core::fail(unexpected("ResumeResponse", response_frame));
  using Decision = vl_proto::control::ResumeDecision;
  if (response->decision.is<Decision::SendFullBitmap>())
    co_return vl_core::fail(AnyError("sender requested a full bitmap; unsupported in v0"));
  if (response->decision.is<Decision::SourceChanged>())
    co_return vl_core::fail(AnyError("source file changed since the transfer started; restart required"));
  co_return vl_core::ok_unit;
}

// The state of the chunk loop: the partial file, its writers and the
// progress reported so far.
struct Receiving {
  Receiving(const asio::any_io_executor& ex, PartialFile& p, const Offer& o, std::string name)
      : part(p),
        offer(o),
        event_name(std::move(name)),
        count(vl_transfer::chunk_count(o.msg.size, o.msg.chunk_size)),
        bytes_at_start(p.bytes_done()),
        verify(ex, p, count),
        store(ex, p, count) {}
  PartialFile& part;
  const Offer& offer;
  const std::string event_name;
  const uint32_t count;
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_progress = start;
  const uint64_t bytes_at_start;
  uint64_t last_done = 0;  // the bytes the last progress report gave
  VerifyAhead verify;
  ChunkWriter store;
};

// Reports the bytes present and `under_way`, those of a chunk still
// arriving, at most once per PROGRESS_INTERVAL. Chunks that arrived whole
// but are still being stored are not present yet: the count never goes back
// below what an earlier report gave.
void report(Receiving& r, const EventSink& sink, uint64_t under_way) {
  const auto now = std::chrono::steady_clock::now();
  if (now - r.last_progress < PROGRESS_INTERVAL) return;
  const uint64_t size = r.offer.msg.size;
  const uint64_t done = std::min(size, std::max(r.last_done, r.part.bytes_done() + under_way));
  const uint64_t added = done > r.bytes_at_start ? done - r.bytes_at_start : 0;
  sink(Event::TransferProgress{r.event_name, done, size, rate_per_second(added, now - r.start), now});
  r.last_done = done;
  r.last_progress = std::chrono::steady_clock::now();
}

// The connection's reader, reporting progress as a chunk frame's bytes come
// in: on a slow line one chunk takes a minute and more, and the row should
// move with what arrived rather than wait for whole chunks. A resume still
// counts on whole chunks only, as the partial file records them.
class ArrivalReader final : public vl_transport::ByteReader {
 public:
  ArrivalReader(vl_transport::ByteReader& inner, Receiving& r, const EventSink& sink)
      : inner_(inner), r_(r), sink_(sink) {}
  asio::awaitable<std::pair<std::error_code, size_t>> read_some(std::span<uint8_t> buf) override {
    auto got = co_await inner_.read_some(buf);
    if (got.second == 0) co_return got;
    if (in_frame_ == 0) chunk_ = buf[0] == vl_proto::chunk_header::TAG_CHUNK;
    in_frame_ += got.second;
    constexpr uint64_t FRAME_HEAD = 1 + vl_proto::chunk_header::CHUNK_HEADER_LEN;
    if (chunk_ && in_frame_ > FRAME_HEAD)
      report(r_, sink_, std::min<uint64_t>(in_frame_ - FRAME_HEAD, r_.offer.msg.chunk_size));
    co_return got;
  }
  std::error_code end_cause() const override { return inner_.end_cause(); }
  // The next read begins a frame.
  void next_frame() { in_frame_ = 0; }

 private:
  vl_transport::ByteReader& inner_;
  Receiving& r_;
  const EventSink& sink_;
  uint64_t in_frame_ = 0;
  bool chunk_ = false;
};

// Waits for every chunk under way (telling the verifier of each) and for the
// commit under way.
asio::awaitable<vl_transfer::Status> settle(Receiving& r, bool tell_verifier) {
  while (!r.store.idle()) {
    auto stored = co_await r.store.settle_oldest();
    if (!stored) co_return vl_core::fail(stored.error());
    if (tell_verifier) r.verify.stored(*stored);
  }
  co_return co_await r.store.settle_commits();
}

// The jobs that take the partial file to a blocking-work thread, made
// outside the coroutines: g++ 12 mangles a lambda that moves from a
// coroutine's state into its capture.
auto last_commit(PartialFile& part) {
  return [part = std::move(part)]() mutable {
    PartialFile mine = std::move(part);
    auto st = mine.commit();
    return std::pair{std::move(st), mine.bytes_done()};
  };
}
auto finishing(PartialFile& part, const Bytes32& root) {
  return [part = std::move(part), root]() mutable { return std::move(part).finish(root); };
}

// What the job is told when the run time ended while its partial file was
// flushed elsewhere.
JobResult<RecvOutcome> flush_unanswered() { return vl_core::fail(AnyError("the receiver was stopped")); }

// A lost link and a clean end alike leave a resumable partial file. Its last
// commit waits on the disk, so it runs on a blocking-work thread; the writers
// and the verifier are idle, and the partial file goes there with it.
asio::awaitable<JobResult<RecvOutcome>> interrupted(Receiving& r) {
  auto settled = co_await settle(r, false);
  co_await r.verify.stop();
  if (!settled) co_return vl_core::fail(transfer_error(settled.error()));
  const auto ex = co_await asio::this_coro::executor;
  auto committed = co_await vl_core::async::run_blocking(ex, last_commit(r.part));
  if (!committed) co_return flush_unanswered();
  if (!committed->first) co_return vl_core::fail(transfer_error(committed->first.error()));
  co_return RecvOutcome{RecvOutcome::Interrupted{committed->second}};
}

// One chunk frame checked against the offer and handed to the writers.
asio::awaitable<JobStatus> take_chunk(Receiving& r, Frame::Chunk& chunk, const EventSink& sink) {
  const auto& h = chunk.header;
  const auto& offer = r.offer.msg;
  if (h.file_id != offer.file_id)
    co_return vl_core::fail(AnyError("chunk belongs to unexpected file " + std::to_string(h.file_id)));
  if (h.chunk_idx >= r.count)
    co_return vl_core::fail(AnyError("chunk index " + std::to_string(h.chunk_idx) + " is outside the file"));
  if (h.raw_len != vl_transfer::chunk_range(h.chunk_idx, offer.size, offer.chunk_size).length)
    co_return vl_core::fail(AnyError("chunk " + std::to_string(h.chunk_idx) + " declares an invalid raw length"));
  auto codec = vl_transfer::codec_from_u8(h.codec);
  if (!codec) co_return vl_core::fail(transfer_error(codec.error()));
  while (r.store.full()) {
    auto stored = co_await r.store.settle_oldest();
    if (!stored) co_return vl_core::fail(transfer_error(stored.error()));
    r.verify.stored(*stored);
  }
  report(r, sink, 0);
  r.store.start(h.chunk_idx, *codec, std::move(chunk.payload), h.raw_len, h.digest);
  co_return vl_core::ok_unit;
}

// The trailer: every chunk stored and committed, the whole file checked and
// placed, then the sender told.
asio::awaitable<JobResult<RecvOutcome>> finish(Receiving& r, const Control::Trailer& trailer,
                                               vl_transport::ByteWriter& writer) {
  if (trailer.file_id != r.offer.msg.file_id)
    co_return vl_core::fail(AnyError("trailer belongs to unexpected file " + std::to_string(trailer.file_id)));
  VL_CO_TRY(const Bytes32 root, unhex32(trailer.root_hash));
  auto settled = co_await settle(r, true);
  if (!settled) co_return vl_core::fail(transfer_error(settled.error()));
  auto read_back = co_await r.verify.drain();
  if (!read_back) co_return vl_core::fail(transfer_error(read_back.error()));
  // The writers are idle now: the partial file is theirs no longer. Its
  // flush, the read-back of what is left and its placing wait on the disk,
  // so they run on a blocking-work thread while this worker's other
  // connections go on; the partial file goes there with them.
  const auto ex = co_await asio::this_coro::executor;
  auto finished = co_await vl_core::async::run_blocking(ex, finishing(r.part, root));
  if (!finished) co_return flush_unanswered();
  auto& placed = *finished;
  if (!placed) co_return vl_core::fail(transfer_error(placed.error()));
  const Control complete = Control::FileComplete{r.offer.msg.file_id, trailer.root_hash};
  VL_CO_TRY_STATUS(co_await send_control(writer, complete));
  co_return RecvOutcome{RecvOutcome::Verified{std::move(placed).value(), root}};
}

// The job up to its outcome. `started` receives the event name once the
// sender's resume decision was accepted.
asio::awaitable<JobResult<RecvOutcome>> receive(vl_transport::Conn& conn, const std::filesystem::path& folder,
                                                const EventSink& sink, std::optional<std::string>& started,
                                                const std::optional<TransferSummary>& named, Negotiation limit) {
  auto& reader = *conn.reader;
  auto& writer = *conn.writer;
  VL_CO_TRY(const std::string job_id, co_await answer_hello(reader, writer, limit));
  VL_CO_TRY(const Offer offer, co_await read_offer(reader, limit));
  if (named) VL_CO_TRY_STATUS(co_await refuse_unnamed(writer, offer, *named));
  const std::string event_name = vl_transfer::path_text(offer.rel);
  VL_CO_TRY(PartialFile part, co_await open_partial(folder, offer, job_id));
  VL_CO_TRY_STATUS(co_await agree_on_chunks(reader, writer, part, offer.msg.file_id, limit));

  sink(Event::TransferStarted{event_name, offer.msg.size, true, {}, hex(offer.fingerprint)});
  started = event_name;
  Receiving r(co_await asio::this_coro::executor, part, offer, event_name);
  ArrivalReader arriving(reader, r, sink);
  for (;;) {
    arriving.next_frame();
    auto next = co_await frame::read_frame(arriving, r.store.take_spare());
    if (!next || !*next) co_return co_await interrupted(r);
    Frame& f = **next;
    if (auto* chunk = f.get_if<Frame::Chunk>()) {
      VL_CO_TRY_STATUS(co_await take_chunk(r, *chunk, sink));
      continue;
    }
    const auto* trailer = f.get_if<Frame::Control>()->get_if<Control::Trailer>();
    if (!trailer) co_return vl_core::fail(AnyError("unexpected frame: " + f.debug()));
    co_return co_await finish(r, *trailer, writer);
  }
}

}  // namespace

asio::awaitable<JobResult<RecvOutcome>> run_receiver(vl_transport::Conn conn, std::filesystem::path folder,
                                                     const EventSink& sink, std::optional<TransferSummary> named,
                                                     Negotiation negotiation) {
  std::optional<std::string> started;
  // The same bound on what waits unsent in the socket as the sending job's,
  // for what this side writes.
  const vl_transport::UnsentBound bound(co_await asio::this_coro::executor, *conn.writer);
  auto result = co_await receive(conn, folder, sink, started, named, negotiation);
  if (!started) co_return result;
  if (!result) {
    sink(Event::TransferFailed{*started, result.error().full_text(), true});
  } else if (const auto* done = result->get_if<RecvOutcome::Verified>()) {
    auto meta = vl_transfer::metadata_of(done->path);
    sink(Event::TransferVerified{*started, hex(done->root), done->path, meta ? meta->size : 0});
  } else if (const auto* cut = result->get_if<RecvOutcome::Interrupted>()) {
    sink(Event::TransferInterrupted{*started, cut->bytes_done, true});
  }
  co_return result;
}

}  // namespace vl_session::session
