#pragma once
// The session stream of a remote-desktop session: messages of a kind byte, a
// u32 little-endian body length and the body, inside the secure channel. One
// reader task turns the incoming bytes into whole messages; one writer task
// drains a queue that every producer of the session sends into, so messages
// never interleave inside one another.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vl_core/async/queue.h"
#include "vl_core/async/signal.h"
#include "vl_core/error.h"
#include "vl_core/result.h"
#include "vl_transport/stream.h"

namespace vl_session::stream {

inline constexpr uint8_t KIND_JSON = 1;
inline constexpr uint8_t KIND_FRAME = 2;
inline constexpr uint8_t KIND_CHUNK = 3;
inline constexpr uint32_t MAX_BODY = 4'194'304;
inline constexpr uint32_t MAX_FRAME_BODY = 67'108'864;
inline constexpr size_t READER_QUEUE = 8;
// All file data that can stand in front of a later message (input, an
// answer, a cancel, the end), wherever it waits: queued for the writer
// task, in front of the connection's socket, unsent inside it, and the piece
// being written. It is bounded by what the link took in the last
// `BULK_TIME`, whatever the link's speed, and by `BULK_MOST`: a 100 Mbit/s
// line empties that in about 16 ms, and should it slow to 400 kbit/s, what
// was queued for its old speed passes in about 4 s, within the 5 s that a
// key may wait after such a slowdown. A quarter less (128 KiB) made an
// upload on 127.0.0.1 reach only a quarter to two thirds of the transfer
// job's speed on a busy machine: a sender or the writer task woken a
// millisecond late there finds the link idle. So a link faster than about
// 300 Mbit/s may hold what it takes in `BULK_MOMENT` instead, which it too
// empties in moments; only a drop from such a speed to a slow line waits
// longer than `BULK_MOST` would let it. With 512 KiB, a line slowed from
// 100 Mbit/s to 400 kbit/s kept keys for 8-10 s.
// Until the link has been measured, and after file data paused for
// `SPEED_LIFE`, the bound is `BULK_LEAST`: a fast link soon passes more and
// the bound grows with it, while a slow one never queues more than it takes.
inline constexpr std::chrono::milliseconds BULK_TIME{500};
inline constexpr size_t BULK_MOST = 196'608;
inline constexpr std::chrono::milliseconds BULK_MOMENT{5};
inline constexpr size_t BULK_LEAST = 8'192;
// A sender's piece is what the link takes in this time, at most `MOST_PIECE`.
inline constexpr std::chrono::milliseconds PIECE_TIME{100};
// The largest piece of a file that one message carries.
inline constexpr size_t MOST_PIECE = 65'536;
// What the link took longer ago than this tells nothing of it now: it may
// have slowed since, and what a fast link took in half a second would wait
// much longer behind a slow one. Bulk data that pauses this long starts
// again from `BULK_LEAST`, which is all a link on which a piece takes that
// long could use anyway.
inline constexpr std::chrono::milliseconds SPEED_LIFE{250};

// The link's pace, seen from the writer task, and the bounds on bulk data
// that follow from it. The writer looks at what the peer has taken so far
// each time it is about to write bulk data; what the peer took over the last
// `BULK_TIME` is counted, never scaled up from a shorter look, since a link
// passes bursts far above its speed (a token bucket's, the acknowledgement
// of a full window), and a burst taken for its speed would let seconds of
// data queue. Used by one task; no locks.
class LinkPace {
 public:
  using Clock = std::chrono::steady_clock;
  struct Bounds {
    // Everything together, the sum of the three below.
    size_t total = 0;
    // File data queued for the writer task, the pieces it has written
    // counted until they have left for the socket.
    size_t queued = 0;
    // What may wait in front of the socket before bulk data is written.
    size_t ahead = 0;
    // What may wait inside the socket unsent (TCP_NOTSENT_LOWAT).
    size_t unsent = 0;
    // A sender's piece: what the link takes in `PIECE_TIME`, and small
    // enough that three of them fit in the queue's part.
    size_t piece = 0;
  };
  // The bounds for a link that took `took` bytes in the last `BULK_TIME`.
  static Bounds bounds_for(uint64_t took);

  LinkPace(Clock::time_point now, uint64_t taken);
  // A look at how much the peer has taken, ever. True when it measured the
  // link afresh (at most every `LOOK`); the bounds may have changed then,
  // and also when the look finds that bulk data paused for `SPEED_LIFE`.
  bool look(Clock::time_point now, uint64_t taken);
  const Bounds& bounds() const { return bounds_; }

