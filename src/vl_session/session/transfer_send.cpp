// The sending side of a transfer job.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "vl_core/async/oneshot.h"
#include "vl_core/async/use.h"
#include "vl_session/session/transfer_frames.h"
#include "vl_transfer/send.h"
#include "vl_transport/pace.h"

namespace vl_session::session {
namespace {

using namespace detail;
using vl_transfer::FileSender;
using vl_transfer::SourceChunk;
namespace frame = vl_transport::frame;

// Chunks to send: all (none), or an ascending list.
struct SendList {
  std::optional<std::vector<uint32_t>> list;
  bool holds(uint32_t i) const { return !list || std::binary_search(list->begin(), list->end(), i); }
};

// One chunk read, hashed and, when it is to be sent, encoded.
struct Prepared {
  std::optional<SourceChunk> chunk;
  uint32_t raw_len = 0;
  std::optional<vl_transfer::Encoded> encoded;
};
using Fetched = vl_transfer::Result<Prepared>;

// Reads ahead of the channel: one thread reads the chunks and feeds the root
// hash in order (it needs that order) while others take each chunk's digest
// and compress, so that the disk, both hashes, LZ4 and the channel's
// encryption overlap. Results come back in index order. Owns its threads;
// they are joined before the sender goes.
class ReadAhead {
 public:
  static constexpr size_t WINDOW = 4;

  ReadAhead(asio::any_io_executor ex, FileSender& sender, const SendList& send)
      : ex_(std::move(ex)), sender_(sender), send_(send) {
    // A file of one chunk has nothing to overlap: starting threads for it
    // would cost more than reading it here (a new thread may wait for a core).
    if (sender.chunk_count > 1) {
      reader_.emplace(1);
      const unsigned cores = std::thread::hardware_concurrency();
      encoders_.emplace(sender.codec != vl_transfer::Codec::Raw ? std::clamp<unsigned>(cores / 2, 1, 4)
                                                                : std::clamp<unsigned>(cores / 4, 1, 2));
    }
    for (size_t i = 0; i < WINDOW; ++i) submit();
  }
  // Reads not yet started are dropped; one under way is waited for.
  ~ReadAhead() {
    if (reader_) {
      reader_->stop();
      reader_->join();
    }
    if (encoders_) {
      encoders_->stop();
      encoders_->join();
    }
  }

  // The next chunk in index order; its `chunk` is empty after the last one.
  asio::awaitable<Fetched> next() {
    auto rx = std::move(in_flight_.front());
    in_flight_.pop_front();
    auto got = co_await rx.receive();
    if (!got) co_return vl_core::fail(vl_transfer::Error::protocol("chunk reader stopped"));
    if (got->ok() && (*got)->chunk) submit();
    co_return std::move(*got);
  }
  // Hands back a chunk's buffer once its bytes are written, so that the next
  // read fills memory already mapped instead of a fresh allocation.
  void recycle(std::vector<uint8_t> buffer) {
    if (buffer.capacity() > 0 && spare_.size() < 2 * WINDOW) spare_.push_back(std::move(buffer));
  }
  // Waits for the reads still under way, so that the sender is idle.
  asio::awaitable<void> drain() {
    while (!in_flight_.empty()) {
      auto rx = std::move(in_flight_.front());
      in_flight_.pop_front();
      auto done = co_await rx.receive();
      (void)done;
    }
  }

 private:
  void submit() {
    auto [tx, rx] = vl_core::async::oneshot<Fetched>(ex_);
    in_flight_.push_back(std::move(rx));
    std::vector<uint8_t> buffer = take_spare();
    std::vector<uint8_t> scratch =
        sender_.codec != vl_transfer::Codec::Raw ? take_spare() : std::vector<uint8_t>{};
    auto read = [this, buffer = std::move(buffer), scratch = std::move(scratch), tx = std::move(tx)]() mutable {
      auto next = sender_.next_chunk(std::move(buffer), !encoders_);
      if (!next) return (void)tx.send(vl_core::fail(std::move(next).error()));
      Prepared p;
      if (!*next) return (void)tx.send(std::move(p));
      p.raw_len = static_cast<uint32_t>((*next)->data.size());
      p.chunk = std::move(*next);
      if (!send_.holds(p.chunk->index)) return (void)tx.send(std::move(p));
      auto encode = [this, p = std::move(p), scratch = std::move(scratch), tx = std::move(tx)]() mutable {
        if (encoders_) p.chunk->digest = vl_transfer::chunk_digest(p.chunk->data);
        auto enc = sender_.encode(std::move(p.chunk->data), std::move(scratch));
        if (!enc) return (void)tx.send(vl_core::fail(std::move(enc).error()));
        p.encoded = std::move(enc).value();
        tx.send(std::move(p));
      };
      if (encoders_)
        asio::post(*encoders_, std::move(encode));
      else
        encode();
    };
    if (reader_)
      asio::post(*reader_, std::move(read));
    else
      read();
  }

