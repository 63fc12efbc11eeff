#pragma once
// Two connected ends over 127.0.0.1 for the secure channel's tests: a pair
// of TCP `Conn`s, and a hand-driven Noise initiator that can put any bytes
// on the wire after the handshake.
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "vl_core/async/queue.h"
#include "vl_core/async/task.h"
#include "vl_transport/noise.h"
#include "vl_transport/secure.h"
#include "vl_transport/tcp.h"

namespace vl_test {

using vl_core::crypto::Key32;
using vl_transport::Conn;

inline Key32 random_key() {
  Key32 k{};
  vl_core::crypto::random_bytes(k);
  return k;
}

struct ConnPair {
  Conn client;
  Conn server;
};

inline asio::awaitable<ConnPair> tcp_pair() {
  using asio::ip::tcp;
  tcp::acceptor listener(co_await asio::this_coro::executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto c = co_await vl_transport::tcp::connect(listener.local_endpoint());
  auto s = co_await vl_transport::tcp::accept(listener);
  if (!c.ok() || !s.ok()) throw std::runtime_error("no loopback connection");
  co_return ConnPair{std::move(*c), std::move(*s)};
}

// Both ends of one secured connection over 127.0.0.1, each with a fresh key;
// over `pair` when given, whose ends a test may have wrapped.
struct SecurePair {
  vl_transport::SecureConn client;
  vl_transport::SecureConn server;
};

inline asio::awaitable<SecurePair> secure_pair(ConnPair pair) {
  auto ex = co_await asio::this_coro::executor;
  vl_core::async::Queue<vl_transport::SecureResult<vl_transport::SecureConn>> accepted(ex, 1);
  vl_core::async::spawn(ex, [](Conn c, auto accepted) -> asio::awaitable<void> {
    accepted.try_send(co_await vl_transport::secure::accept(std::move(c), random_key()));
  }(std::move(pair.server), accepted));
  auto client = co_await vl_transport::secure::connect(std::move(pair.client), random_key());
  auto server = co_await accepted.receive();
  if (!client.ok() || !server || !server->ok()) throw std::runtime_error("no secure channel");
  co_return SecurePair{std::move(client).value(), std::move(*server).value()};
}

inline asio::awaitable<SecurePair> secure_pair() { co_return co_await secure_pair(co_await tcp_pair()); }

// A TCP pair between two network namespaces of a test's own: `listening`
// and `dialling` are sockets made in each (`socket_in`, support/netns.h),
// and the listening one takes the connection at `at`, an address of its
// namespace. The client is the dialling end.
inline asio::awaitable<ConnPair> tcp_pair_across(int listening, int dialling, const asio::ip::address& at) {
  using asio::ip::tcp;
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor listener(ex);
  listener.assign(tcp::v4(), listening);
  listener.bind(tcp::endpoint(at, 0));
  listener.listen();
  tcp::socket dial(ex);
  dial.assign(tcp::v4(), dialling);
  co_await dial.async_connect(listener.local_endpoint(), asio::use_awaitable);
  auto dialled = vl_transport::tcp::finish(std::move(dial));
  auto accepted = co_await vl_transport::tcp::accept(listener);
  if (!dialled.ok() || !accepted.ok()) throw std::runtime_error("no connection between the namespaces");
  co_return ConnPair{std::move(dialled).value(), std::move(accepted).value()};
}

inline asio::awaitable<void> put(vl_transport::ByteWriter& w, std::span<const uint8_t> bytes) {
  if (auto failed = co_await w.write_all(bytes)) throw std::runtime_error("write failed");
}

inline asio::awaitable<std::vector<uint8_t>> read_to_end(vl_transport::ByteReader& r) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto [ec, n] = co_await r.read_some(buf);
    if (ec || n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
}

// A Noise initiator driven by hand over a plain `Conn`.
struct RawPeer {
  Conn conn;
  vl_transport::noise::TransportState keys;
  Key32 public_key{};
  uint64_t send_nonce = 0;
  uint64_t recv_nonce = 0;

  // Seals `plain` under `nonce` (the next one when absent) and frames it.
  std::vector<uint8_t> record(std::span<const uint8_t> plain, std::optional<uint64_t> nonce = std::nullopt) {
    std::vector<uint8_t> out(2 + plain.size() + 16);
    uint64_t n = nonce ? *nonce : send_nonce++;
    if (!keys.send.encrypt(n, {}, plain, std::span(out).subspan(2))) throw std::runtime_error("seal");
    out[0] = static_cast<uint8_t>(out.size() - 2);
    out[1] = static_cast<uint8_t>((out.size() - 2) >> 8);
    return out;
  }
  // The next record's plaintext; nullopt at end of stream or on a bad record.
  asio::awaitable<std::optional<std::vector<uint8_t>>> next_record() {
    uint8_t head[2];
    if (auto failed = co_await vl_transport::read_exact(*conn.reader, head, true)) co_return std::nullopt;
    std::vector<uint8_t> ct(head[0] | head[1] << 8);
    if (auto failed = co_await vl_transport::read_exact(*conn.reader, ct)) co_return std::nullopt;
    std::vector<uint8_t> pt(ct.size() - 16);
    if (!keys.recv.decrypt(recv_nonce++, {}, ct, pt)) co_return std::nullopt;
    co_return pt;
  }
};

// The initiator proves `key` as its static key (a fresh one by default).
inline asio::awaitable<RawPeer> raw_initiator(Conn conn, Key32 key = random_key()) {
  namespace noise = vl_transport::noise;
  namespace secure = vl_transport::secure;
  noise::HandshakeState hs(noise::Role::Initiator, key);
  std::vector<uint8_t> buf(65535), payload(65535);
  auto send = [&]() -> asio::awaitable<void> {
    auto n = hs.write_message({}, buf);
    if (!n.ok()) throw std::runtime_error("raw handshake write");
    // Named, not awaited inside the condition: g++ 12 miscompiles that.
    const std::span<const uint8_t> msg(buf.data(), *n);
    auto sent = co_await secure::write_handshake(*conn.writer, msg);
    if (!sent.ok()) throw std::runtime_error("raw handshake write");
  };
  co_await send();
  auto m2 = co_await secure::read_handshake(*conn.reader);
  if (!m2.ok() || !hs.read_message(*m2, payload).ok()) throw std::runtime_error("raw handshake read");
  co_await send();
  auto keys = hs.into_transport();
  co_return RawPeer{std::move(conn), std::move(*keys), vl_core::crypto::x25519_public(key)};
}

// Our responder on one end, the hand-driven initiator on the other.
struct SecureVsRaw {
  vl_transport::SecureConn secure;
  RawPeer raw;
};

inline asio::awaitable<SecureVsRaw> secure_vs_raw() {
  auto ex = co_await asio::this_coro::executor;
  auto client_server = co_await tcp_pair();
    auto& client = client_server.client;
    auto& server = client_server.server;
  vl_core::async::Queue<vl_transport::SecureResult<vl_transport::SecureConn>> done(ex, 1);
  vl_core::async::spawn(ex, [](Conn c, auto done) -> asio::awaitable<void> {
    done.try_send(co_await vl_transport::secure::accept(std::move(c), random_key()));
  }(std::move(server), done));
  RawPeer raw = co_await raw_initiator(std::move(client));
  auto s = co_await done.receive();
  if (!s || !s->ok()) throw std::runtime_error("responder failed");
  co_return SecureVsRaw{std::move(s->value()), std::move(raw)};
}

}  // namespace vl_test
