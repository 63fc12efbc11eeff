#pragma once
// A partner that takes little at a time, over 127.0.0.1: its socket holds
// little (a small receive buffer, set on the listener so that the connection
// starts with it) and it reads a few KiB at a time with a pause before each
// read, over plain TCP or under the secure channel (then driven by hand, so
// that the test sees the closing record and how the socket itself ended).
// The session under test gets the ordinary halves of the other end.
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/secure_pair.h"
#include "vl_core/async/use.h"
#include "vl_session/stream/stream.h"

namespace vl_test {

enum class Channel { Tcp, Secure };

inline std::string channel_name(Channel c) { return c == Channel::Tcp ? "plain TCP" : "secure channel"; }

// Takes at most `piece` bytes off the socket at a time, each time after a
// pause of `pace`, and hands them on to reads of any size; remembers how the
// stream under it ended.
class PacedReader final : public vl_transport::ByteReader {
 public:
  PacedReader(vl_transport::BoxedReader inner, size_t piece, std::chrono::milliseconds pace)
      : inner_(std::move(inner)), pace_(pace.count()), buf_(piece) {}
  // From the next read on (safe from any thread).
  void set_pace(std::chrono::milliseconds pace) { pace_.store(pace.count()); }
  asio::awaitable<std::pair<std::error_code, size_t>> read_some(std::span<uint8_t> out) override {
    if (at_ == held_) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(pace_.load()));
      auto [waited] = co_await t.async_wait(vl_core::async::use_tuple);
      (void)waited;
      auto [ec, n] = co_await inner_->read_some(buf_);
      if (ec) error_ = ec;
      if (!ec && n == 0) at_end_ = true;
      if (ec || n == 0) co_return std::pair{ec, size_t{0}};
      bytes_ += n;
      at_ = 0;
      held_ = n;
    }
    const size_t n = std::min(out.size(), held_ - at_);
    std::memcpy(out.data(), buf_.data() + at_, n);
    at_ += n;
    co_return std::pair{std::error_code{}, n};
  }
  // The stream ended, with no error: the peer closed it (not a reset).
  bool ended_cleanly() const { return at_end_ && !error_; }
  std::error_code error() const { return error_; }
  uint64_t bytes() const { return bytes_; }

 private:
  vl_transport::BoxedReader inner_;
  std::atomic<int64_t> pace_;  // milliseconds
  std::vector<uint8_t> buf_;
  size_t at_ = 0, held_ = 0;
  std::error_code error_;
  bool at_end_ = false;
  uint64_t bytes_ = 0;
};

// The plaintext of the records a hand-driven peer reads, as one stream; the
// closing record (no plaintext) is noted, and the stream ends where the
// records do.
class RecordStream final : public vl_transport::ByteReader {
 public:
  explicit RecordStream(RawPeer& peer) : peer_(peer) {}
  asio::awaitable<std::pair<std::error_code, size_t>> read_some(std::span<uint8_t> buf) override {
    while (at_ == plain_.size()) {
      auto r = co_await peer_.next_record();
      if (!r) co_return std::pair{std::error_code{}, size_t{0}};
      if (r->empty()) closed_ = true;
      plain_ = std::move(*r);
      at_ = 0;
    }
    const size_t n = std::min(buf.size(), plain_.size() - at_);
    std::memcpy(buf.data(), plain_.data() + at_, n);
    at_ += n;
    co_return std::pair{std::error_code{}, n};
  }
  bool closed() const { return closed_; }

 private:
  RawPeer& peer_;
  std::vector<uint8_t> plain_;
  size_t at_ = 0;
  bool closed_ = false;
};

struct SlowPeer {
  Channel channel = Channel::Tcp;
  PacedReader* socket = nullptr;  // the paced reads of the socket
  std::optional<vl_transport::Conn> tcp;
  std::unique_ptr<RawPeer> secure;
  std::unique_ptr<RecordStream> records;

  vl_transport::Conn& conn() { return secure ? secure->conn : *tcp; }

