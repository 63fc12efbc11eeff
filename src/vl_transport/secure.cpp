#include "vl_transport/secure.h"

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

#include "vl_core/async/runtime.h"
#include "vl_core/async/signal.h"
#include "vl_core/async/task.h"
#include "vl_core/async/timeout.h"
#include "vl_core/async/use.h"
#include "vl_core/labels.h"
#include "vl_core/setting.h"
#include "vl_transport/pipe.h"

namespace vl_transport {

using vl_core::fail;
using vl_core::ok_unit;

std::string SecureError::display() const {
  switch (kind_) {
    case Kind::Io: return "io: " + io_.message();
    case Kind::Handshake: return "handshake failed: " + text_;
    case Kind::BadFrame:
      return "peer sent a frame of " + std::to_string(length_) + " bytes, which is not a valid Noise message";
    case Kind::Decrypt: return "decryption failed — the channel has been tampered with or desynchronised";
  }
  return "secure channel error";
}

vl_core::AnyError SecureError::to_any() const {
  if (kind_ == Kind::Io) return vl_core::AnyError::caused_by(display(), vl_core::AnyError(io_.message()));
  return vl_core::AnyError(display());
}

Sas Sas::from_hash(const vl_core::crypto::Hash32& h) {
  return Sas{static_cast<uint32_t>(h[0]) | static_cast<uint32_t>(h[1]) << 8 |
             static_cast<uint32_t>(h[2]) << 16 | static_cast<uint32_t>(h[3]) << 24};
}

std::string Sas::digits() const {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%05u", static_cast<unsigned>(value % 100000));
  return buf;
}

namespace secure {

namespace {
vl_core::Setting<Closing> current_closing;
}  // namespace

Closing closing() { return current_closing.get(); }

void set_closing(const Closing& c) { current_closing.set(c); }

asio::awaitable<Kept> keep_while_taking(std::function<uint64_t()> taken, std::function<bool()> done, Closing rule,
                                        std::function<bool()> owed) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  rule.linger = std::max(rule.linger, milliseconds(1));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = Clock::now();
  const auto end = start + rule.total;
  // A partner that takes the last bytes within moments is let go within
  // moments; a slow one is looked at a few times a second at most.
  const auto most = std::clamp(rule.linger / 16, milliseconds(1), milliseconds(50));
  auto wait = milliseconds(1);
  auto window_end = start + rule.linger;
  // What it has in hand: a window's share at the start, and after each
  // window what it took beyond the share, at most one share more.
  constexpr uint64_t MOST = std::numeric_limits<uint64_t>::max();
  const uint64_t cap = rule.pace > MOST / 2 ? MOST : 2 * rule.pace;
  uint64_t window_from = taken();
  uint64_t credit = rule.pace;
  for (;;) {
    if (done()) co_return Kept::Done;
    const auto now = Clock::now();
    if (now >= end) co_return Kept::TooLong;
    if (owed && !owed()) {
      window_from = taken();
      credit = rule.pace;
      window_end = now + rule.linger;
    } else if (now >= window_end) {
      const uint64_t t = taken();
      const uint64_t took = t - std::min(t, window_from);
      const uint64_t had = std::min(cap, credit > MOST - took ? MOST : credit + took);
      if (had < rule.pace) co_return Kept::TooSlow;
      credit = had - rule.pace;
      window_from = t;
      window_end += rule.linger;
    }
    timer.expires_after(std::min<Clock::duration>(wait, std::min(window_end, end) - now));
    auto [ec] = co_await timer.async_wait(vl_core::async::use_tuple);
    // The run time is going away: nothing is kept for it.
    if (ec) co_return Kept::TooLong;
    wait = std::min(wait * 2, most);
  }
}

namespace {

using noise::HandshakeState;
using noise::Role;

// Records sealed or opened per socket write or read: one trip through the
// kernel and one wake-up of the other side for up to 256 KiB of data.
constexpr size_t BATCH_RECORDS = PIPE_CAPACITY / MAX_RECORD_PLAINTEXT + 1;
constexpr size_t RECORD_WIRE_MAX = 2 + noise::MAX_MESSAGE;

// A byte buffer taken when first needed and grown on demand up to a ceiling.
// Left unzeroed: only bytes written are read, and a handshake should not pay
// for clearing memory that an idle connection may never use.
class LazyBuffer {
 public:
  explicit LazyBuffer(size_t max) : max_(max) {}
  size_t size() const { return size_; }
  std::span<uint8_t> span() { return {p_.get(), size_}; }
  // Grows to at least `want` bytes (capped at the ceiling, at least doubling),
  // keeping the first `keep` bytes.
  void grow(size_t want, size_t keep = 0) {
    if (want <= size_) return;
    const size_t n = std::min(max_, std::max(want, 2 * size_));
    auto p = std::make_unique_for_overwrite<uint8_t[]>(n);
    if (keep > 0) std::memcpy(p.get(), p_.get(), keep);
    p_ = std::move(p);
    size_ = n;
  }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t size_ = 0;
  size_t max_;
};

// Wire bytes of the records that carry `n` plaintext bytes.
constexpr size_t wire_size(size_t n) {
  const size_t records = (n + MAX_RECORD_PLAINTEXT - 1) / MAX_RECORD_PLAINTEXT;
  return n + records * (2 + noise::TAG_LEN);
}

// The first read of a record reader: a connection that sends little keeps
// little; the buffer doubles each time a read fills it.
constexpr size_t FIRST_READ = 1024;

// What a connection has sent before its sealing counts as bulk work. A
// small exchange (a handshake's job, a small file) stays on its worker, where
// the application's writes reach the sealing without waking any thread; a
// stream that has carried this much is sealed and written on another worker,
// so that the application fills the pipe while the last batch is sealed and
// sent.
constexpr uint64_t BULK_BYTES = 8 * 1024 * 1024;

// What the application's writer shares with the two record tasks, so that
// it can tell how much the peer took and close the connection whatever the
// tasks wait for. The lock guards the pointers. `to_app` is set while the
// record reader holds it, which clears it under the lock before it lets go.
// The socket's writing half is the record writer's while it runs, then kept
// here, so that an abort still reaches the socket after the record writer
// has ended (its last bytes may wait in the kernel for a peer that never
// reads, while the record reader holds the socket open).
struct Link {
  Link(const asio::any_io_executor& ex, const Closing& rule) : writer_done(ex), drained(ex), let_go(ex), rule(rule) {}
  std::mutex m;
  ByteWriter* socket = nullptr;  // the record writer's, then `kept`
  BoxedWriter kept;
  PipeWriter* to_app = nullptr;  // the record reader's
  std::atomic<bool> aborted{false};
  std::atomic<bool> writer_ended{false};
  vl_core::async::Signal writer_done;
  // Plaintext the record writer has handed to the socket, ever: what the
  // application wrote less this waits in front of the socket. `drained` is
  // raised when it grows while the application's writer waits for it
  // (`drain_waits`), and at the end of either task.
  std::atomic<uint64_t> on_socket{0};
  std::atomic<bool> drain_waits{false};
  vl_core::async::Signal drained;
  // Why the socket refused the record writer's bytes (a partner given up by
  // the connection's watch, a reset): what the application's writes
  // then fail with, rather than the pipe's own "broken pipe".
  std::error_code socket_failed;
  // The application's ends still held (its reader and its writer); when the
  // last goes, `let_go` wakes the closing task. `reader_ended`: the record
  // reader has let go of the socket's reading half.
  std::atomic<int> app_ends{2};
  vl_core::async::Signal let_go;
  std::atomic<bool> reader_ended{false};
  // The closing rule as it was when the connection was secured.
  const Closing rule;
  // Where the plaintext went on the wire, for `plain_taken`: the batches the
  // socket's peer has not acknowledged whole yet, oldest first, and the
  // plaintext of those it has. Under the lock.
  struct Batch {
    uint64_t wire_at, wire_len, plain_at, plain_len;
  };
  std::deque<Batch> batches;
  uint64_t plain_settled = 0;
  static constexpr size_t SETTLE_AFTER = 64;

