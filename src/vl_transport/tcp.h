#pragma once
// TCP connections: every connection of the program, dialled, accepted or
// relayed, becomes a `Conn` with TCP_NODELAY set and its two halves boxed.
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>

#include "vl_core/result.h"
#include "vl_transport/stream.h"

namespace vl_transport {

// How a connection reached its peer; the value travels as one byte.
enum class Route : uint8_t { Lan = 0, P2p = 1, Relay = 2 };
// "LAN", "P2P" or "RELAY".
std::string_view route_name(Route r);

// The life of a connection's socket, which ends when the socket is closed:
// when the last owner of its halves lets go, whoever that is by then (a
// secure channel's record tasks, which may still be sending to a slow peer
// after the channel's own ends are gone). Copies look at the same socket and
// own nothing of it.
class SocketLife {
 public:
  struct Kept;
  SocketLife() = default;
  explicit SocketLife(std::weak_ptr<Kept> kept) : kept_(std::move(kept)) {}
  // Keeps `what` until the socket is closed and lets go of it right after
  // the close, on the thread that closed it. False, with `what` dropped at
  // once, when the socket is closed already or there is none (a stream that
  // is no socket of this module).
  bool keep(std::shared_ptr<void> what) const;

 private:
  std::weak_ptr<Kept> kept_;
};

// A connected TCP stream. The halves share the socket and may be used from two
// tasks at once; dropping `writer` shuts down the sending direction, and the
// socket closes when both halves are gone.
struct Conn {
  asio::ip::tcp::endpoint peer;
  BoxedReader reader;
  BoxedWriter writer;
  Route route = Route::P2p;
  SocketLife life{};
};

// Private IPv4 ranges (10/8, 127/8, 172.16/12, 192.168/16, 169.254/16) and the
// IPv6 loopback ::1; nothing else, not even IPv4-mapped or link-local IPv6.
bool peer_is_local(const asio::ip::address& ip);

namespace tcp {

template <typename T>
using IoResult = vl_core::Result<T, std::error_code>;

// How long a connection holds on to a partner whose computer answers nothing
// (a pulled cable, a computer switched off, a network that drops
// everything). A partner that only pauses, stops reading or reads slowly
// still answers: its kernel acknowledges every probe, also with a full
// receive buffer, and it is never given up. Set on every connection,
// dialled, accepted or relayed; the defaults give up within three minutes.
// Two watches, one for each state of the connection:
// - nothing of ours unanswered: the kernel probes a quiet connection
//   (keep-alive) and gives up after `idle` and `probes` unanswered probes
//   `interval` apart, two minutes by default; its next read or write fails.
// - something of ours unanswered (data, the end of the stream, or probes
//   of a window the partner keeps closed), which the kernel does not
//   probe: the connection looks at what the kernel knows of the partner
//   every few seconds, whether or not anyone writes or waits, and gives up
//   once something went unanswered while nothing at all came back for
//   `unanswered`. Reads and writes, also those under way, then fail with
//   "Connection timed out", and the connection is reset.
// The kernel's own limit on unacknowledged data (TCP_USER_TIMEOUT) is left
// unset: Linux counts the probes of a closed window against it too, and so
// cuts a partner that answers every probe but has not read for a while.
struct Liveness {
  // Quiet time before the first probe (TCP_KEEPIDLE).
  std::chrono::seconds idle{60};
  // Time between unanswered probes (TCP_KEEPINTVL).
  std::chrono::seconds interval{10};
  // Unanswered probes that end the connection (TCP_KEEPCNT).
  int probes = 6;
  // The longest silence of a partner that leaves something of ours
  // unanswered. Longer than two minutes, the kernel's
  // widest spacing of the probes of a closed window, so that a stopped
  // partner is always asked again, and answers, in time. Not under 2 s:
  // a partner's kernel leaves the probes that come within 500 ms of its
  // last answer to one unanswered, and the first few come that close.
  std::chrono::milliseconds unanswered{std::chrono::seconds(150)};
};
// What connections made from now on are given.
Liveness liveness();
// For tests, which shorten it; connections already made keep theirs.
void set_liveness(const Liveness& l);

// Dials exactly `to`; the operating system's error is returned unchanged.
asio::awaitable<IoResult<Conn>> connect(asio::ip::tcp::endpoint to);
// The next connection of `listener`; "would block" only makes it wait on.
asio::awaitable<IoResult<Conn>> accept(asio::ip::tcp::acceptor& listener);
// The same with the connection's socket made on the io_context of `on`, the
// one whose task will use it (a socket answers on its own io_context's thread).
asio::awaitable<IoResult<Conn>> accept(asio::ip::tcp::acceptor& listener, const asio::any_io_executor& on);

// A connection and the worker of the run time it answers on.
struct Placed {
  Conn conn;
  asio::any_io_executor worker;
};
// The next connection of `listener`, moved to the worker with the fewest
// connections when that is not the listener's own
// (`vl_core::async::least_loaded`); its task belongs on `worker`.
asio::awaitable<IoResult<Placed>> accept_placed(asio::ip::tcp::acceptor& listener);
// Turns a connected stream into a `Conn` (route LAN or P2P by the peer
// address). On failure the stream is closed.
IoResult<Conn> finish(asio::ip::tcp::socket stream);
// The same with the route given by the caller.
IoResult<Conn> from_stream(asio::ip::tcp::socket stream, Route route);

}  // namespace tcp
}  // namespace vl_transport