  // The next message; nullopt at the end of the stream or after a fault
  // (`ended_cleanly` tells them apart).
  asio::awaitable<std::optional<vl_session::stream::DesktopMsg>> next() {
    vl_transport::ByteReader& from = records ? static_cast<vl_transport::ByteReader&>(*records) : *conn().reader;
    auto r = co_await vl_session::stream::read_msg(from);
    if (!r.ok()) {
      broken_ = true;
      co_return std::nullopt;
    }
    co_return std::move(*r);
  }
  // The messages in one write (under the secure channel, records of at most
  // 16 KiB).
  asio::awaitable<void> send_all(const std::vector<vl_session::stream::DesktopMsg>& ms) {
    std::vector<uint8_t> plain;
    for (const auto& m : ms) {
      plain.push_back(m.kind);
      for (int i = 0; i < 4; ++i) plain.push_back(uint8_t(m.body.size() >> (8 * i)));
      plain.insert(plain.end(), m.body.begin(), m.body.end());
    }
    if (!secure) {
      co_await put(*conn().writer, plain);
      co_return;
    }
    std::vector<uint8_t> wire;
    for (size_t at = 0; at < plain.size(); at += 16384) {
      const auto r = secure->record(std::span(plain).subspan(at, std::min<size_t>(16384, plain.size() - at)));
      wire.insert(wire.end(), r.begin(), r.end());
    }
    co_await put(*conn().writer, wire);
  }
  // Every message arrived whole, and the stream ended as a partner ends it:
  // the closing record under the secure channel, and the socket's end of
  // stream, not a reset.
  bool ended_cleanly() const { return !broken_ && socket->ended_cleanly() && (!records || records->closed()); }
  std::string how_it_ended() const {
    return std::string(broken_ ? "a message was cut off; " : "") + "socket: " +
           (socket->error() ? socket->error().message() : socket->ended_cleanly() ? "end of stream" : "open") +
           (records ? (records->closed() ? "; closing record" : "; no closing record") : "");
  }

 private:
  bool broken_ = false;
};

struct SlowEnds {
  vl_transport::BoxedReader reader;  // the session under test's halves
  vl_transport::BoxedWriter writer;
  SlowPeer peer;
};

// The session's end connects; the slow peer is accepted with a receive
// buffer of `rcvbuf` bytes and reads `piece` bytes at a time, `pace` apart.
inline asio::awaitable<SlowEnds> slow_pair(Channel channel, size_t piece, std::chrono::milliseconds pace,
                                           int rcvbuf = 4096) {
  using asio::ip::tcp;
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor listener(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  listener.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
  auto ours = co_await vl_transport::tcp::connect(listener.local_endpoint());
  auto theirs = co_await vl_transport::tcp::accept(listener);
  if (!ours.ok() || !theirs.ok()) throw std::runtime_error("no loopback connection");
  auto paced = std::make_unique<PacedReader>(std::move(theirs->reader), piece, pace);
  SlowEnds ends;
  ends.peer.channel = channel;
  ends.peer.socket = paced.get();
  theirs->reader = std::move(paced);
  if (channel == Channel::Tcp) {
    ends.reader = std::move(ours->reader);
    ends.writer = std::move(ours->writer);
    ends.peer.tcp.emplace(std::move(*theirs));
    co_return std::move(ends);
  }
  vl_core::async::Queue<vl_transport::SecureResult<vl_transport::SecureConn>> done(ex, 1);
  vl_core::async::spawn(ex, [](vl_transport::Conn c, auto done) -> asio::awaitable<void> {
    done.try_send(co_await vl_transport::secure::accept(std::move(c), random_key()));
  }(std::move(*ours), done));
  ends.peer.secure = std::make_unique<RawPeer>(co_await raw_initiator(std::move(*theirs)));
  ends.peer.records = std::make_unique<RecordStream>(*ends.peer.secure);
  auto s = co_await done.receive();
  if (!s || !s->ok()) throw std::runtime_error("responder failed");
  ends.reader = std::move(s->value().reader);
  ends.writer = std::move(s->value().writer);
  co_return std::move(ends);
}

}  // namespace vl_test