  std::vector<uint8_t> take_spare() {
    if (spare_.empty()) return {};
    auto b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }

  asio::any_io_executor ex_;
  FileSender& sender_;
  const SendList& send_;
  std::optional<asio::thread_pool> reader_;
  std::optional<asio::thread_pool> encoders_;
  std::deque<vl_core::async::OneShotReceiver<Fetched>> in_flight_;
  std::vector<std::vector<uint8_t>> spare_;  // touched by the job's task only
};

std::string offered_name(const std::filesystem::path& source, const SendOpts& opts) {
  if (opts.rel_path) return *opts.rel_path;
  const auto name = source.filename();
  if (name.empty()) return std::string(DEFAULT_FILE_NAME);
  return vl_transfer::path_text(name);
}

// GCC 12 wrongly calls these coroutine frames mismatched: Asio takes them with aligned_alloc and frees them likewise.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Hello both ways; only the reply's kind and version matter.
asio::awaitable<JobStatus> exchange_hello(vl_transport::ByteReader& reader, vl_transport::ByteWriter& writer,
                                          const SendOpts& opts) {
  const Control hello_msg =
      Control::Hello{vl_proto::control::PROTOCOL_VERSION, opts.job_id, std::string(vl_proto::control::AGENT_STRING)};
  VL_CO_TRY_STATUS(co_await send_control(writer, hello_msg));
  VL_CO_TRY(auto reply, co_await read_control_frame(reader));
  const auto* hello = control_as<Control::Hello>(reply);
  if (!hello) co_return vl_core::fail(unexpected("Hello", reply));
  if (hello->version != vl_proto::control::PROTOCOL_VERSION) co_return vl_core::fail(version_error(hello->version));
  co_return vl_core::ok_unit;
}

// The offer of the opened file, the receiver's resume request and the
// decision on it: the chunks the receiver still needs.
asio::awaitable<JobResult<SendList>> agree_on_chunks(vl_transport::ByteReader& reader,
                                                     vl_transport::ByteWriter& writer, const FileSender& sender,
                                                     const std::string& name, const SendOpts& opts) {
  const Control offer = Control::FileOffer{opts.file_id,  name, sender.size, sender.chunk_size,
                                           hex(sender.fingerprint.bytes), hex(sender.resume_token.bytes)};
  VL_CO_TRY_STATUS(co_await send_control(writer, offer));
  VL_CO_TRY(auto request_frame, co_await read_control_frame(reader));
  // A receiver that turns the offer down says why.
  if (const auto* failed = control_as<Control::Failed>(request_frame))
    co_return vl_core::fail(AnyError("receiver failed: " + failed->message));
  const auto* request = control_as<Control::ResumeRequest>(request_frame);
  if (!request) co_return vl_core::fail(unexpected("ResumeRequest", request_frame));

  SendList send;
  Control decision = Control::ResumeResponse{opts.file_id, vl_proto::control::ResumeDecision::StartOver{}};
  if (request->resume_token == hex(sender.resume_token.bytes)) {
    decision = Control::ResumeResponse{opts.file_id,
                                       vl_proto::control::ResumeDecision::Ok{request->first_missing.value_or(0)}};
    if (request->bitmap) {
      send.list = *request->bitmap;
    } else if (request->first_missing) {
      send.list.emplace();
      for (uint32_t i = *request->first_missing; i < sender.chunk_count; ++i) send.list->push_back(i);
    }
  }
  VL_CO_TRY_STATUS(co_await send_control(writer, decision));
  co_return send;
}

// The connection's reader, with what the partner sent while the job was
// paused put back in front. The partner says nothing between the resume
// response and its answer to the trailer; should it all the same, its words
// reach the reads that follow, as they would have unpaused.
class PausedReader final : public vl_transport::ByteReader {
 public:
  explicit PausedReader(vl_transport::ByteReader& inner) : inner_(inner) {}
  asio::awaitable<std::pair<std::error_code, size_t>> read_some(std::span<uint8_t> buf) override {
    if (held_.empty()) co_return co_await inner_.read_some(buf);
    const size_t n = std::min(buf.size(), held_.size());
    std::copy_n(held_.begin(), n, buf.begin());
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return std::pair{std::error_code{}, n};
  }
  std::error_code end_cause() const override { return inner_.end_cause(); }

