#pragma once
// The secure channel: a Noise XX handshake over a `Conn`, then encrypted
// records. The application sees plain byte streams: `SecureConn.reader` and
// `.writer` are ends of an in-memory pipe, and two record tasks per
// connection move bytes between the pipe and the socket.
//
// Wire: handshake messages as u16 little-endian length (1..65535) and the
// message; records as u16 little-endian length (16..65535) and the
// ChaCha20-Poly1305 ciphertext, nonces counting from 0 in each direction.
// A record of no plaintext closes its direction: the application's reader
// sees the end of the stream with an empty `end_cause`; any other end
// (socket closed or reset, a damaged record) gives a non-empty one.
//
// Once the application has let go of both ends (its session or job is
// over), the connection is this side's to close, in order: what was written
// goes on to the peer, the closing record last, and our direction is shut
// down (FIN); what the peer still sends is read and thrown away until its
// own end of the stream; then the socket is closed normally. A peer that
// falls behind the closing rule (`Closing`) is reset instead, and so is a
// connection whose application aborted it.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "vl_core/crypto.h"
#include "vl_core/error.h"
#include "vl_core/result.h"
#include "vl_transport/noise.h"
#include "vl_transport/stream.h"
#include "vl_transport/tcp.h"

namespace vl_transport {

inline constexpr size_t MAX_HANDSHAKE_MSG = 65535;
inline constexpr size_t MAX_RECORD_PLAINTEXT = 65519;
inline constexpr size_t PIPE_CAPACITY = 262144;

class SecureError {
 public:
  enum class Kind { Io, Handshake, BadFrame, Decrypt };

  static SecureError io(std::error_code ec) { return SecureError(Kind::Io, ec, {}, 0); }
  static SecureError handshake(std::string text) { return SecureError(Kind::Handshake, {}, std::move(text), 0); }
  static SecureError bad_frame(uint64_t length) { return SecureError(Kind::BadFrame, {}, {}, length); }
  static SecureError decrypt() { return SecureError(Kind::Decrypt, {}, {}, 0); }

  Kind kind() const { return kind_; }
  std::error_code io_error() const { return io_; }
  const std::string& handshake_text() const { return text_; }
  uint64_t frame_length() const { return length_; }

  // "io: {}", "handshake failed: {}", "peer sent a frame of {} bytes, which is
  // not a valid Noise message", or "decryption failed — the channel has been
  // tampered with or desynchronised".
  std::string display() const;
  // The general error; an I/O failure keeps its I/O error as the cause.
  vl_core::AnyError to_any() const;
  operator vl_core::AnyError() const { return to_any(); }  // NOLINT: errors convert upwards

 private:
  SecureError(Kind k, std::error_code ec, std::string text, uint64_t len)
      : kind_(k), io_(ec), text_(std::move(text)), length_(len) {}
  Kind kind_;
  std::error_code io_;
  std::string text_;
  uint64_t length_;
};

template <typename T>
using SecureResult = vl_core::Result<T, SecureError>;

// The verification value: the first four bytes of the hash, little-endian.
struct Sas {
  uint32_t value = 0;
  static Sas from_hash(const vl_core::crypto::Hash32& sas_hash);
  // Five decimal digits with leading zeros (value modulo 100000).
  std::string digits() const;
};

struct SecureConn {
  asio::ip::tcp::endpoint peer;
  BoxedReader reader;
  BoxedWriter writer;
  vl_core::crypto::Key32 remote_static{};
  vl_core::crypto::Hash32 sas_hash{};  // BLAKE3(SAS_LABEL || handshake hash)
  Route route = Route::P2p;
  // The socket below the channel, which the record tasks hold on to until
  // they end, after the channel's ends are gone if they must.
  SocketLife life{};

  Sas sas() const { return Sas::from_hash(sas_hash); }
};

namespace secure {

// How a connection ends once its application is done with it: the closing
// rule, the same for a job's connection and a session's. A partner that
// keeps taking our bytes at a useful pace is kept until it has them all;
// one that takes less is cut (reset) once it has fallen a `linger`'s share
// behind; nobody is kept longer than `total`. Silent and never-reading
// partners so hold a connection, and what is tied to its life, for about
// two `linger`s, a trickle for a few more.
struct Closing {
  // The span by which the partner's taking is counted. Each must bring
  // `pace`; a partner starts with one span's share in hand, and what it
  // takes beyond the share in one span, up to one share, counts for the
  // next: a partner's kernel acknowledges what its reader took only once the
  // reader has freed enough of its buffer, in lumps that may come a span
  // late. Once the partner has taken everything of ours, its own end of the
  // stream must come within one more.
  std::chrono::milliseconds linger{std::chrono::seconds(30)};
  // What the partner must take per `linger`.
  uint64_t pace = 16 * 1024;
  // The longest a close may take in all, however steadily the partner takes.
  std::chrono::milliseconds total{std::chrono::minutes(5)};
};
// What connections secured from now on are given.
Closing closing();
// For tests, which shorten it; connections already secured keep theirs.
void set_closing(const Closing& c);

// How a wait under the closing rule ended.
enum class Kept {
  Done,     // what was waited for came
  TooSlow,  // the partner fell a `linger`'s share behind `pace`
  TooLong,  // `total` ran out
};
// The closing rule, applied: waits until `done()` holds, looking at it
// often (from a millisecond apart, the gap doubling up to 50 ms, or to a
// sixteenth of `linger` when that is shorter),
// while `taken()` keeps up with `rule.pace` per `rule.linger` counted from
// the call (one share in hand at the start, a surplus of up to one share
// carried to the next), and for at most `rule.total`. `taken` counts the
// bytes the partner has taken of ours (a writer's `ByteWriter::taken`: what
// its kernel acknowledged); it may also stand for any progress the caller
// counts in bytes. With `owed`, only the partner is judged: a look that
// finds it with nothing of ours to take (`ByteWriter::unsettled` false)
// starts the count afresh, so that time in which we had nothing for it, or
// held our bytes back, never counts against it. No function may wait; all
// are called on this task only. The caller acts on the outcome: a
// connection that was not `Done` is reset (`ByteWriter::abort`). Used by
// the secure channel's close and by a session writer's drain at the
// session's end.
asio::awaitable<Kept> keep_while_taking(std::function<uint64_t()> taken, std::function<bool()> done,
                                        Closing rule = closing(), std::function<bool()> owed = {});

// The initiator over `conn` with this computer's static private key. No time
// limit of its own. On failure the connection is closed.
asio::awaitable<SecureResult<SecureConn>> connect(Conn conn, vl_core::crypto::Key32 static_private);
// The responder. Waits for the peer without limit; callers add one.
asio::awaitable<SecureResult<SecureConn>> accept(Conn conn, vl_core::crypto::Key32 static_private);

// One handshake message: `Io` ("early eof" when the stream ends inside it) or
// `BadFrame` for a zero length.
asio::awaitable<SecureResult<std::vector<uint8_t>>> read_handshake(ByteReader& r);
// Writes the u16 length, the message (at most 65535 bytes) and flushes.
asio::awaitable<vl_core::Status<SecureError>> write_handshake(ByteWriter& w, std::span<const uint8_t> msg);

// Turns a completed handshake and its connection into a `SecureConn` and
// starts the two detached record tasks on the current executor, with a
// third that waits, parked, until the application lets go of both ends
// and then closes the connection in order under the closing rule.
asio::awaitable<SecureResult<SecureConn>> finish(noise::HandshakeState hs, Conn conn);

}  // namespace secure
}  // namespace vl_transport