  // Looks come often, so that after a pause a fast link soon has more than
  // the least below the writer, and a link that slowed soon has less.
  static constexpr std::chrono::milliseconds LOOK{20};

 private:
  struct Look {
    Clock::time_point at;
    uint64_t taken;
  };
  uint64_t took_over(Clock::duration span, Clock::time_point now, uint64_t taken) const;

  std::deque<Look> looks_;
  Bounds bounds_;
};

struct DesktopMsg {
  DesktopMsg() = default;
  DesktopMsg(uint8_t kind, std::vector<uint8_t> body) : kind(kind), body(std::move(body)) {}
  uint8_t kind = 0;
  std::vector<uint8_t> body;
  // Set by the sender on the message that ends a file's transfer (the hash
  // the receiver checks the file against); never on the wire. At a
  // session's end it is dropped when pieces of that file were.
  std::optional<uint64_t> ends_transfer;
};

// A message, or the one error that ends the stream.
using ReaderItem = std::variant<DesktopMsg, vl_core::AnyError>;

// One message; nullopt at the end of the stream (at a message boundary or
// inside a header). Errors: "peer sent a {} byte message; the limit is {}"
// (checked before the body is allocated), "early eof", or the stream's own.
asio::awaitable<vl_core::Result<std::optional<DesktopMsg>, vl_core::AnyError>> read_msg(vl_transport::ByteReader& r);

// What waits for a writer task, shared by the queue's senders and the task.
// Frames are bounded where they are made (by their acknowledgements), file
// data there too and here by what the link takes (`LinkPace`); everything
// else a session queues is counted here, so
// that the session can stop taking requests while their answers pile up. A
// peer that takes no byte for the stall limit while something waits to be
// written is given up, as on a write error, and its connection closed, so
// that a peer that stops reading holds nothing for ever; one that reads
// slowly is never given up. That holds while the session lives: from its
// end (`WriterHandle::close`) the closing rule alone judges the peer.
class WriterLoad {
 public:
  using Clock = std::chrono::steady_clock;
  WriterLoad(const asio::any_io_executor& ex, Clock::duration stall_limit) : stall_limit_(stall_limit), moved_(ex) {}

  // Bytes of queued messages other than frames and file data; 0 once the
  // writer task has ended (nothing will drain them any more).
  size_t backlog() const { return ended_.load() ? 0 : backlog_.load(); }
  // The writer task gave up because the peer took nothing for the limit
  // while the session lived.
  bool stalled() const { return stalled_.load(); }
  // The writer task has ended; what is still queued is never written.
  bool over() const { return ended_.load(); }
  Clock::duration stall_limit() const { return stall_limit_; }
  // Raised each time the writer task has written a counted message (one
  // that lowers the backlog), and at its end.
  vl_core::async::Signal& moved() { return moved_; }

  // For a "file-send" thread: whether a piece of `next` bytes may be queued
  // now. True while the file data queued, with it, stays within the part of
  // the link's bounds left to the queue (`LinkPace::Bounds::queued`; the
  // piece the writer task wrote last counts until it has left for the
  // socket), always when none is queued, once the writer task has ended
  // (the send then fails), and for a queue whose writer task was given no
  // load (nothing would take the count down). Bounds measured longer than
  // `SPEED_LIFE` ago no longer count.
  bool bulk_room(size_t next) const { return room_beside(bulk_.load(), next); }
  // As `bulk_room`, and when there is room the piece is counted as queued
  // at once, so that senders woken together do not all pass the bound. The
  // piece then goes with `MsgSender::send_piece`, or its count back with
  // `bulk_gone`.
  bool take_bulk_room(size_t next) {
    uint64_t b = bulk_.load();
    while (room_beside(b, next)) {
      if (bulk_.compare_exchange_weak(b, b + next)) return true;
    }
    return false;
  }
  // Waits until `bulk_room(next)`, for at most `period`.
  void wait_bulk_room(size_t next, std::chrono::milliseconds period);
  // The file data a sender reads for one piece: what the link takes in a
  // small part of `BULK_TIME` (`LinkPace::Bounds::piece`), the least piece
  // until the link is measured and after a pause, and `MOST_PIECE` on a
  // queue that no writer task paces.
  size_t piece() const {
    if (!paced_.load() || ended_.load()) return MOST_PIECE;
    if (!current()) return LinkPace::bounds_for(0).piece;
    return piece_.load();
  }