  // Holds until the control lets the job go on (nothing), cancels it (the
  // cancel's error) or the connection ends (its cause). Bytes that come
  // meanwhile are kept, and the watch stops there: what a partner sends
  // out of turn is the next read's to judge, and it costs at most one read.
  asio::awaitable<JobResult<std::optional<std::string>>> hold(const TransferControl& control) {
    using namespace asio::experimental::awaitable_operators;
    while (control.is_paused() && !control.is_cancelled() && !spoke_) {
      // The read fills state of its own, which outlives a read that lost the
      // race: bytes it took are kept whichever side came first.
      auto got = std::make_shared<Watched>();
      auto ended = co_await (control.wait_ready() || watch(inner_, got));
      if (got->n > 0) {
        held_.insert(held_.end(), got->buf.begin(), got->buf.begin() + static_cast<std::ptrdiff_t>(got->n));
        spoke_ = true;
      }
      if (ended.index() == 0) {
        auto st = std::move(std::get<0>(ended));
        if (!st) co_return vl_core::fail(std::move(st).error());
        co_return std::nullopt;
      }
      if (got->n > 0) continue;
      // A cancel ends the connection itself: that end is the cancel's.
      if (control.is_cancelled()) co_return vl_core::fail(AnyError("transfer cancelled"));
      co_return end_text(got->ec ? got->ec : inner_.end_cause());
    }
    VL_CO_TRY_STATUS(co_await control.wait_ready());
    co_return std::nullopt;
  }

 private:
  struct Watched {
    std::array<uint8_t, 4096> buf{};
    size_t n = 0;
    std::error_code ec;
  };
  static asio::awaitable<void> watch(vl_transport::ByteReader& r, std::shared_ptr<Watched> into) {
    auto [ec, n] = co_await r.read_some(into->buf);
    into->ec = ec;
    into->n = n;
  }
  // A partner that closed the connection on purpose gives no cause: the
  // stream ended where the job still awaits the partner's answer.
  static std::optional<std::string> end_text(std::error_code cause) {
    if (!cause) return std::string("early eof");
    return cause.message();
  }

  vl_transport::ByteReader& inner_;
  std::vector<uint8_t> held_;
  bool spoke_ = false;
};

// What the chunk loop has sent so far.
struct Sent {
  uint32_t chunks = 0;
  uint64_t bytes = 0;  // payload, after compression
  uint64_t raw = 0;    // before compression
};

// Pieces a chunk frame's payload is written in, so that a stream that
// cannot tell what its peer took still shows progress within a chunk,
// which on a slow line takes a minute and more. The wire sees the same
// frame.
constexpr size_t PROGRESS_PIECE = 32 * 1024;

// Where the file's bytes lie in the stream, so that what the partner
// acknowledged of the stream (`ByteWriter::taken`) tells how much of the
// file it has: each chunk frame's payload from the stream's count of bytes
// written (`ByteWriter::written`) when it began, with the file's bytes it
// carries. A chunk the partner has part of counts that share of its raw
// bytes. The tail of one chunk, the next one's header and the trailer are
// told apart by where they lie, so the count neither runs ahead at a
// chunk's end nor stands still while the line carries the rest. A stream
// that cannot tell counts what was written. The job adds, the reports read,
// from any thread.
class Delivery {
 public:
  explicit Delivery(const vl_transport::ByteWriter& w) : w_(w), tells_(w.written() > 0) {}