  // With the lock held.
  void settle_batches(uint64_t wire) {
    while (!batches.empty() && wire >= batches.front().wire_at + batches.front().wire_len) {
      plain_settled = batches.front().plain_at + batches.front().plain_len;
      batches.pop_front();
    }
  }

  void end_let_go() {
    if (app_ends.fetch_sub(1) == 1) let_go.raise();
  }

  // Returns once the record writer has sealed and written everything, the
  // closing record last, and shut the socket's direction down, and the
  // socket's peer has acknowledged it all; or once the connection is gone or
  // aborted.
  asio::awaitable<void> sent() {
    while (!writer_ended.load()) {
      if (auto failed = co_await writer_done.wait()) co_return;
    }
    ByteWriter* kept_socket = nullptr;
    {
      std::lock_guard lk(m);
      kept_socket = kept.get();
    }
    // Kept until the link goes, which the caller holds.
    if (kept_socket && !aborted.load()) co_await kept_socket->sent();
  }

  void failed(std::error_code ec) {
    std::lock_guard lk(m);
    if (!socket_failed) socket_failed = ec;
  }
  std::error_code why(std::error_code ec) {
    if (ec != asio::error::broken_pipe) return ec;
    std::lock_guard lk(m);
    return socket_failed ? socket_failed : ec;
  }

