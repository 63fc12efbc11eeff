#include "vl_transport/secure.h"

#include <asio/this_coro.hpp>

#include <cstdio>

#include "vl_core/async/task.h"
#include "vl_core/labels.h"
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

using noise::HandshakeState;
using noise::Role;

// Application to network: read what the pipe holds, seal it, send it.
asio::awaitable<void> record_writer(BoxedReader from_app, noise::CipherState key, BoxedWriter socket) {
  std::vector<uint8_t> plain(MAX_RECORD_PLAINTEXT);
  std::vector<uint8_t> record(2 + noise::MAX_MESSAGE);  // length prefix and ciphertext, one write
  uint64_t nonce = 0;
  for (;;) {
    auto [ec, n] = co_await from_app->read_some(plain);
    if (ec || n == 0) break;
    const size_t len = n + noise::TAG_LEN;
    if (!key.encrypt(nonce, {}, std::span(plain).first(n), std::span(record).subspan(2, len))) break;
    ++nonce;
    record[0] = static_cast<uint8_t>(len);
    record[1] = static_cast<uint8_t>(len >> 8);
    if (auto failed = co_await socket->write_all(std::span(record).first(2 + len))) break;
    if (auto failed = co_await socket->flush()) break;
  }
  (void)co_await socket->shutdown();
}

// Network to application. Any fault ends this direction: the application
// then reads end of stream after the good data.
asio::awaitable<void> record_reader(BoxedReader socket, noise::CipherState key, BoxedWriter to_app) {
  std::vector<uint8_t> cipher(noise::MAX_MESSAGE);
  std::vector<uint8_t> plain(noise::MAX_MESSAGE);
  uint64_t nonce = 0;
  for (;;) {
    uint8_t head[2];
    if (auto failed = co_await read_exact(*socket, head)) break;
    const size_t n = head[0] | static_cast<size_t>(head[1]) << 8;
    if (n < noise::TAG_LEN) break;
    auto ct = std::span(cipher).first(n);
    if (auto failed = co_await read_exact(*socket, ct)) break;
    auto pt = std::span(plain).first(n - noise::TAG_LEN);
    if (!key.decrypt(nonce, {}, ct, pt)) break;
    ++nonce;
    if (auto failed = co_await to_app->write_all(pt)) break;
  }
  (void)co_await to_app->shutdown();
}

SecureError framework(noise::NoiseErrc e) { return SecureError::handshake(std::string(noise::text(e))); }

}  // namespace

asio::awaitable<SecureResult<std::vector<uint8_t>>> read_handshake(ByteReader& r) {
  uint8_t head[2];
  if (auto ec = co_await read_exact(r, head)) co_return fail(SecureError::io(ec));
  const size_t n = head[0] | static_cast<size_t>(head[1]) << 8;
  if (n == 0) co_return fail(SecureError::bad_frame(0));
  std::vector<uint8_t> msg(n);
  if (auto ec = co_await read_exact(r, msg)) co_return fail(SecureError::io(ec));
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

// One step of the handshake: this side writes the next message.
asio::awaitable<vl_core::Status<SecureError>> send_next(HandshakeState& hs, Conn& conn,
                                                        std::vector<uint8_t>& buf) {
  auto n = hs.write_message({}, buf);
  if (!n) co_return fail(framework(n.error()));
  co_return co_await write_handshake(*conn.writer, std::span(buf).first(*n));
}

// One step of the handshake: this side reads the next message (its payload is ignored).
asio::awaitable<vl_core::Status<SecureError>> receive_next(HandshakeState& hs, Conn& conn,
                                                           std::vector<uint8_t>& payload) {
  VL_CO_TRY(auto msg, co_await read_handshake(*conn.reader));
  auto n = hs.read_message(msg, payload);
  if (!n) co_return fail(framework(n.error()));
  co_return ok_unit;
}

}  // namespace

asio::awaitable<SecureResult<SecureConn>> connect(Conn conn, vl_core::crypto::Key32 static_private) {
  HandshakeState hs(Role::Initiator, static_private);
  vl_core::crypto::cleanse(static_private);
  std::vector<uint8_t> buf(MAX_HANDSHAKE_MSG), payload(MAX_HANDSHAKE_MSG);
  VL_CO_TRY_STATUS(co_await send_next(hs, conn, buf));
  VL_CO_TRY_STATUS(co_await receive_next(hs, conn, payload));
  VL_CO_TRY_STATUS(co_await send_next(hs, conn, buf));
  co_return co_await finish(std::move(hs), std::move(conn));
}

asio::awaitable<SecureResult<SecureConn>> accept(Conn conn, vl_core::crypto::Key32 static_private) {
  HandshakeState hs(Role::Responder, static_private);
  vl_core::crypto::cleanse(static_private);
  std::vector<uint8_t> buf(MAX_HANDSHAKE_MSG), payload(MAX_HANDSHAKE_MSG);
  VL_CO_TRY_STATUS(co_await receive_next(hs, conn, payload));
  VL_CO_TRY_STATUS(co_await send_next(hs, conn, buf));
  VL_CO_TRY_STATUS(co_await receive_next(hs, conn, payload));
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
  vl_core::async::spawn(ex, record_writer(std::move(pipe.b.reader), std::move(keys->send), std::move(conn.writer)));
  vl_core::async::spawn(ex, record_reader(std::move(conn.reader), std::move(keys->recv), std::move(pipe.b.writer)));
  co_return SecureConn{conn.peer, std::move(pipe.a.reader), std::move(pipe.a.writer), *hs.remote_static(),
                       sas.finalize(), conn.route};
}

}  // namespace secure
}  // namespace vl_transport