  // The payload of a chunk frame carrying `raw_len` bytes of the file goes
  // at the stream's end now.
  void chunk(uint64_t payload_len, uint64_t raw_len) {
    std::lock_guard lk(m_);
    if (tells_) marks_.push_back(Mark{w_.written(), payload_len, raw_marked_, raw_len});
    chunk_at_ = raw_marked_;
    chunk_raw_ = raw_len;
    chunk_len_ = payload_len;
    raw_marked_ += raw_len;
  }
  // `done` bytes of that payload have been written.
  void wrote(uint64_t done) {
    std::lock_guard lk(m_);
    raw_written_ = chunk_len_ == 0 ? chunk_at_ + chunk_raw_ : chunk_at_ + chunk_raw_ * done / chunk_len_;
  }
  // The file's bytes (before compression) that the partner has taken, of
  // those this run sent.
  uint64_t taken() const {
    std::lock_guard lk(m_);
    if (!tells_) return raw_written_;
    const uint64_t acked = w_.taken();
    while (!marks_.empty() && acked >= marks_.front().at + marks_.front().len) {
      raw_settled_ = marks_.front().raw_at + marks_.front().raw_len;
      marks_.pop_front();
    }
    if (marks_.empty() || acked <= marks_.front().at) return raw_settled_;
    const Mark& m = marks_.front();
    return m.raw_at + static_cast<uint64_t>(static_cast<long double>(acked - m.at) * m.raw_len / m.len);
  }

 private:
  struct Mark {
    uint64_t at, len, raw_at, raw_len;
  };
  const vl_transport::ByteWriter& w_;
  const bool tells_;
  mutable std::mutex m_;
  mutable std::deque<Mark> marks_;  // chunks the partner does not have whole yet
  mutable uint64_t raw_settled_ = 0;
  uint64_t raw_marked_ = 0;
  uint64_t chunk_at_ = 0, chunk_raw_ = 0, chunk_len_ = 0;  // the chunk being written
  uint64_t raw_written_ = 0;
};

// The job's progress reports, from its start to the partner's check: at
// most one every PROGRESS_INTERVAL, on a clock of their own, each saying
// what the partner has taken (`Delivery`), where the user's pause stands and
// how far the send has come. They go on after the last write, since on a
// slow line what is written leaves it many seconds later. Once the partner
// checks the file or its answer is awaited (`Stage::Checking`,
// `Stage::Awaiting`) nothing more is said: the row keeps that until the
// outcome.
class Reports {
 public:
  // How often a wait that nothing else ends looks whether the job has ended.
  static constexpr std::chrono::seconds LOOK_AGAIN{1};

  Reports(const EventSink& sink, std::string name, uint64_t total, const vl_transport::ByteWriter& w,
          const SendOpts& opts)
      : sink_(sink), name_(std::move(name)), total_(total), opts_(opts), delivery_(w) {}

  Delivery& delivery() { return delivery_; }
  // The user's pause holds the send between two chunks.
  void held(bool v) { held_.store(v); }
  void stage(Event::Stage s) { stage_.store(s); }

  // Reports now; the clock runs on from here.
  void report() {
    std::lock_guard lk(m_);
    if (ended_) return;
    const auto now = Clock::now();
    const uint64_t done = delivery_.taken();
    sink_(Event::TransferProgress{name_, done, total_, rate_per_second(done, now - start_), now, pause(),
                                  stage_.load()});
    last_ = Clock::now();
  }
  // The partner has every byte: the last report, with the whole size.
  void ended(Event::Stage s) {
    std::lock_guard lk(m_);
    if (ended_) return;
    ended_ = true;
    const auto now = Clock::now();
    sink_(Event::TransferProgress{name_, total_, total_, 0, now, Event::Pause::Running, s});
  }

  // The clock, for as long as the job runs: ended by the job's end, which
  // cancels it. A cancel that comes while this branch runs rather than
  // waits reaches no wait: it is seen at the next look, a moment later.
  asio::awaitable<void> follow() {
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto state = co_await asio::this_coro::cancellation_state;
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard lk(m_);
        t.expires_at(ended_ ? Clock::now() + LOOK_AGAIN : last_ + PROGRESS_INTERVAL);
      }
      auto [ec] = co_await t.async_wait(vl_core::async::use_tuple);
      if (ec || state.cancelled() != asio::cancellation_type::none) co_return;
      report();
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  // A pause asked for holds the send only between two chunks: until then
  // the send is pausing, or finishing once its last chunk is under way.
  Event::Pause pause() const {
    if (held_.load()) return Event::Pause::Paused;
    return opts_.control && opts_.control->is_paused() ? Event::Pause::Pausing : Event::Pause::Running;
  }

