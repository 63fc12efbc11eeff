#include "vl_session/stream/stream.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>

#include "vl_core/async/task.h"
#include "vl_core/async/timeout.h"
#include "vl_core/async/use.h"
#include "vl_transport/secure.h"

namespace vl_session::stream {

using vl_core::AnyError;

asio::awaitable<vl_core::Result<std::optional<DesktopMsg>, AnyError>> read_msg(vl_transport::ByteReader& r) {
  std::array<uint8_t, 5> head{};
  size_t got = 0;
  while (got < head.size()) {
    auto [ec, n] = co_await r.read_some(std::span(head).subspan(got));
    // An end inside a header is a clean end: the peer stopped between messages.
    if (ec == vl_transport::StreamErrc::early_eof || ec == asio::error::eof) co_return std::nullopt;
    if (ec) co_return vl_core::fail(AnyError(ec.message()));
    if (n == 0) co_return std::nullopt;
    got += n;
  }
  const uint8_t kind = head[0];
  const uint32_t len = uint32_t(head[1]) | uint32_t(head[2]) << 8 | uint32_t(head[3]) << 16 | uint32_t(head[4]) << 24;
  const uint32_t limit = kind == KIND_FRAME ? MAX_FRAME_BODY : MAX_BODY;
  if (len > limit)
    co_return vl_core::fail(
        AnyError("peer sent a " + std::to_string(len) + " byte message; the limit is " + std::to_string(limit)));
  DesktopMsg m{kind, std::vector<uint8_t>(len)};
  if (len > 0) {
    if (auto ec = co_await vl_transport::read_exact(r, m.body)) {
      if (ec == asio::error::eof) ec = vl_transport::StreamErrc::early_eof;
      co_return vl_core::fail(AnyError(ec.message()));
    }
  }
  co_return std::optional<DesktopMsg>(std::move(m));
}

// ---- writer queue ----

void WriterLoad::ended(bool stalled) {
  stalled_.store(stalled);
  ended_.store(true);
  moved_.raise();
  wake_bulk_waiters();
}

void WriterLoad::wait_bulk_room(size_t next, std::chrono::milliseconds period) {
  std::unique_lock lock(bulk_mu_);
  // Counted before the look, so a piece that leaves meanwhile wakes the wait.
  bulk_waiters_.fetch_add(1);
  bulk_cv_.wait_for(lock, period, [&] { return bulk_room(next); });
  bulk_waiters_.fetch_sub(1);
}

void WriterLoad::wake_bulk_waiters() {
  if (bulk_waiters_.load() == 0) return;
  { std::lock_guard lock(bulk_mu_); }
  bulk_cv_.notify_all();
}

void WriterLoad::bulk_gone(size_t body_size) {
  bulk_.fetch_sub(body_size);
  wake_bulk_waiters();
}

void WriterLoad::pace(const LinkPace::Bounds& b) {
  bulk_budget_.store(b.queued);
  piece_.store(b.piece);
  budget_until_.store((Clock::now() + SPEED_LIFE).time_since_epoch().count());
  // A renewed budget may let a waiting sender go on, even one no larger.
  wake_bulk_waiters();
}

// ---- the link's pace ----

LinkPace::Bounds LinkPace::bounds_for(uint64_t took) {
  const auto moment = took * uint64_t(BULK_MOMENT.count()) / uint64_t(BULK_TIME.count());
  const auto total = size_t(std::clamp<uint64_t>(took, BULK_LEAST, std::max<uint64_t>(BULK_MOST, moment)));
  Bounds b;
  b.total = total;
  // The socket sends from what it holds unsent while the writer task and
  // the channel below it are woken to bring more; an eighth each keeps them
  // busy. The senders' queue gets the most: on a fast link a sender that is
  // slow to be scheduled is what leaves the link idle, and its queued pieces
  // carry the link across that while it reads the next.
  b.unsent = total / 8;
  b.ahead = total / 8;
  b.queued = total - b.unsent - b.ahead;
  // A piece is what the link takes in `PIECE_TIME`, so a slow link gets
  // small ones, but never fewer than three pieces with their ids fit in the
  // queue's part: a sender reading the next one then finds the link still
  // busy with those before it. A fast link gets the largest pieces, which
  // cost a quarter of the messages of pieces an eighth of `BULK_MOST`.
  const uint64_t paced = std::max<uint64_t>(took * uint64_t(PIECE_TIME.count()) / uint64_t(BULK_TIME.count()),
                                            BULK_LEAST / 8);
  b.piece = size_t(std::clamp<uint64_t>(std::min<uint64_t>(paced, b.queued / 3 - 8), 1, MOST_PIECE));
  return b;
}

LinkPace::LinkPace(Clock::time_point now, uint64_t taken) : bounds_(bounds_for(0)) { looks_.push_back({now, taken}); }

bool LinkPace::look(Clock::time_point now, uint64_t taken) {
  if (now - looks_.back().at >= SPEED_LIFE) {
    // The bytes before the pause may have gone at a speed the link no longer has.
    looks_.clear();
    looks_.push_back({now, taken});
    bounds_ = bounds_for(0);
    return false;
  }
  if (now - looks_.back().at < LOOK) return false;
  looks_.push_back({now, taken});
  // One look older than the span stays, as its start.
  while (looks_.size() > 2 && looks_[1].at <= now - BULK_TIME) looks_.pop_front();
  bounds_ = bounds_for(took_over(BULK_TIME, now, taken));
  return true;
}

// What the peer took over the last `span`: since the newest look at least
// that old, at that rate over `span`; since the first look when none is, and
// then only what it took.
uint64_t LinkPace::took_over(Clock::duration span, Clock::time_point now, uint64_t taken) const {
  const Look* from = &looks_.front();
  for (const auto& l : looks_) {
    if (l.at > now - span) break;
    from = &l;
  }
  const uint64_t bytes = taken - std::min(taken, from->taken);
  const auto over = now - from->at;
  if (over <= span) return bytes;
  return uint64_t(double(bytes) * std::chrono::duration<double>(span).count() /
                  std::chrono::duration<double>(over).count());
}

struct MsgSender::Holder {
  Holder(vl_core::async::Queue<DesktopMsg> q, std::shared_ptr<WriterLoad> load) : q(std::move(q)), load(std::move(load)) {}
  ~Holder() { q.close(); }
  vl_core::async::Queue<DesktopMsg> q;
  std::shared_ptr<WriterLoad> load;
};

bool MsgSender::send(DesktopMsg m) const {
  if (!h_) return false;
  // Counted before it is queued, so that the writer never takes off more than was put on.
  const uint8_t kind = m.kind;
  const size_t size = m.body.size();
  h_->load->queued(kind, size);
  if (h_->q.try_send(std::move(m))) return true;
  h_->load->taken(kind, size);
  if (kind == KIND_CHUNK) h_->load->bulk_gone(size);
  return false;
}

bool MsgSender::send_piece(std::vector<uint8_t> body, size_t room) const {
  if (!h_) return false;
  const size_t size = body.size();
  if (room > size) h_->load->bulk_gone(room - size);
  h_->load->queued(KIND_CHUNK, size, true);
  if (h_->q.try_send(DesktopMsg{KIND_CHUNK, std::move(body)})) return true;
  h_->load->bulk_gone(size);
  return false;
}

bool MsgSender::bulk_room(size_t next) const { return !h_ || h_->load->bulk_room(next); }

bool MsgSender::take_bulk_room(size_t next) const { return !h_ || h_->load->take_bulk_room(next); }

size_t MsgSender::piece() const { return h_ ? h_->load->piece() : MOST_PIECE; }

void MsgSender::give_back(size_t room) const {
  if (h_) h_->load->bulk_gone(room);
}

void MsgSender::wait_bulk_room(size_t next, std::chrono::milliseconds period) const {
  if (h_) h_->load->wait_bulk_room(next, period);
}

WriterQueue WriterQueue::make(const asio::any_io_executor& ex, WriterLoad::Clock::duration stall_limit) {
  auto q = vl_core::async::Queue<DesktopMsg>::unbounded(ex);
  WriterQueue w{MsgSender{}, q, std::make_shared<WriterLoad>(ex, stall_limit)};
  w.tx.h_ = std::make_shared<MsgSender::Holder>(q, w.load);
  return w;
}

// ---- reader task ----

struct ReaderStop::State {
  explicit State(asio::any_io_executor strand) : strand(std::move(strand)) {}
  asio::any_io_executor strand;  // the task's own; the signal is used only on it
  asio::cancellation_signal signal;
  bool stopped = false;
};

void ReaderStop::stop() const {
  if (!s_) return;
  asio::post(s_->strand, [s = s_] {
    if (s->stopped) return;
    s->stopped = true;
    s->signal.emit(asio::cancellation_type::terminal);
  });
}

namespace {
asio::awaitable<void> reader_task(vl_transport::BoxedReader reader, ReaderSink sink,
                                  std::shared_ptr<ReaderStop::State> st) {
  std::error_code cause;
  for (;;) {
    auto r = co_await read_msg(*reader);
    // A stop that came between two reads finds no read to cancel.
    if (st->stopped) co_return;
    if (!r.ok()) {
      co_await sink.put(ReaderItem(std::move(r).error()));
      break;
    }
    if (!r->has_value()) {
      cause = reader->end_cause();
      break;
    }
    const bool taken = co_await sink.put(ReaderItem(std::move(**r)));
    if (st->stopped) co_return;
    if (!taken) break;
  }
  reader.reset();
  if (sink.end) sink.end(cause);
}
}  // namespace

ReaderStop spawn_reader_into(const asio::any_io_executor& ex, vl_transport::BoxedReader reader, ReaderSink sink) {
  ReaderStop h;
  h.s_ = std::make_shared<ReaderStop::State>(vl_core::async::fresh_strand(ex));
  asio::co_spawn(h.s_->strand, reader_task(std::move(reader), std::move(sink), h.s_),
                 asio::bind_cancellation_slot(h.s_->signal.slot(), [st = h.s_](std::exception_ptr e) {
                   // A stopped task may end by throwing from the wait it was in.
                   if (e && !st->stopped) vl_core::async::task_failed(e);
                 }));
  return h;
}

vl_core::async::Queue<ReaderItem> spawn_reader(const asio::any_io_executor& ex, vl_transport::BoxedReader reader) {
  vl_core::async::Queue<ReaderItem> q(ex, READER_QUEUE);
  ReaderSink sink{[q](ReaderItem item) mutable -> asio::awaitable<bool> { co_return co_await q.send(std::move(item)); },
                  [q](std::error_code) mutable { q.close(); }};
  spawn_reader_into(ex, std::move(reader), std::move(sink));
  return q;
}

// ---- writer task ----

// Shared by the writer task, its stall watch and the handle. The lock guards
// `writer`, which stays alive after the task has ended until the connection
// is closed (or the last of them lets go), so that the connection can be
// closed even then (a secure channel may still be sending what the task
// handed it).
struct WriterHandle::State {
  explicit State(const asio::any_io_executor& ex) : done(ex) {}
  vl_core::async::Signal done;
  std::atomic<bool> ended{false};
  std::atomic<bool> stalled{false};
  // Writing, or waiting for what was written to leave: the peer owes progress.
  std::atomic<bool> busy{false};
  // The session is ending: frames and pieces of files still queued are dropped.
  std::atomic<bool> dropping{false};
  // Grows at every write the stream completed: progress of a stream that
  // cannot count what its peer took.
  std::atomic<uint64_t> steps{0};
  mutable std::mutex m;
  vl_transport::BoxedWriter writer;
  bool aborted = false;
  bool finished = false;      // the task is past its last use of the writer
  // The session has ended: let go once the task has. From here on the
  // closing rule judges the drain, and the stall watch no longer does.
  bool close_at_end = false;

