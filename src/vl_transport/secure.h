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
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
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
// starts the two detached record tasks on the current executor.
asio::awaitable<SecureResult<SecureConn>> finish(noise::HandshakeState hs, Conn conn);

}  // namespace secure
}  // namespace vl_transport