  const EventSink& sink_;
  const std::string name_;
  const uint64_t total_;
  const SendOpts& opts_;
  Delivery delivery_;
  std::atomic<bool> held_{false};
  std::atomic<Event::Stage> stage_{Event::Stage::Sending};
  std::mutex m_;  // the two below, and the order of the reports
  const Clock::time_point start_ = Clock::now();
  Clock::time_point last_ = start_;
  bool ended_ = false;
};

// One chunk frame for a prepared chunk, its payload in pieces. The error is
// the connection's own, for the job to word.
asio::awaitable<std::error_code> write_chunk_frame(vl_transport::ByteWriter& writer, const Prepared& p,
                                                   const SendOpts& opts, Delivery& delivery) {
  std::optional<TransferControl::Writing> writing;
  if (opts.control) writing.emplace(*opts.control);
  frame::ChunkHeader header;
  header.file_id = opts.file_id;
  header.chunk_idx = p.chunk->index;
  header.payload_len = static_cast<uint32_t>(p.encoded->payload.size());
  header.raw_len = p.raw_len;
  header.codec = static_cast<uint8_t>(p.encoded->codec);
  header.flags = p.chunk->last ? vl_proto::chunk_header::CHUNK_FLAG_LAST : 0;
  header.digest = p.chunk->digest;
  const std::span<const uint8_t> payload = p.encoded->payload;
  // The tag and the header, then the payload that the header announces.
  auto st = co_await frame::write_chunk(writer, header, payload.first(0));
  if (!st) co_return st.error().io_error() ? st.error().io_error() : std::make_error_code(std::errc::io_error);
  delivery.chunk(payload.size(), p.raw_len);
  for (size_t at = 0; at < payload.size();) {
    const size_t n = std::min(PROGRESS_PIECE, payload.size() - at);
    if (auto ec = co_await writer.write_all(payload.subspan(at, n))) co_return ec;
    at += n;
    delivery.wrote(at);
  }
  if (payload.empty()) delivery.wrote(0);
  co_return std::error_code{};
}

// The index of the last chunk this run writes, if it writes any.
std::optional<uint32_t> last_listed(const SendList& send, uint32_t chunk_count) {
  if (!send.list) return chunk_count - 1;
  if (send.list->empty()) return std::nullopt;
  return send.list->back();
}

// Every chunk in index order, the ones on the send list written; an
// injected link failure ends the loop early with the chunks sent.
asio::awaitable<JobResult<std::optional<SendOutcome::Interrupted>>> send_chunks(
    PausedReader& reader, vl_transport::ByteWriter& writer, FileSender& sender, const SendList& send,
    const SendOpts& opts, Reports& reports, Sent& sent) {
  ReadAhead ahead(co_await asio::this_coro::executor, sender, send);
  const auto last = last_listed(send, sender.chunk_count);
  for (;;) {
    auto got = co_await ahead.next();
    if (!got) co_return vl_core::fail(transfer_error(got.error()));
    Prepared p = std::move(got).value();
    if (!p.chunk) break;

    if (opts.control) {
      // The row learns that the pause holds the send, and that it goes on
      // again, so that it shows no speed for the time it stood still.
      const bool held = opts.control->is_paused() && !opts.control->is_cancelled();
      if (held) reports.held(true);
      auto gone = co_await reader.hold(*opts.control);
      if (held) reports.held(false);
      if (!gone) co_return vl_core::fail(std::move(gone).error());
      if (*gone) co_return SendOutcome::Interrupted{sent.chunks, std::move(**gone)};
    }
    if (!p.encoded) {
      ahead.recycle(std::move(p.chunk->data));
      continue;
    }
    if (p.chunk->index == last) reports.stage(Event::Stage::LastChunk);
    if (auto ec = co_await write_chunk_frame(writer, p, opts, reports.delivery())) {
      // A send its user paused, cut off while the chunk under way still
      // went, stopped where a resume takes it up, as one that the pause
      // already held does: the partner keeps every whole chunk it has.
      if (opts.control && opts.control->is_paused() && !opts.control->is_cancelled())
        co_return SendOutcome::Interrupted{sent.chunks, ec.message()};
      co_return vl_core::fail(AnyError(vl_proto::ProtoError::io(ec)));
    }
    ++sent.chunks;
    sent.bytes += p.encoded->payload.size();
    sent.raw += p.raw_len;
    ahead.recycle(std::move(p.encoded->payload));
    ahead.recycle(std::move(p.encoded->spare));

    if (opts.fail_after && sent.chunks == *opts.fail_after) {
      // Let the chunks already written reach the peer before the link drops.
      (void)co_await writer.flush();
      co_return SendOutcome::Interrupted{sent.chunks, {}};
    }
  }
  co_await ahead.drain();
  co_return std::nullopt;
}

// How far the file and its trailer have come, as this computer knows it,
// and the words for a send that ends without the partner's answer.
struct Known {
  Delivered level = Delivered::Unknown;