  void abort() {
    std::lock_guard lk(m);
    abort_locked();
  }
  void abort_locked() {
    aborted = true;
    if (writer) writer->abort();
    // Past the task's end the writer only holds the connection open: let it
    // go now rather than with the last of the task's watchers.
    if (finished) writer.reset();
  }
  // The task's end. Once the session has ended, the writer is let go: its
  // stream closes the connection in order (a secure channel waits for the
  // peer's own end under the closing rule), with no reset that a hop on the
  // way would pass on over bytes still travelling to us.
  void finish() {
    std::lock_guard lk(m);
    finished = true;
    if (aborted) abort_locked();
    else if (close_at_end) writer.reset();
  }
  // True when the task has ended already (the writer is let go now).
  bool close_when_finished() {
    std::lock_guard lk(m);
    close_at_end = true;
    if (finished && !aborted) writer.reset();
    return finished;
  }
  uint64_t taken() const {
    std::lock_guard lk(m);
    return writer ? writer->taken() : 0;
  }
  bool unsettled() const {
    std::lock_guard lk(m);
    return writer && writer->unsettled();
  }
  // The session has ended: no later message can queue behind what is left,
  // so the socket may hold what it can. Under the lock, so that a bound the
  // task is setting at that moment cannot come after this.
  void drop() {
    std::lock_guard lk(m);
    dropping.store(true);
    if (writer) writer->limit_unsent(vl_transport::ByteWriter::NO_UNSENT_LIMIT);
  }
  // The task's bound on what waits unsent, unless the session has ended.
  void limit_unsent(size_t bytes) {
    std::lock_guard lk(m);
    if (writer && !dropping.load()) writer->limit_unsent(bytes);
  }
  bool was_aborted() const {
    std::lock_guard lk(m);
    return aborted;
  }
  bool session_ended() const {
    std::lock_guard lk(m);
    return close_at_end;
  }
  // The stall watch gives up on the peer, unless the session has ended
  // meanwhile: its drain then follows the closing rule alone, which may let
  // a peer that takes in lumps go longer than the stall limit between them.
  // Under the lock, so that a close cannot slip between the look and the
  // cut. The stall is told before the connection is cut.
  void give_up_stalled() {
    std::lock_guard lk(m);
    if (close_at_end) return;
    stalled.store(true);
    abort_locked();
  }
  uint64_t progress() const {
    std::lock_guard lk(m);
    return steps.load() + (writer ? writer->taken() : 0);
  }
};

WriterHandle::WriterHandle(const asio::any_io_executor& ex) : s_(std::make_shared<State>(ex)) {}

asio::awaitable<bool> WriterHandle::wait(std::chrono::steady_clock::duration limit) {
  if (s_->ended.load()) co_return true;
  auto r = co_await vl_core::async::with_timeout(limit, s_->done.wait());
  co_return s_->ended.load() || r.ok();
}

void WriterHandle::abort() const { s_->abort(); }

void WriterHandle::drop_bulk() const { s_->drop(); }

bool WriterHandle::stalled() const { return s_->stalled.load(); }

namespace {
// An ended session's writer drains under the closing rule, not the stall
// limit: a peer that keeps taking at the rule's pace gets the messages left
// and the stream's end; one that falls behind, or takes longer than the
// rule's total, has the connection reset, so that a peer taking a few bytes
// now and then holds nothing (a permit of the agent's among it) for long.
// Only the peer is judged: a moment in which it has nothing of ours to take
// (the session still making its last answers) starts its time afresh.
asio::awaitable<void> drain_by_closing_rule(std::shared_ptr<WriterHandle::State> st) {
  // Named, not made inside the awaited call: g++ 12 destroys such
  // temporaries of a `co_await` expression twice.
  std::function<uint64_t()> taken = [st] { return st->taken(); };
  std::function<bool()> ended = [st] { return st->ended.load(); };
  std::function<bool()> owed = [st] { return st->unsettled(); };
  const vl_transport::secure::Closing rule = vl_transport::secure::closing();
  const auto kept = co_await vl_transport::secure::keep_while_taking(taken, ended, rule, owed);
  if (kept != vl_transport::secure::Kept::Done) st->abort();
}
}  // namespace

asio::awaitable<void> WriterHandle::close(std::chrono::steady_clock::duration limit) {
  if (!s_->close_when_finished()) {
    const auto ex = co_await asio::this_coro::executor;
    vl_core::async::spawn(ex, drain_by_closing_rule(s_));
  }
  auto wrote = co_await wait(limit);
  (void)wrote;
}

namespace {

enum class Wrote { Ok, Failed };

bool is_bulk(uint8_t kind) { return kind == KIND_FRAME || kind == KIND_CHUNK; }

// The files some of whose pieces the end of a session dropped: their ending
// messages go too. A handful at most (three senders a side).
class Dropped {
 public:
  void piece(const DesktopMsg& m) {
    if (m.kind != KIND_CHUNK || m.body.size() < 8) return;
    uint64_t id = 0;
    for (int i = 0; i < 8; ++i) id |= uint64_t{m.body[i]} << (8 * i);
    if (std::find(ids_.begin(), ids_.end(), id) == ids_.end()) ids_.push_back(id);
  }
  bool ends_one(const DesktopMsg& m) const {
    return m.ends_transfer && std::find(ids_.begin(), ids_.end(), *m.ends_transfer) != ids_.end();
  }

