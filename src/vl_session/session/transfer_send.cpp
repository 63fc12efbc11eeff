// The sending side of a transfer job.
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <deque>
#include <thread>
#include <vector>

#include "vl_core/async/oneshot.h"
#include "vl_session/session/transfer_frames.h"
#include "vl_transfer/send.h"

namespace vl_session::session {
namespace {

using namespace detail;
using vl_transfer::FileSender;
using vl_transfer::SourceChunk;
namespace frame = vl_transport::frame;

// The receiver re-reads and hashes the whole file before it answers the
// trailer; give it that time on top of the usual limit (16 MiB/s is slower
// than any disk it is likely to read from).
std::chrono::steady_clock::duration completion_allowance(uint64_t size) {
  return NEGOTIATION_TIMEOUT + std::chrono::seconds(size / (16u << 20));
}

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

}  // namespace

// GCC 12 wrongly calls this coroutine frame mismatched: Asio takes it with aligned_alloc and frees it likewise.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<JobResult<SendOutcome>> run_sender(vl_transport::Conn conn, std::filesystem::path source,
                                                   const SendOpts& opts, const EventSink& sink) {
  auto& reader = *conn.reader;
  auto& writer = *conn.writer;
  const Control hello_msg =
      Control::Hello{vl_proto::control::PROTOCOL_VERSION, opts.job_id, std::string(vl_proto::control::AGENT_STRING)};
  VL_CO_TRY_STATUS(co_await send_control(writer, hello_msg));
  VL_CO_TRY(auto reply, co_await read_control_frame(reader));
  const auto* hello = control_as<Control::Hello>(reply);
  if (!hello) co_return vl_core::fail(unexpected("Hello", reply));
  if (hello->version != vl_proto::control::PROTOCOL_VERSION) co_return vl_core::fail(version_error(hello->version));

  auto opened = FileSender::open(source, opts.job_id, opts.file_id, opts.chunk_size, opts.link_rate_hint);
  if (!opened) co_return vl_core::fail(transfer_error(opened.error()));
  FileSender sender = std::move(opened).value();
  const std::string name = offered_name(source, opts);

  const Control offer = Control::FileOffer{opts.file_id,  name, sender.size, sender.chunk_size,
                                           hex(sender.fingerprint.bytes), hex(sender.resume_token.bytes)};
  VL_CO_TRY_STATUS(co_await send_control(writer, offer));
  VL_CO_TRY(auto request_frame, co_await read_control_frame(reader));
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

  sink(Event::TransferStarted{name, sender.size, false});
  const auto start = std::chrono::steady_clock::now();
  auto last_progress = start;
  uint32_t chunks_sent = 0;
  uint64_t bytes_sent = 0, raw_sent = 0;

  const auto ex = co_await asio::this_coro::executor;
  ReadAhead ahead(ex, sender, send);
  for (;;) {
    auto got = co_await ahead.next();
    if (!got) co_return vl_core::fail(transfer_error(got.error()));
    Prepared p = std::move(got).value();
    if (!p.chunk) break;

    if (opts.control) VL_CO_TRY_STATUS(co_await opts.control->wait_ready());
    if (!p.encoded) {
      ahead.recycle(std::move(p.chunk->data));
      continue;
    }

    frame::ChunkHeader header;
    header.file_id = opts.file_id;
    header.chunk_idx = p.chunk->index;
    header.payload_len = static_cast<uint32_t>(p.encoded->payload.size());
    header.raw_len = p.raw_len;
    header.codec = static_cast<uint8_t>(p.encoded->codec);
    header.flags = p.chunk->last ? vl_proto::chunk_header::CHUNK_FLAG_LAST : 0;
    header.digest = p.chunk->digest;
    auto st = co_await frame::write_chunk(writer, header, p.encoded->payload);
    if (!st) co_return vl_core::fail(AnyError(st.error()));
    ahead.recycle(std::move(p.encoded->payload));
    ahead.recycle(std::move(p.encoded->spare));
    ++chunks_sent;
    bytes_sent += header.payload_len;
    raw_sent += header.raw_len;

    const auto now = std::chrono::steady_clock::now();
    if (now - last_progress >= PROGRESS_INTERVAL) {
      sink(Event::TransferProgress{name, raw_sent, sender.size, rate_per_second(raw_sent, now - start)});
      last_progress = std::chrono::steady_clock::now();
    }
    if (opts.fail_after && chunks_sent == *opts.fail_after) {
      // Let the chunks already written reach the peer before the link drops.
      (void)co_await writer.flush();
      co_return SendOutcome{SendOutcome::Interrupted{chunks_sent}};
    }
  }

  co_await ahead.drain();
  // A source rewritten under the job would reach the peer as a verified mix
  // of two versions; without the trailer the peer keeps its partial file,
  // and the changed fingerprint restarts it.
  if (auto st = sender.check_unchanged(); !st) co_return vl_core::fail(transfer_error(st.error()));
  const uint64_t size = sender.size;
  auto root = std::move(sender).root_hash();
  if (!root) co_return vl_core::fail(transfer_error(root.error()));
  const Control trailer = Control::Trailer{opts.file_id, hex(*root), bytes_sent};
  VL_CO_TRY_STATUS(co_await send_control(writer, trailer));
  VL_CO_TRY(auto answer, co_await read_frame_within(reader, completion_allowance(size)));
  if (control_as<Control::FileComplete>(answer)) co_return SendOutcome{SendOutcome::Completed{bytes_sent, *root}};
  if (const auto* failed = control_as<Control::Failed>(answer))
    co_return vl_core::fail(AnyError("receiver failed: " + failed->message));
  co_return vl_core::fail(unexpected("FileComplete", answer));
}
#pragma GCC diagnostic pop

}  // namespace vl_session::session