  // A cancel that spared the connection: everything had left.
  AnyError spared(const SendOpts& opts) {
    level = std::max(level, Delivered::AllLeft);
    opts.control->set_delivered(level);
    return AnyError::caused_by("transfer cancelled", AnyError(std::string(words().spared)));
  }
  // The connection was lost with `cause`; after everything had left, the
  // partner may have kept the file, and a resend would land a second copy.
  AnyError lost(AnyError cause, const SendOpts& opts) const {
    if (level == Delivered::Unknown) return cause;
    if (opts.control) {
      opts.control->set_delivered(level);
      opts.control->set_lost_after_all();
    }
    return AnyError::caused_by(cause.full_text(), AnyError(std::string(words().lost)));
  }

 private:
  // The words for each level, in two tenses: a cancel the job spared
  // ends now, a lost connection tells what had happened before it.
  struct Words {
    std::string_view spared, lost;
  };
  Words words() const {
    switch (level) {
      case Delivered::AllTaken:
        return {"the receiver had the whole file already and may keep it",
                "the receiver had the whole file and may have kept it"};
      case Delivered::AllRelayed:
        return {"every byte had reached the relay, and the receiver may still get and keep the file",
                "every byte had been sent to the relay, and the receiver may have kept the file"};
      default:
        return {"every byte had left this computer, not all of it acknowledged yet, and the receiver may still get "
                "and keep the file",
                "every byte had been sent, not all of it acknowledged, and the receiver may have kept the file"};
    }
  }
};

// Follows the file and its trailer out of this computer and on to the
// partner (`Known`): once every byte has left, and once the next hop
// acknowledged every byte. On a direct route that hop is the partner's own
// computer, and the row says that it checks the file; over the relay it is
// only the relay, and the row says no more than that the answer is awaited.
// Then waits, for the user's cancel where there is one, else until the
// answer's read beside it ends the race. A cancel is judged at once
// (`CancelWatch::judge_cancel`): what has left this computer reaches the
// partner or is lost whatever the job does, so there is nothing to wait
// for. A connection that ends first is left to the read beside, which fails
// with it: the row never says that a partner gone meanwhile checks the
// file. Runs as a branch of its own: the answer ends it where it stands,
// without throwing.
asio::awaitable<void> partner_checks(vl_transport::ByteWriter& writer, const SendOpts& opts, CancelWatch* watch,
                                     bool relayed, Reports& reports, Known& known) {
  co_await asio::this_coro::throw_if_cancelled(false);
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  // The read beside ended the race: whatever woke this branch since is no cancel to judge.
  const auto race = co_await asio::this_coro::cancellation_state;
  auto answered = [&] { return race.cancelled() != asio::cancellation_type::none; };
  // Until the read beside ends the race; a cancel that came while this
  // branch ran rather than waited is seen at the next look.
  auto forever = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(ex);
    while (!answered()) {
      timer.expires_after(Reports::LOOK_AGAIN);
      auto [ec] = co_await timer.async_wait(vl_core::async::use_tuple);
      if (ec) co_return;
    }
  };
  // One step's wait, raced against the user's cancel where there is one:
  // whether the step came true while the connection lived; none once a
  // cancel was judged or the answer came.
  auto step = [&](asio::awaitable<bool> until) -> asio::awaitable<std::optional<bool>> {
    if (!watch) {
      const bool done = co_await std::move(until);
      if (answered()) co_return std::nullopt;
      co_return done;
    }
    auto first = co_await (std::move(until) || opts.control->until_cancelled());
    if (first.index() == 1) {
      if (!answered()) watch->judge_cancel();
      co_return std::nullopt;
    }
    if (answered()) co_return std::nullopt;
    co_return std::get<0>(first);
  };
  if (writer.unsent()) {
    const auto left = co_await step(writer.all_left());
    if (!left) co_return;
    if (!*left) co_return co_await forever();
    known.level = Delivered::AllLeft;
  } else if (writer.unsettled()) {
    // Gone already, as on a fast line, and the connection lives: nothing to wait for.
    known.level = Delivered::AllLeft;
  }
  const auto taken = co_await step(writer.settled());
  if (!taken) co_return;
  if (!*taken) co_return co_await forever();
  known.level = relayed ? Delivered::AllRelayed : Delivered::AllTaken;
  reports.ended(relayed ? Event::Stage::Awaiting : Event::Stage::Checking);
  if (!watch) co_return co_await forever();
  auto look_again = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(ex, Reports::LOOK_AGAIN);
    co_await timer.async_wait(vl_core::async::use_tuple);
  };
  while (!answered()) {
    auto woke = co_await (opts.control->until_cancelled() || look_again());
    if (woke.index() == 0) {
      if (!answered()) watch->judge_cancel();
      co_return;
    }
  }
}

