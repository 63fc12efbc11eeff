#pragma once
// Asynchronous byte streams: the read and write halves of a connection, seen
// the same way whether they are a TCP socket or the plaintext ends of the
// secure channel.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

namespace vl_transport {

// Errors of our own on streams, beside the operating system's codes.
enum class StreamErrc {
  early_eof = 1,   // "early eof": the stream ended inside a message
  write_zero,      // "failed to write whole buffer"
  closed,          // "the stream is closed"
  timed_out,       // "timed out"
  cut_off,         // "the connection ended without the peer closing it"
};
const std::error_category& stream_category();
inline std::error_code make_error_code(StreamErrc e) { return {static_cast<int>(e), stream_category()}; }

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at least one byte into `buf` (non-empty) and returns the count;
  // 0 with no error is the end of the stream.
  virtual asio::awaitable<std::pair<std::error_code, size_t>> read_some(std::span<uint8_t> buf) = 0;
  // Once `read_some` has returned the end of the stream: why it ended. Empty
  // when the peer closed it on purpose, or when this stream cannot tell; a
  // stream that can (the secure channel) says what cut it off otherwise, so
  // that a session can tell its partner ending it from a lost connection.
  virtual std::error_code end_cause() const { return {}; }
};

class ByteWriter {
 public:
  // Dropping a writer ends its direction: the peer reads the end of the stream.
  virtual ~ByteWriter() = default;
  // Writes every byte or fails.
  virtual asio::awaitable<std::error_code> write_all(std::span<const uint8_t> buf) = 0;
  // Passes on whatever the writer holds back.
  virtual asio::awaitable<std::error_code> flush() = 0;
  // Ends this direction now (further writes fail).
  virtual asio::awaitable<std::error_code> shutdown() = 0;

  // For a watch on a peer that stops reading: a count that grows whenever
  // the peer takes bytes of this stream, also in the middle of a write that
  // is still waiting (a socket counts what the peer acknowledged). Safe from
  // any thread while the writer lives. A stream that cannot tell gives 0, so
  // that only the ends of its writes show progress.
  virtual uint64_t taken() const { return 0; }
  // The bytes this stream took from its writer, ever, counted as `taken`
  // counts them: `taken` catches up with it once the peer has everything.
  // Where a stream's `taken` tells what the peer has of a part written at
  // some point: the part lies from `written` then, however the stream cuts
  // or wraps its bytes below. Safe from any thread while the writer lives.
  // A stream that cannot tell gives 0.
  virtual uint64_t written() const { return 0; }
  // After `shutdown`: waits until the peer has taken what was written and the
  // end of the stream (a socket's peer acknowledged every byte), so that
  // closing the connection then loses nothing; or until the connection is
  // gone or `abort` was called. A peer that takes nothing keeps it waiting:
  // the caller watches `taken` for a stall. A stream with no peer of its own
  // returns at once.
  virtual asio::awaitable<void> sent() { co_return; }
  // Without ending anything: waits until the peer has taken every byte
  // written so far (all of it handed to the socket, and the socket's peer
  // acknowledged it), so that a wait for the peer's answer can start when
  // the peer has the question rather than when it entered the stream; or
  // until the connection is gone or `abort` was called. True only in the
  // first case: the peer had every byte while the connection lived. No
  // clock of its own: a peer that takes nothing keeps it waiting for as
  // long as its computer answers (the connection's watch ends it on one
  // that does not), and a cancel ends it wherever it waits (false). For the
  // writing task only. A stream with no peer of its own returns true at
  // once.
  virtual asio::awaitable<bool> settled() { co_return true; }
  // Without ending anything: waits until every byte written so far has
  // left this computer (all of it handed to the socket, and the socket put
  // it on the wire, acknowledged or not), or until the connection is gone or
  // `abort` was called. True only in the first case: from then on nothing
  // this side does can withhold those bytes from the peer, though the line
  // may still lose them. No clock of its own; a cancel ends it wherever it
  // waits (false). For the writing task only. A stream with no peer of its
  // own returns true at once.
  virtual asio::awaitable<bool> all_left() { co_return true; }
  // Whether something written waits for the peer to take it: in front of
  // the socket, or in it unacknowledged. False once the connection is gone
  // or aborted (nothing is owed to nobody). Safe from any thread while the
  // writer lives. A stream that cannot tell says true.
  virtual bool unsettled() const { return true; }
  // Whether something written has not left this computer yet: in front of
  // the socket, or in it not yet sent on the wire. What is on the wire
  // reaches the peer whatever this side does next (a reset travels behind
  // it), so only this part can still be withheld from the peer, by
  // `abort`. False once the connection is gone or aborted. Safe from any
  // thread while the writer lives. A stream that cannot tell says true.
  virtual bool unsent() const { return true; }
  // Ends the connection at once: a write or `sent` under way and every later
  // one fail or return, what has not left this computer is dropped without
  // any of it going out first, and the connection is closed without waiting
  // for the peer to read (a reset where there is a socket, sent at once).
  // Safe from any thread, also while another task writes. A stream that
  // never waits for a peer does nothing.
  virtual void abort() {}

  // For a connection whose later bytes must not queue behind bulk data
  // written before them (a remote-control session, whose input and end
  // follow pictures and file data): the socket takes new bytes only while
  // less than `bytes` of what it holds has not gone on the wire yet
  // (TCP_NOTSENT_LOWAT); bytes on the wire that the peer has not
  // acknowledged do not count. `NO_UNSENT_LIMIT` lifts the bound, for a
  // stream whose last bytes nothing can follow any more. Safe from any
  // thread. A stream without a socket does nothing.
  static constexpr size_t NO_UNSENT_LIMIT = std::numeric_limits<size_t>::max();
  virtual void limit_unsent(size_t bytes) { (void)bytes; }
  // Waits until less than `bytes` of what was written waits in front of the
  // connection's socket (a secure channel's pipe and the records it is
  // sealing), so that a writer can hold bulk data back until the stream has
  // room; with `limit_unsent` that bounds everything not yet on the wire.
  // Returns as well once the stream has ended, failed or been aborted (the
  // next write tells). For the writing task only. A stream with nothing in
  // front of a socket returns at once.
  virtual asio::awaitable<void> unsent_below(size_t bytes) {
    (void)bytes;
    co_return;
  }
};

using BoxedReader = std::unique_ptr<ByteReader>;
using BoxedWriter = std::unique_ptr<ByteWriter>;

// Why a stream ended inside something it was to carry whole: the stream's
// own `end_cause` when that is a real fault of the connection (a reset,
// "Connection timed out"), so that the user learns what cut it;
// StreamErrc::early_eof for a plain end (none given, or one without the
// peer's closing).
std::error_code cut_short(const ByteReader& r);

// Fills `buf` completely. An end of stream before the first byte gives
// asio::error::eof when `eof_at_start_is_clean`, otherwise (and always after
// the first byte) `cut_short`: StreamErrc::early_eof, or the connection's
// fault that ended it.
asio::awaitable<std::error_code> read_exact(ByteReader& r, std::span<uint8_t> buf,
                                            bool eof_at_start_is_clean = false);

// Fills `out` with exactly `n` bytes, as `read_exact` does, but lets it grow
// with the bytes that arrive instead of taking all of `n` at once: a peer that
// announces a large message and sends it slowly costs only what it sent.
asio::awaitable<std::error_code> read_exact_growing(ByteReader& r, size_t n, std::vector<uint8_t>& out);

}  // namespace vl_transport

template <>
struct std::is_error_code_enum<vl_transport::StreamErrc> : std::true_type {};