  // For the queue's senders and its writer task: a message queued, one
  // written or dropped, the task's end.
  // Frames touch nothing shared, and file data only its own count: a
  // "file-send" thread and the writer task would otherwise pass the
  // backlog's cache line between them at every piece.
  // A piece whose room `take_bulk_room` took is already counted.
  void queued(uint8_t kind, size_t body_size, bool bulk_counted = false) {
    if (kind == KIND_CHUNK && !bulk_counted) bulk_.fetch_add(body_size);
    if (const size_t n = counted(kind, body_size)) backlog_.fetch_add(n);
  }
  // True when the backlog fell, the one change a wait on `moved` looks for.
  bool taken(uint8_t kind, size_t body_size) {
    const size_t n = counted(kind, body_size);
    if (n) backlog_.fetch_sub(n);
    return n != 0;
  }
  // A piece of a file (its body) is gone: it left for the socket, or it
  // was dropped, or it was never queued.
  void bulk_gone(size_t body_size);
  // The bounds the writer task measured: the file data that may queue and
  // the piece a sender reads, until `SPEED_LIFE` from now.
  void pace(const LinkPace::Bounds& b);
  // A writer task keeps the count of file data current from now on.
  void paced() { paced_.store(true); }
  void ended(bool stalled);

 private:
  static size_t counted(uint8_t kind, size_t body_size) {
    return kind == KIND_FRAME || kind == KIND_CHUNK ? 0 : 5 + body_size;
  }
  bool current() const { return Clock::now().time_since_epoch().count() <= budget_until_.load(); }
  bool room_beside(uint64_t b, size_t next) const {
    if (b == 0 || ended_.load() || !paced_.load()) return true;
    return b + next <= bulk_budget_.load() && current();
  }
  void wake_bulk_waiters();

  const Clock::duration stall_limit_;
  std::atomic<size_t> backlog_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> stalled_{false};
  vl_core::async::Signal moved_;
  // Apart from the backlog, which the session loop reads: these change at
  // every piece of a file.
  alignas(64) std::atomic<uint64_t> bulk_{0};
  // Until the writer task has measured the link, one piece at a time.
  std::atomic<uint64_t> bulk_budget_{0};
  std::atomic<size_t> piece_{MOST_PIECE};
  // When the budget lapses, in the clock's ticks since its epoch.
  std::atomic<Clock::rep> budget_until_{0};
  std::atomic<int> bulk_waiters_{0};
  std::atomic<bool> paced_{false};
  std::mutex bulk_mu_;
  std::condition_variable bulk_cv_;
};

// The sending side of a writer queue. Copies share the queue; it closes when
// the last copy goes, and the writer task then writes what is left and shuts
// the stream down. Sending never waits; after the writer task has ended it
// is refused (false) and the message dropped.
class MsgSender {
 public:
  bool send(DesktopMsg m) const;
  bool send(uint8_t kind, std::vector<uint8_t> body) const { return send(DesktopMsg{kind, std::move(body)}); }
  // For a "file-send" thread: a piece of a file for which `take_bulk_room`
  // took `room` bytes, at least its body; what it needs less is given back.
  bool send_piece(std::vector<uint8_t> body, size_t room) const;
  explicit operator bool() const { return static_cast<bool>(h_); }
  void reset() { h_.reset(); }
  // For a "file-send" thread: `WriterLoad::bulk_room`,
  // `WriterLoad::take_bulk_room`, `WriterLoad::wait_bulk_room`,
  // `WriterLoad::piece` and `WriterLoad::bulk_gone` of this queue (always
  // room and the largest piece without one).
  bool bulk_room(size_t next) const;
  bool take_bulk_room(size_t next) const;
  void wait_bulk_room(size_t next, std::chrono::milliseconds period) const;
  size_t piece() const;
  void give_back(size_t room) const;