// The trailer with the whole file's hash, and the receiver's answer. The
// answer is awaited for as long as the connection lives, as the chunk
// writes before it are: the receiver re-reads, hashes, flushes and renames
// the whole file first, which on a slow disk (a USB stick, a network share)
// or after a stop takes however long it takes, and a sender that gave up
// meanwhile would report as failed a file the receiver keeps, and its retry
// land a second copy. A partner that is gone is found by the connection's
// watch, whose reset ends the read; one whose computer answers but whose job
// never does is ended by the user's cancel.
asio::awaitable<JobResult<SendOutcome>> finish_send(vl_transport::ByteReader& reader, vl_transport::ByteWriter& writer,
                                                    FileSender sender, const SendOpts& opts, bool relayed,
                                                    Reports& reports, uint64_t bytes_sent, CancelWatch* watch) {
  // A source rewritten under the job would reach the peer as a verified mix
  // of two versions; without the trailer the peer keeps its partial file,
  // and the changed fingerprint restarts it.
  if (auto st = sender.check_unchanged(); !st) co_return vl_core::fail(transfer_error(st.error()));
  auto root = std::move(sender).root_hash();
  if (!root) co_return vl_core::fail(transfer_error(root.error()));
  const Control trailer = Control::Trailer{opts.file_id, hex(*root), bytes_sent};
  VL_CO_TRY_STATUS(co_await send_control(writer, trailer));
  // Once the trailer is whole on the partner's side it verifies and keeps
  // the file: a cancel from here on ends the connection only while the
  // partner still lacks some of it. Until the trailer is written a cancel
  // cuts at once, which also ends a write that waits for room.
  if (watch) watch->only_while_owed();
  using namespace asio::experimental::awaitable_operators;
  Known known;
  auto got = co_await (frame::read_frame(reader) || partner_checks(writer, opts, watch, relayed, reports, known));
  std::optional<Frame> answer;
  std::optional<vl_proto::ProtoError> broken;
  if (got.index() == 0) {
    auto read = std::move(std::get<0>(got));
    if (read) answer = std::move(read).value();
    else broken = std::move(read).error();
  }
  if (control_as<Control::FileComplete>(answer)) co_return SendOutcome{SendOutcome::Completed{bytes_sent, *root}};
  if (watch && watch->cut()) co_return vl_core::fail(AnyError("transfer cancelled"));
  if (watch && watch->spared()) co_return vl_core::fail(known.spared(opts));
  if (broken) {
    if (broken->kind() != vl_proto::ProtoError::Kind::Io) co_return vl_core::fail(AnyError(*broken));
    co_return vl_core::fail(known.lost(AnyError(*broken), opts));
  }
  if (const auto* failed = control_as<Control::Failed>(answer))
    co_return vl_core::fail(AnyError("receiver failed: " + failed->message));
  if (!answer) {
    // The channel ends a direction without an error of its own: what ended
    // it, when it was a fault (the connection's watch on a partner that is
    // gone, a reset), is the reader's end cause.
    if (const auto cause = reader.end_cause()) {
      co_return vl_core::fail(known.lost(AnyError(vl_proto::ProtoError::io(cause)), opts));
    }
    // The partner closed without a word: its check failed (a full disk, a
    // damaged copy) or its job was stopped. That is all this side knows.
    co_return vl_core::fail(AnyError("the receiver ended the connection without confirming the file"));
  }
  co_return vl_core::fail(unexpected("FileComplete", answer));
}