  // Ends both record tasks now: the socket is reset, and a record reader
  // parked on a full pipe is let go.
  void abort() {
    aborted.store(true);
    {
      std::lock_guard lk(m);
      if (socket) socket->abort();
      if (to_app) to_app->abort();
    }
    drained.raise();
  }
  void handed(size_t n) {
    on_socket.fetch_add(n);
    if (drain_waits.exchange(false)) drained.raise();
  }
  void limit_unsent(size_t bytes) {
    std::lock_guard lk(m);
    if (ByteWriter* s = socket ? socket : kept.get()) s->limit_unsent(bytes);
  }
  uint64_t taken() {
    std::lock_guard lk(m);
    return socket ? socket->taken() : 0;
  }
  // A batch of records about to go to the socket, which has taken `wire_at`
  // bytes before it: where its plaintext lies on the wire.
  void batch(uint64_t wire_at, uint64_t wire_len, uint64_t plain_at, uint64_t plain_len) {
    std::lock_guard lk(m);
    const ByteWriter* s = socket ? socket : kept.get();
    // Batches the peer has acknowledged whole go once a few have gathered,
    // so that a stream nobody asks about keeps only those still on their
    // way, and a stream of small messages looks at its socket seldom.
    if (s && batches.size() >= SETTLE_AFTER) settle_batches(s->taken());
    batches.push_back(Batch{wire_at, wire_len, plain_at, plain_len});
  }
  // The plaintext the socket's peer acknowledged: its acknowledged wire
  // bytes traced back through the batches they carried. A batch the peer
  // has part of counts that share of its plaintext, so that the count moves
  // with every acknowledgement, also while one batch takes a slow line
  // seconds; the records' own bytes make the share at most one record ahead.
  uint64_t plain_taken() {
    std::lock_guard lk(m);
    const ByteWriter* s = socket ? socket : kept.get();
    if (!s) return plain_settled;
    const uint64_t wire = s->taken();
    settle_batches(wire);
    if (batches.empty() || wire <= batches.front().wire_at) return plain_settled;
    const Batch& b = batches.front();
    const uint64_t share = static_cast<uint64_t>(static_cast<long double>(wire - b.wire_at) * b.plain_len / b.wire_len);
    return std::max(plain_settled, b.plain_at + std::min(share, b.plain_len));
  }
  bool socket_unsettled() {
    std::lock_guard lk(m);
    const ByteWriter* s = socket ? socket : kept.get();
    return s && s->unsettled();
  }
  bool socket_unsent() {
    std::lock_guard lk(m);
    const ByteWriter* s = socket ? socket : kept.get();
    return s && s->unsent();
  }
  // The socket's writing half, the record writer's or kept after it; it
  // lives as long as the link.
  ByteWriter* socket_writer() {
    std::lock_guard lk(m);
    return socket ? socket : kept.get();
  }
};

// The sending direction's state, handed whole to the worker it moves to.
struct RecordWriter {
  RecordWriter(std::unique_ptr<PipeReader> f, noise::CipherState k, BoxedWriter s, std::shared_ptr<Link> l)
      : from_app(std::move(f)), key(std::move(k)), socket(std::move(s)), link(std::move(l)) {
    bool abort_now = false;
    {
      std::lock_guard lk(link->m);
      link->socket = socket.get();
      abort_now = link->aborted.load();
    }
    if (abort_now) socket->abort();
  }
  ~RecordWriter() {
    {
      std::lock_guard lk(link->m);
      link->kept = std::move(socket);
    }
    link->writer_ended.store(true);
    link->writer_done.raise();
    link->drained.raise();
  }
  std::unique_ptr<PipeReader> from_app;
  noise::CipherState key;
  BoxedWriter socket;
  std::shared_ptr<Link> link;
  uint64_t nonce = 0;
  uint64_t sent = 0;
  bool placed = false;         // on the worker it stays on
  std::shared_ptr<void> seat;  // counted there once moved
};

// The application's writer: the pipe to the record writer, and the link to
// the connection below it.
class ChannelWriter final : public ByteWriter {
 public:
  ChannelWriter(std::unique_ptr<PipeWriter> pipe, std::shared_ptr<Link> link)
      : pipe_(std::move(pipe)), link_(std::move(link)) {}
  ~ChannelWriter() override {
    // The pipe's end first: the record writer then sends the closing record.
    pipe_.reset();
    link_->end_let_go();
  }
  asio::awaitable<std::error_code> write_all(std::span<const uint8_t> buf) override {
    const auto failed = co_await pipe_->write_all(buf);
    if (!failed) written_.fetch_add(buf.size(), std::memory_order_relaxed);
    co_return link_->why(failed);
  }
  asio::awaitable<std::error_code> flush() override { co_return link_->why(co_await pipe_->flush()); }
  asio::awaitable<std::error_code> shutdown() override { return pipe_->shutdown(); }
  // The plaintext the socket's peer acknowledged, in the units of what the
  // application wrote (`written`): the pipe in front of the socket frees
  // room only a batch at a time.
  uint64_t taken() const override { return link_->plain_taken(); }
  uint64_t written() const override { return written_.load(); }
  asio::awaitable<void> sent() override { return link_->sent(); }
  void abort() override {
    link_->abort();
    pipe_->abort();
  }
  void limit_unsent(size_t bytes) override { link_->limit_unsent(bytes); }
  // First everything handed to the socket, then the socket's peer
  // acknowledged it all.
  asio::awaitable<bool> settled() override { return handed_then(&ByteWriter::settled); }
  // First everything handed to the socket, then the socket put it all on
  // the wire; as `settled`, but without waiting for the acknowledgement.
  asio::awaitable<bool> all_left() override { return handed_then(&ByteWriter::all_left); }
  // Bytes in front of the socket (in the pipe, or in records being sealed
  // and written), or in the socket unacknowledged.
  bool unsettled() const override {
    if (link_->aborted.load()) return false;
    return in_front() || link_->socket_unsettled();
  }
  // Bytes in front of the socket, or in it not yet on the wire. A batch
  // counts as in front of the socket until the socket has taken all of it.
  bool unsent() const override {
    if (link_->aborted.load()) return false;
    return in_front() || link_->socket_unsent();
  }
  // What waits in the pipe and in the records being sealed and written is
  // what was written less what the record writer has handed to the socket;
  // the record writer wakes this wait after each batch the socket took.
  asio::awaitable<void> unsent_below(size_t bytes) override {
    auto room = [&] {
      return written_.load() - link_->on_socket.load() < bytes || link_->aborted.load() || link_->writer_ended.load();
    };
    while (!room()) {
      // Asked for before the second look, so a batch handed in between still wakes the wait.
      link_->drain_waits.store(true);
      if (room()) co_return;
      if (auto cancelled = co_await link_->drained.wait()) co_return;
    }
  }