 private:
  friend struct WriterQueue;
  struct Holder;
  std::shared_ptr<Holder> h_;
};

// A new unbounded writer queue: the first sender, the receiving end, and the
// count of what waits in it (hand it to `spawn_writer` to keep it current),
// whose writer gives up after `stall_limit` without progress.
struct WriterQueue {
  MsgSender tx;
  vl_core::async::Queue<DesktopMsg> rx;
  std::shared_ptr<WriterLoad> load;
  static WriterQueue make(const asio::any_io_executor& ex,
                          WriterLoad::Clock::duration stall_limit = WriterLoad::Clock::duration::max());
};

// The writer task's end, awaited for at most a given time, and the means to
// close its connection.
class WriterHandle {
 public:
  explicit WriterHandle(const asio::any_io_executor& ex);
  // True when the task ended within `limit`: its messages are written, the
  // stream is shut down and the peer has taken what it held (or the task
  // gave up on the peer).
  asio::awaitable<bool> wait(std::chrono::steady_clock::duration limit);
  // Closes the connection now, whatever the task waits for (it then ends
  // soon after); what was not yet sent is dropped. Safe from any thread, at
  // any time, also after the task's end.
  void abort() const;
  // The session is ending: from now on the task drops the frames and pieces
  // of files still queued instead of writing them, and the message that
  // ends a file some of whose pieces it dropped, since the partner would
  // take the file cut short for a damaged one; everything else still goes
  // out in its order. A message already handed to the stream is finished.
  // The bounds that keep file data small in front of later messages are
  // lifted: nothing can come after what is left, so the socket may hold
  // what it can, and only the peer sets the pace of the drain. Safe from
  // any thread.
  void drop_bulk() const;
  // The end of a session: from now on the task's drain (the messages left,
  // the stream's end, the peer taking them) follows the closing rule
  // (`vl_transport::secure::Closing`): a peer that falls behind its pace
  // while it has something of ours to take, or takes longer than the
  // rule's total, has the connection reset; the stall watch ends here, so a
  // peer that takes in lumps at the rule's pace may go longer than the
  // stall limit between them. Once the task
  // has ended, the writer is let go, and the stream closes the connection
  // in order (the secure channel waits for the peer's end), provided the
  // session has let go of its reader too. `wait` for at most `limit`
  // meanwhile; the rest goes on by itself.
  asio::awaitable<void> close(std::chrono::steady_clock::duration limit);
  // The task gave up on a peer that took nothing for the stall limit while
  // the session lived (never once `close` was called). Set before the
  // connection is cut, so a read that fails for the cut already sees it.
  bool stalled() const;

 private:
  friend WriterHandle spawn_writer(const asio::any_io_executor&, vl_transport::BoxedWriter,
                                   vl_core::async::Queue<DesktopMsg>, std::shared_ptr<WriterLoad>);

 public:
  struct State;

 private:
  std::shared_ptr<State> s_;
};

// Starts the reader task; the returned queue holds at most 8 items and ends
// after the stream's end or after its one error.
vl_core::async::Queue<ReaderItem> spawn_reader(const asio::any_io_executor& ex, vl_transport::BoxedReader reader);

// The reader task feeding a sink of the caller's: `put` waits while the
// consumer is behind and returns false when nobody consumes any more; `end`
// is called once when the task stops, with the stream's `end_cause` when it
// stopped at the stream's end (empty otherwise): a session that cares can
// tell its partner closing the stream from a connection that was cut.
struct ReaderSink {
  std::function<asio::awaitable<bool>(ReaderItem)> put;
  std::function<void(std::error_code)> end;
};

// Stops a reader task from outside: the read under way is cancelled, even
// one inside a message whose body never arrives, and the task lets go of the
// stream; neither the sink's `put` nor its `end` is called any more. Safe
// from any thread; stopping twice, or after the task's end, does nothing.
class ReaderStop {
 public:
  void stop() const;
  struct State;

 private:
  friend ReaderStop spawn_reader_into(const asio::any_io_executor&, vl_transport::BoxedReader, ReaderSink);
  std::shared_ptr<State> s_;
};
ReaderStop spawn_reader_into(const asio::any_io_executor& ex, vl_transport::BoxedReader reader, ReaderSink sink);

// Starts the writer task over the stream's writer half and the queue's
// receiving end: every message is header, body, flush. The stream is asked
// to keep little unsent, and a frame or a piece of a file is written only
// once little waits in front of its socket (`LinkPace`), so that what is
// queued after bulk data waits for little; the stall watch looks on while
// it waits. With the queue's `load`, a piece of a file leaves the load's
// count of file data once little waits in front of the socket again, and
// the load learns the link's speed, which bounds that count. On the first failure or once the queue is closed and drained,
// the stream is shut down, and
// after a drain the task ends once the peer has taken it all (the stream's
// `sent`). With the queue's `load`, the task keeps it current as it writes
// and, while it has something to write or the peer something to take,
// gives up when the peer has taken no byte for the load's stall limit (the
// stream's `taken`), closing the connection; this stall watch ends with the
// session (`WriterHandle::close`).
WriterHandle spawn_writer(const asio::any_io_executor& ex, vl_transport::BoxedWriter writer,
                          vl_core::async::Queue<DesktopMsg> rx, std::shared_ptr<WriterLoad> load = nullptr);

}  // namespace vl_session::stream