// The job on its connection; with `file`, the source is that open file and `source` only names it.
asio::awaitable<JobResult<SendOutcome>> send_on(vl_transport::Conn& conn, std::optional<vl_transfer::File> file,
                                                const std::filesystem::path& source, const SendOpts& opts,
                                                const EventSink& sink, CancelWatch* watch) {
  PausedReader reader(*conn.reader);
  auto& writer = *conn.writer;
  VL_CO_TRY_STATUS(co_await exchange_hello(reader, writer, opts));

  auto opened = file ? FileSender::open_file(std::move(*file), source, opts.job_id, opts.file_id, opts.chunk_size,
                                             opts.link_rate_hint)
                     : FileSender::open(source, opts.job_id, opts.file_id, opts.chunk_size, opts.link_rate_hint);
  if (!opened) co_return vl_core::fail(transfer_error(opened.error()));
  FileSender sender = std::move(opened).value();
  const std::string name = offered_name(source, opts);
  VL_CO_TRY(const SendList send, co_await agree_on_chunks(reader, writer, sender, name, opts));

  sink(Event::TransferStarted{name, sender.size, false, {}, hex(sender.fingerprint.bytes)});
  Reports reports(sink, name, sender.size, writer, opts);
  const bool relayed = conn.route == vl_transport::Route::Relay;
  auto sending = [&]() -> asio::awaitable<JobResult<SendOutcome>> {
    Sent sent;
    VL_CO_TRY(auto stopped, co_await send_chunks(reader, writer, sender, send, opts, reports, sent));
    if (stopped) co_return SendOutcome{*stopped};
    co_return co_await finish_send(reader, writer, std::move(sender), opts, relayed, reports, sent.bytes, watch);
  };
  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await (sending() || reports.follow());
  if (ended.index() == 0) co_return std::move(std::get<0>(ended));
  co_return vl_core::fail(AnyError("the progress reports ended the job"));
}

// The whole job. Until its trailer is written a cancel ends its connection
// wherever the job waits, and after it whenever the partner still lacks
// some of the file; what that leaves the job with is the cancel, not the
// broken connection.
asio::awaitable<JobResult<SendOutcome>> send_file(vl_transport::Conn conn, std::optional<vl_transfer::File> file,
                                                  std::filesystem::path source, const SendOpts& opts,
                                                  const EventSink& sink) {
  // A job's socket holds no more unsent than the line takes in a moment, so
  // that the end of the job is not minutes of data behind on a slow line.
  const vl_transport::UnsentBound bound(co_await asio::this_coro::executor, *conn.writer);
  std::optional<CancelWatch> watch;
  if (opts.control) watch.emplace(*opts.control, *conn.writer);
  auto result = co_await send_on(conn, std::move(file), source, opts, sink, watch ? &*watch : nullptr);
  // A cancel that spared the connection has said so already.
  if (!result && watch && opts.control->is_cancelled() && watch->cut())
    co_return vl_core::fail(AnyError("transfer cancelled"));
  co_return result;
}

}  // namespace

asio::awaitable<JobResult<SendOutcome>> run_sender(vl_transport::Conn conn, std::filesystem::path source,
                                                   const SendOpts& opts, const EventSink& sink) {
  return send_file(std::move(conn), std::nullopt, std::move(source), opts, sink);
}

asio::awaitable<JobResult<SendOutcome>> run_sender(vl_transport::Conn conn, OpenSource source, const SendOpts& opts,
                                                   const EventSink& sink) {
  return send_file(std::move(conn), std::move(source.file), std::move(source.path), opts, sink);
}

#pragma GCC diagnostic pop

}  // namespace vl_session::session