 private:
  // Waits until everything written was handed to the socket (the record
  // writer wakes the wait after each batch), then for the socket's own
  // `step`. A cancel ends the first wait early, and then the second is not
  // begun.
  asio::awaitable<bool> handed_then(asio::awaitable<bool> (ByteWriter::*step)()) {
    co_await unsent_below(1);
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
    // The record writer stopped short: the connection failed or was aborted.
    if (link_->aborted.load() || written_.load() > link_->on_socket.load()) co_return false;
    ByteWriter* socket = link_->socket_writer();
    co_return socket && co_await (socket->*step)();
  }
  // Something written waits in front of the socket for a record writer that still runs.
  bool in_front() const { return !link_->writer_ended.load() && written_.load() > link_->on_socket.load(); }

  std::unique_ptr<PipeWriter> pipe_;
  std::shared_ptr<Link> link_;
  // Plaintext the pipe took, ever; only the writing task adds to it, and
  // `unsettled` reads it from anywhere.
  std::atomic<uint64_t> written_{0};
};

// The application's reader: the pipe from the record reader. Its end, with
// the writer's, hands the connection to the closing task.
class ChannelReader final : public ByteReader {
 public:
  ChannelReader(std::unique_ptr<PipeReader> pipe, std::shared_ptr<Link> link)
      : pipe_(std::move(pipe)), link_(std::move(link)) {}
  ~ChannelReader() override {
    // The pipe's end first: a record that comes after it is refused.
    pipe_.reset();
    link_->end_let_go();
  }
  asio::awaitable<std::pair<std::error_code, size_t>> read_some(std::span<uint8_t> buf) override {
    return pipe_->read_some(buf);
  }
  std::error_code end_cause() const override { return pipe_->end_cause(); }