 private:
  std::vector<uint64_t> ids_;
};

// How much may wait below the writer before bulk data is written, in front
// of the socket and unsent inside it, and, for the queue's load, the file
// data it lets queue and the piece its senders read: the bounds of
// `LinkPace`, looked at only when bulk data is written. Bulk data that
// paused for `SPEED_LIFE` starts over from the least bounds.
class Ahead {
 public:
  using Clock = std::chrono::steady_clock;
  Ahead(vl_transport::ByteWriter& w, WriterHandle::State& st, WriterLoad* load)
      : w_(w), st_(st), load_(load), pace_(Clock::now(), w.taken()) {
    st_.limit_unsent(unsent_);
  }
  size_t room() {
    if (pace_.look(Clock::now(), w_.taken()) && load_) load_->pace(pace_.bounds());
    set_unsent(pace_.bounds().unsent);
    return pace_.bounds().ahead;
  }

 private:
  void set_unsent(size_t bytes) {
    if (bytes == unsent_) return;
    unsent_ = bytes;
    st_.limit_unsent(unsent_);
  }

  vl_transport::ByteWriter& w_;
  WriterHandle::State& st_;
  WriterLoad* load_;
  LinkPace pace_;
  size_t unsent_ = LinkPace::bounds_for(0).unsent;
};

asio::awaitable<Wrote> write_msg(vl_transport::ByteWriter& writer, const DesktopMsg& m, WriterHandle::State& st) {
  std::array<uint8_t, 5> head{m.kind, 0, 0, 0, 0};
  const auto len = static_cast<uint32_t>(m.body.size());
  for (int i = 0; i < 4; ++i) head[1 + i] = static_cast<uint8_t>(len >> (8 * i));
  if (auto ec = co_await writer.write_all(head)) co_return Wrote::Failed;
  st.steps.fetch_add(1);
  if (!m.body.empty()) {
    if (auto ec = co_await writer.write_all(m.body)) co_return Wrote::Failed;
  }
  st.steps.fetch_add(1);
  if (auto ec = co_await writer.flush()) co_return Wrote::Failed;
  st.steps.fetch_add(1);
  co_return Wrote::Ok;
}

// Gives the writer up once the peer has taken nothing for `limit` while the
// task had something to write. Looked at a few times per limit, so the end
// comes between one limit and an eighth more after the last byte taken.
// Ends with the session (`WriterHandle::close`): the closing rule judges
// the drain from then on.
asio::awaitable<void> watch_stall(std::shared_ptr<WriterHandle::State> st, WriterLoad::Clock::duration limit) {
  using Clock = WriterLoad::Clock;
  const auto period = std::clamp<Clock::duration>(limit / 8, std::chrono::milliseconds(10), std::chrono::seconds(1));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  uint64_t last = st->progress();
  auto since = Clock::now();
  for (;;) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(vl_core::async::use_tuple);
    if (ec || st->ended.load() || st->session_ended()) co_return;
    const uint64_t now = st->progress();
    if (now != last || !st->busy.load()) {
      last = now;
      since = Clock::now();
      continue;
    }
    if (Clock::now() - since >= limit) {
      st->give_up_stalled();
      co_return;
    }
  }
}

asio::awaitable<void> writer_task(vl_core::async::Queue<DesktopMsg> rx, std::shared_ptr<WriterHandle::State> st,
                                  std::shared_ptr<WriterLoad> load) {
  // Only this task and the handle's abort use the writer; the abort takes
  // the lock and only calls what is safe beside a write.
  vl_transport::ByteWriter* writer = nullptr;
  {
    std::lock_guard lk(st->m);
    writer = st->writer.get();
  }
  Ahead ahead(*writer, *st, load.get());
  Wrote last = Wrote::Ok;
  Dropped dropped;
  for (;;) {
    auto m = co_await rx.receive();
    if (!m) break;
    st->busy.store(true);
    bool drop = false;
    if (is_bulk(m->kind)) {
      // Waiting for room is waiting on the peer: the stall watch looks on.
      if (!st->dropping.load()) co_await writer->unsent_below(ahead.room());
      drop = st->dropping.load();
      if (drop) dropped.piece(*m);
    } else {
      drop = st->dropping.load() && dropped.ends_one(*m);
    }
    if (!drop) last = co_await write_msg(*writer, *m, *st);
    if (m->kind == KIND_CHUNK && load) {
      // A piece of a file counts against what its senders may queue until
      // it has left for the socket: otherwise the next one would queue
      // while it still waits in front, and whatever follows would wait
      // behind both.
      if (!drop && last == Wrote::Ok && !st->dropping.load()) co_await writer->unsent_below(ahead.room());
      load->bulk_gone(m->body.size());
    }
    st->busy.store(false);
    // Only a lower backlog can end a wait on `moved`; a frame or a piece of
    // a file raising it would cost every piece a lock shared with the loop.
    if (load && load->taken(m->kind, m->body.size())) load->moved().raise();
    if (last != Wrote::Ok) break;
  }
  // Producers see a refused send from here on; what is still queued is never written.
  rx.close();
  const bool stalled = st->stalled.load();
  if (load) load->ended(stalled);
  if (!st->was_aborted()) {
    auto ignored = co_await writer->shutdown();
    (void)ignored;
    // What the stream still holds goes on to the peer, as long as the peer
    // takes it; the stall watch keeps looking while it does until the
    // session's end, and the closing rule from then on. A closed connection
    // then loses nothing. After a failed write there is nothing to wait for.
    if (last == Wrote::Ok) {
      st->busy.store(true);
      co_await writer->sent();
      st->busy.store(false);
    }
  }
  st->finish();
  st->ended.store(true);
  st->done.raise();
}
}  // namespace

WriterHandle spawn_writer(const asio::any_io_executor& ex, vl_transport::BoxedWriter writer,
                          vl_core::async::Queue<DesktopMsg> rx, std::shared_ptr<WriterLoad> load) {
  WriterHandle h(ex);
  h.s_->writer = std::move(writer);
  if (load) load->paced();
  if (load && load->stall_limit() != WriterLoad::Clock::duration::max())
    vl_core::async::spawn(ex, watch_stall(h.s_, load->stall_limit()));
  vl_core::async::spawn(ex, writer_task(std::move(rx), h.s_, std::move(load)));
  return h;
}

}  // namespace vl_session::stream