 private:
  std::unique_ptr<PipeReader> pipe_;
  std::shared_ptr<Link> link_;
};

// The closing record: an authenticated record with no plaintext, sent as the
// last record when the application ends its direction, so that the peer can
// tell a deliberate close from a connection that was cut (a process killed, a
// reset): only the holder of the key can make it. A reader that does not
// know it takes it as a record of no bytes, as before; an empty record
// followed by more data is no close.
asio::awaitable<void> send_closing_record(noise::CipherState& key, uint64_t nonce, ByteWriter& socket) {
  std::array<uint8_t, 2 + noise::TAG_LEN> wire{};
  wire[0] = static_cast<uint8_t>(noise::TAG_LEN);
  if (!key.encrypt(nonce, {}, {}, std::span(wire).subspan(2))) co_return;
  if (auto failed = co_await socket.write_all(wire)) co_return;
  (void)co_await socket.flush();
}

// Application to network: take what the pipe holds, seal it into records
// straight from the pipe's ring, send them with one write. The wire buffer is
// taken at the first data and grows with the batches it carries.
asio::awaitable<void> record_writer(std::unique_ptr<RecordWriter> held) {
  auto& w = *held;
  LazyBuffer wire_buf(BATCH_RECORDS * RECORD_WIRE_MAX);
  for (;;) {
    if (!w.placed && w.sent >= BULK_BYTES) {
      // Between batches nothing is in flight: the state moves whole.
      w.placed = true;
      const auto here = co_await asio::this_coro::executor;
      const auto there = vl_core::async::other_worker(here);
      if (&asio::query(there, asio::execution::context) != &asio::query(here, asio::execution::context)) {
        w.seat = vl_core::async::count_connection(there);
        vl_core::async::spawn(there, record_writer(std::move(held)));
        co_return;
      }
    }
    auto q = w.from_app->queued();
    if (w.link->aborted.load()) break;
    if (q.size() == 0) {
      if (q.ended) {
        co_await send_closing_record(w.key, w.nonce, *w.socket);
        break;
      }
      if (auto failed = co_await w.from_app->readable()) break;
      continue;
    }
    wire_buf.grow(wire_size(q.first.size()) + wire_size(q.second.size()));
    const auto wire = wire_buf.span();
    size_t used = 0, taken = 0;
    bool sealed = true;
    for (auto part : {q.first, q.second}) {
      while (!part.empty()) {
        const size_t n = std::min(part.size(), MAX_RECORD_PLAINTEXT);
        const size_t len = n + noise::TAG_LEN;
        if (used + 2 + len > wire.size()) break;
        sealed = w.key.encrypt(w.nonce, {}, part.first(n), wire.subspan(used + 2, len));
        if (!sealed) break;
        ++w.nonce;
        wire[used] = static_cast<uint8_t>(len);
        wire[used + 1] = static_cast<uint8_t>(len >> 8);
        used += 2 + len;
        taken += n;
        part = part.subspan(n);
      }
    }
    // The plaintext is in the records now: let the application refill the
    // pipe while the socket write runs.
    w.from_app->consume(taken);
    w.sent += taken;
    if (used > 0) {
      w.link->batch(w.socket->written(), used, w.sent - taken, taken);
      auto failed = co_await w.socket->write_all(wire.first(used));
      if (!failed) failed = co_await w.socket->flush();
      if (failed) {
        // Before the pipe's end lets the application's writes fail.
        w.link->failed(failed);
        break;
      }
      w.link->handed(taken);
    }
    if (!sealed) break;
  }
  (void)co_await w.socket->shutdown();
}

// What a peer may still send once the application no longer reads: what it
// had in its pipe and socket when our end came, a few MiB on a fast link.
// A peer that sends more floods a connection it should be closing, and is
// reset.
constexpr uint64_t THROWN_AWAY_MOST = 16 * 1024 * 1024;

// Network to application: read what the socket holds, open every complete
// record in it, in place into the pipe's ring where it fits. Once the
// application has let go of its reader, the records go on being read and
// thrown away unopened, their nonces counted, so that the peer is never
// held up by a full window and its end can still be read: only a closing
// record is opened (a tag's worth of work), to tell it from a forged one.
// Past `THROWN_AWAY_MOST` of them, `flooded` is set and the direction ends.
// Returns at the first fault or the end of the socket, with why the
// direction ended: nothing when the last record was the closing one,
// otherwise the socket's error or `cut_off`. The read buffer grows only
// when a read fills it, so what a peer announces costs nothing until it is
// sent.
asio::awaitable<std::error_code> open_records(ByteReader& socket, noise::CipherState& key, PipeWriter& to_app,
                                              bool& flooded) {
  const std::error_code cut = StreamErrc::cut_off;
  uint64_t thrown_away = 0;  // wire bytes read since nobody reads the pipe
  bool closed = false;  // the last record opened was the closing record
  bool discarding = false;  // nobody reads the pipe any more
  LazyBuffer in_buf(BATCH_RECORDS * RECORD_WIRE_MAX);
  // For a record that does not fit the ring's free run.
  LazyBuffer plain_buf(MAX_RECORD_PLAINTEXT);
  size_t start = 0, end = 0;  // unread bytes of `in`
  uint64_t nonce = 0;
  for (;;) {
    const auto in = in_buf.span();
    while (end - start >= 2) {
      const size_t n = in[start] | static_cast<size_t>(in[start + 1]) << 8;
      if (n < noise::TAG_LEN) co_return cut;
      if (end - start < 2 + n) break;
      const auto ct = std::span<const uint8_t>(in).subspan(start + 2, n);
      const size_t len = n - noise::TAG_LEN;
      closed = len == 0;
      bool delivered = false;
      while (!discarding && !delivered) {
        auto [ec, room] = to_app.room(len);
        if (ec) {
          discarding = true;
          break;
        }
        if (room.size() >= len) {
          // Not queued before commit, so a record that fails to open leaves nothing behind.
          if (!key.decrypt(nonce, {}, ct, room.first(len))) co_return cut;
          to_app.commit(len);
          delivered = true;
        } else if (!room.empty()) {
          plain_buf.grow(MAX_RECORD_PLAINTEXT);
          auto pt = plain_buf.span().first(len);
          if (!key.decrypt(nonce, {}, ct, pt)) co_return cut;
          const auto failed = co_await to_app.write_all(pt);
          discarding = static_cast<bool>(failed);
          delivered = true;
        } else {
          // Awaited apart from any condition: g++ 12 miscompiles an await there.
          const auto failed = co_await to_app.writable(len);
          discarding = static_cast<bool>(failed);
        }
      }
      if (!delivered) {
        if (closed && !key.decrypt(nonce, {}, ct, {})) co_return cut;
        thrown_away += 2 + n;
        if (thrown_away > THROWN_AWAY_MOST) {
          flooded = true;
          co_return cut;
        }
      }
      ++nonce;
      start += 2 + n;
    }
    if (start == end) start = end = 0;
    if (start > 0 && in.size() - end < std::min(RECORD_WIRE_MAX, in.size() / 2)) {
      std::memmove(in.data(), in.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == in_buf.size()) in_buf.grow(std::max(FIRST_READ, 2 * in_buf.size()), end);
    auto [ec, got] = co_await socket.read_some(in_buf.span().subspan(end));
    if (closed) {
      // A reset after the peer closed (it dropped the socket with our data
      // unread) still ends a closed direction.
      if (ec || got == 0) co_return std::error_code{};
    }
    if (ec && ec != asio::error::eof) co_return ec;
    if (got == 0) co_return cut;
    end += got;
  }
}

// Any fault ends this direction: the application then reads end of stream
// after the good data, and learns from the reader's `end_cause` whether the
// peer closed it.
asio::awaitable<void> record_reader(BoxedReader socket, noise::CipherState key,
                                    std::unique_ptr<PipeWriter> to_app, std::shared_ptr<Link> link) {
  {
    std::lock_guard lk(link->m);
    link->to_app = to_app.get();
  }
  if (link->aborted.load()) to_app->abort();
  bool flooded = false;
  const auto cause = co_await open_records(*socket, key, *to_app, flooded);
  // A peer that floods a connection nobody reads any more is cut.
  if (flooded) link->abort();
  to_app->end_with(cause);
  {
    std::lock_guard lk(link->m);
    link->to_app = nullptr;
  }
  socket.reset();
  link->reader_ended.store(true);
}

// Raises `sent` once the record writer has ended and the peer has
// acknowledged everything, or the connection is gone.
asio::awaitable<void> wait_sent(std::shared_ptr<Link> link, std::shared_ptr<std::atomic<bool>> sent) {
  co_await link->sent();
  sent->store(true);
}

// Parked until the application has let go of both ends; then the
// connection is closed in order under the closing rule. First what is left
// to send goes on, the closing record and our end of the stream (FIN) last,
// while the peer keeps taking it at the rule's pace; then the peer's own end
// is awaited for one more `linger`, while the record reader throws away what
// the peer still sends. Both record tasks have then ended, and the last
// holder of the link closes the socket normally: nothing unread is left in
// it, so the close is no reset, and a hop between us and the peer that
// passes resets on has nothing to pass. A peer that falls behind the rule,
// or never ends its side, is reset: then the kernel's acknowledgement of
// our bytes is all it has, which is what its own kernel holds.
asio::awaitable<void> close_when_let_go(std::shared_ptr<Link> link) {
  while (link->app_ends.load() > 0) {
    if (auto cancelled = co_await link->let_go.wait()) co_return;
  }
  if (link->aborted.load()) co_return;
  // Nothing can follow what is left, so nothing of ours holds it back: the
  // partner alone sets the pace the rule judges.
  link->limit_unsent(ByteWriter::NO_UNSENT_LIMIT);
  const auto started = std::chrono::steady_clock::now();
  auto all_sent = std::make_shared<std::atomic<bool>>(false);
  const auto ex = co_await asio::this_coro::executor;
  vl_core::async::spawn(ex, wait_sent(link, all_sent));
  // Named, not made inside the awaited call: g++ 12 destroys such
  // temporaries of a `co_await` expression twice.
  std::function<uint64_t()> taken = [link] { return link->taken(); };
  std::function<bool()> sent = [link, all_sent] { return all_sent->load() || link->aborted.load(); };
  auto kept = co_await keep_while_taking(taken, sent, link->rule);
  if (kept == Kept::Done && !link->aborted.load()) {
    // The peer has everything; it owes only its end, and may take no more
    // than one `linger` for it, within what is left of the total.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const Closing last{link->rule.linger, std::numeric_limits<uint64_t>::max(),
                       std::min(link->rule.linger, std::max(link->rule.total - spent, std::chrono::milliseconds(0)))};
    std::function<bool()> ended = [link] { return link->reader_ended.load(); };
    kept = co_await keep_while_taking(taken, ended, last);
  }
  if (kept != Kept::Done || !link->reader_ended.load() || !link->writer_ended.load()) link->abort();
}

SecureError framework(noise::NoiseErrc e) { return SecureError::handshake(std::string(noise::text(e))); }

}  // namespace

asio::awaitable<SecureResult<std::vector<uint8_t>>> read_handshake(ByteReader& r) {
  uint8_t head[2];
  if (auto ec = co_await read_exact(r, head)) co_return fail(SecureError::io(ec));
  const size_t n = head[0] | static_cast<size_t>(head[1]) << 8;
  if (n == 0) co_return fail(SecureError::bad_frame(0));
  std::vector<uint8_t> msg;
  if (auto ec = co_await read_exact_growing(r, n, msg)) co_return fail(SecureError::io(ec));
  co_return msg;
}

asio::awaitable<vl_core::Status<SecureError>> write_handshake(ByteWriter& w, std::span<const uint8_t> msg) {
  std::vector<uint8_t> frame(2 + msg.size());
  frame[0] = static_cast<uint8_t>(msg.size());
  frame[1] = static_cast<uint8_t>(msg.size() >> 8);
  std::copy(msg.begin(), msg.end(), frame.begin() + 2);
  if (auto ec = co_await w.write_all(frame)) co_return fail(SecureError::io(ec));
  if (auto ec = co_await w.flush()) co_return fail(SecureError::io(ec));
  co_return ok_unit;
}

namespace {

// The longest message this side writes: XX with empty payloads (e, then
// e, ee, s, es with the key and the empty payload sealed).
constexpr size_t OWN_MESSAGE_MAX = 2 * noise::DH_LEN + 2 * noise::TAG_LEN;

// One step of the handshake: this side writes the next message.
asio::awaitable<vl_core::Status<SecureError>> send_next(HandshakeState& hs, Conn& conn) {
  std::vector<uint8_t> buf(OWN_MESSAGE_MAX);
  auto n = hs.write_message({}, buf);
  if (!n) co_return fail(framework(n.error()));
  buf.resize(*n);
  co_return co_await write_handshake(*conn.writer, buf);
}

// One step of the handshake: this side reads the next message (its payload is
// ignored). Buffers are sized by what the peer sent, not by the largest message.
asio::awaitable<vl_core::Status<SecureError>> receive_next(HandshakeState& hs, Conn& conn) {
  VL_CO_TRY(auto msg, co_await read_handshake(*conn.reader));
  std::vector<uint8_t> payload(msg.size());
  auto n = hs.read_message(msg, payload);
  if (!n) co_return fail(framework(n.error()));
  co_return ok_unit;
}

}  // namespace

asio::awaitable<SecureResult<SecureConn>> connect(Conn conn, vl_core::crypto::Key32 static_private) {
  HandshakeState hs(Role::Initiator, static_private);
  vl_core::crypto::cleanse(static_private);
  VL_CO_TRY_STATUS(co_await send_next(hs, conn));
  VL_CO_TRY_STATUS(co_await receive_next(hs, conn));
  VL_CO_TRY_STATUS(co_await send_next(hs, conn));
  co_return co_await finish(std::move(hs), std::move(conn));
}

asio::awaitable<SecureResult<SecureConn>> accept(Conn conn, vl_core::crypto::Key32 static_private) {
  HandshakeState hs(Role::Responder, static_private);
  vl_core::crypto::cleanse(static_private);
  VL_CO_TRY_STATUS(co_await receive_next(hs, conn));
  VL_CO_TRY_STATUS(co_await send_next(hs, conn));
  VL_CO_TRY_STATUS(co_await receive_next(hs, conn));
  co_return co_await finish(std::move(hs), std::move(conn));
}

asio::awaitable<SecureResult<SecureConn>> finish(HandshakeState hs, Conn conn) {
  if (!hs.remote_static()) co_return fail(SecureError::handshake("peer did not present a static key"));

  const auto& hh = hs.handshake_hash();
  vl_core::crypto::Blake3 sas;
  sas.update(vl_core::labels::SAS_LABEL);
  sas.update(std::span<const uint8_t>(hh));

  auto keys = hs.into_transport();
  if (!keys) co_return fail(framework(keys.error()));

  auto ex = co_await asio::this_coro::executor;
  auto pipe = duplex_pipe(ex, PIPE_CAPACITY);
  auto link = std::make_shared<Link>(ex, closing());
  vl_core::async::spawn(ex, record_writer(std::make_unique<RecordWriter>(std::move(pipe.b.reader), std::move(keys->send),
                                                                        std::move(conn.writer), link)));
  vl_core::async::spawn(ex, record_reader(std::move(conn.reader), std::move(keys->recv), std::move(pipe.b.writer), link));
  vl_core::async::spawn(ex, close_when_let_go(link));
  co_return SecureConn{conn.peer, std::make_unique<ChannelReader>(std::move(pipe.a.reader), link),
                       std::make_unique<ChannelWriter>(std::move(pipe.a.writer), link),
                       *hs.remote_static(), sas.finalize(), conn.route, std::move(conn.life)};
}

}  // namespace secure
}  // namespace vl_transport
