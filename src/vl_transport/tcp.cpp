#include "vl_transport/tcp.h"

#include "vl_core/async/runtime.h"
#include "vl_core/async/use.h"
#include "vl_core/setting.h"
#include "vl_transport/sockets.h"
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace vl_transport {
namespace {

using Socket = asio::ip::tcp::socket;

// Whether the kernel finds the partner of `fd` silent: something of ours
// went unanswered (data sent again after its time ran out, or probes of a
// window the partner keeps closed) while nothing at all came back for
// `limit`. A partner that only stopped reading answers each probe of its
// closed window, which sets the count of unanswered probes back to none, so
// it is never silent however far apart the probes have grown.
bool partner_silent(int fd, std::chrono::milliseconds limit) {
  ::tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  const bool unanswered = info.tcpi_probes > 0 || info.tcpi_retransmits > 0;
  return unanswered && std::chrono::milliseconds(info.tcpi_last_ack_recv) >= limit;
}

// How often a connection looks at its partner: several times within the
// limit, so that it gives up soon after, and at most every 5 s.
std::chrono::milliseconds look_interval(std::chrono::milliseconds limit) {
  return std::clamp(limit / 8, std::chrono::milliseconds(100), std::chrono::milliseconds(5000));
}

// Looks in a row that must find the partner silent: a look may come while a
// probe is on its way, before the partner's answer is in.
constexpr int SILENT_LOOKS = 2;

// What the two halves of a connection and its watch share beyond the socket.
struct Shared {
  // The watch gave up on a silent partner and reset the connection: what
  // both halves then fail with.
  std::atomic<bool> given_up{false};
  // Ended from here (`abort`, or the watch): nothing is left to watch or to
  // wait for.
  std::atomic<bool> aborted{false};
};

// The system calls themselves, not the socket object's: they are safe
// beside the operations that other threads have under way on the socket,
// which the reset wakes. A connect to no address aborts the connection in
// place: one reset goes out at once and what the socket still holds is
// dropped, none of it sent, so the peer gets no more than what was on the
// wire already. A shutdown would first push the unsent bytes and an end of
// stream out ahead of the reset: it is only the fallback for a system that
// refuses the abort. Lingering for no time makes the socket's close a reset
// as well. The abort is the raw system call: the descriptor stays open and
// the same socket for the reads and writes under way, but the thread
// sanitizer's wrapper of connect takes a successful one for a new socket
// on it, as if the descriptor had been closed and opened again under them.
void reset(Socket& s, Shared& shared) {
  shared.aborted.store(true);
  const int fd = s.native_handle();
  const ::linger none{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &none, sizeof none);
  ::sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  if (::syscall(SYS_connect, fd, &unspecified, sizeof unspecified) != 0) (void)::shutdown(fd, SHUT_RDWR);
}

// Whether the kernel has closed the connection of `fd` (a reset, a given-up
// partner, an abort): what it held is then held for nobody.
bool closed(int fd) {
  ::tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state == TCP_CLOSE;
}

class TcpReader final : public ByteReader {
 public:
  TcpReader(std::shared_ptr<Socket> s, std::shared_ptr<Shared> shared) : s_(std::move(s)), shared_(std::move(shared)) {}
  asio::awaitable<std::pair<std::error_code, size_t>> read_some(std::span<uint8_t> buf) override {
    // The read operation tries the socket at once while it may hold bytes,
    // and after a read that emptied it waits for readiness without trying:
    // a reply that cannot have come yet costs no empty read.
    auto [ec, n] = co_await s_->async_read_some(asio::buffer(buf.data(), buf.size()), vl_core::async::use_tuple);
    if (ec == asio::error::eof) ec = {};
    // The reset reads as an end of stream, which the partner never sent.
    if ((ec || n == 0) && shared_->given_up.load()) ec = asio::error::timed_out;
    co_return std::pair{ec, n};
  }

 private:
  std::shared_ptr<Socket> s_;
  std::shared_ptr<Shared> shared_;
};

class TcpWriter final : public ByteWriter {
 public:
  TcpWriter(std::shared_ptr<Socket> s, std::shared_ptr<Shared> shared)
      : s_(std::move(s)), shared_(std::move(shared)) {}
  ~TcpWriter() override {
    if (!ended_) end();
  }
  asio::awaitable<std::error_code> write_all(std::span<const uint8_t> buf) override {
    while (!buf.empty()) {
      std::error_code ec;
      const size_t n = s_->write_some(asio::buffer(buf.data(), buf.size()), ec);
      if (ec == asio::error::would_block) {
        // The connection's watch ends the wait on a partner that is gone:
        // its reset makes the socket ready, and the next write fails.
        std::tie(ec) = co_await s_->async_wait(Socket::wait_write, vl_core::async::use_tuple);
        if (!ec) continue;
      }
      if (ec) co_return shared_->given_up.load() ? asio::error::timed_out : ec;
      if (n == 0) co_return StreamErrc::write_zero;
      written_.fetch_add(n);
      buf = buf.subspan(n);
    }
    co_return std::error_code{};
  }
  asio::awaitable<std::error_code> flush() override { co_return std::error_code{}; }  // nothing held back
  asio::awaitable<std::error_code> shutdown() override {
    std::error_code ec;
    s_->shutdown(Socket::shutdown_send, ec);
    ended_ = true;
    co_return ec;
  }
  // What the peer acknowledged: written less what the kernel still holds. A
  // socket's writer is woken only once a large part of its buffer is free,
  // which a slow reader may take minutes to free, while every byte it reads
  // is acknowledged within moments.
  uint64_t taken() const override {
    int held = 0;
    const uint64_t written = written_.load();
    // The descriptor lives as long as this half: only the socket's end closes it.
    if (::ioctl(s_->native_handle(), TIOCOUTQ, &held) != 0 || held < 0) held = 0;
    const uint64_t now = written - std::min<uint64_t>(written, static_cast<uint64_t>(held));
    // A write between the two readings must not make the count go back.
    uint64_t seen = taken_.load();
    while (now > seen && !taken_.compare_exchange_weak(seen, now)) {
    }
    return std::max(now, seen);
  }
  // The kernel keeps what was written, the end of the stream included, until
  // the peer acknowledges it. Looked at often at first, since a peer that
  // reads takes the last bytes within moments, then every 50 ms; a partner
  // that is gone meanwhile is found by the connection's watch.
  asio::awaitable<void> sent() override { (void)co_await acknowledged(); }
  uint64_t written() const override { return written_.load(); }
  void abort() override { reset(*s_, *shared_); }
  void limit_unsent(size_t bytes) override {
    const int v = static_cast<int>(std::min<size_t>(bytes, std::numeric_limits<int>::max()));
    (void)::setsockopt(s_->native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, sizeof v);
  }
  // Nothing is held in front of the kernel: what was written is settled
  // once the kernel holds none of it, as for `sent`, but without the end of
  // the stream.
  asio::awaitable<bool> settled() override { return acknowledged(); }
  // What the kernel has not put on the wire yet is gone once it has; looked
  // at as `acknowledged` looks.
  asio::awaitable<bool> all_left() override {
    co_return co_await until([this] { return !unsent_now(); });
  }
  bool unsettled() const override { return !shared_->aborted.load() && unacknowledged(); }
  bool unsent() const override { return !shared_->aborted.load() && unsent_now(); }

 private:
  void end() {
    std::error_code ignored;
    s_->shutdown(Socket::shutdown_send, ignored);
  }
  // Bytes the peer has not acknowledged yet, on a connection that is not
  // closed (a reset or timed-out one holds them for nobody).
  bool unacknowledged() const {
    const int fd = s_->native_handle();
    if (closed(fd)) return false;
    int held = 0;
    return ::ioctl(fd, TIOCOUTQ, &held) == 0 && held > 0;
  }
  // Bytes the kernel has not put on the wire yet, on a connection that is
  // not closed.
  bool unsent_now() const {
    const int fd = s_->native_handle();
    if (closed(fd)) return false;
    int waiting = 0;
    return ::ioctl(fd, SIOCOUTQNSD, &waiting) != 0 || waiting > 0;
  }
  // Waits until the peer has acknowledged everything, true, or until the
  // connection is gone, aborted or the wait cancelled, false.
  asio::awaitable<bool> acknowledged() {
    co_return co_await until([this] { return !unacknowledged(); });
  }
  // Waits until `done` holds on a connection that lives, true, or until it
  // is gone, aborted or the wait cancelled, false. Looked at often at
  // first, since a peer that reads takes the last bytes within moments,
  // then every 50 ms.
  template <typename Done>
  asio::awaitable<bool> until(Done done) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto wait = std::chrono::milliseconds(1);
    while (!shared_->aborted.load() && !done()) {
      timer.expires_after(wait);
      auto [ec] = co_await timer.async_wait(vl_core::async::use_tuple);
      if (ec) co_return false;
      wait = std::min(wait * 2, std::chrono::milliseconds(50));
    }
    co_return !shared_->aborted.load() && !closed(s_->native_handle());
  }

  std::shared_ptr<Socket> s_;
  std::shared_ptr<Shared> shared_;
  bool ended_ = false;  // shut down already: the end needs no second call
  std::atomic<uint64_t> written_{0};
  mutable std::atomic<uint64_t> taken_{0};
};

}  // namespace

std::string_view route_name(Route r) {
  switch (r) {
    case Route::Lan: return "LAN";
    case Route::P2p: return "P2P";
    case Route::Relay: return "RELAY";
  }
  return "P2P";
}

bool peer_is_local(const asio::ip::address& ip) {
  if (ip.is_v6()) return ip.to_v6() == asio::ip::address_v6::loopback();
  auto b = ip.to_v4().to_bytes();
  return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 0x10) ||
         (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
}

struct SocketLife::Kept {
  std::mutex m;
  std::vector<std::shared_ptr<void>> held;  // guarded by m
};

bool SocketLife::keep(std::shared_ptr<void> what) const {
  const auto kept = kept_.lock();
  if (!kept) return false;
  std::lock_guard lk(kept->m);
  kept->held.push_back(std::move(what));
  return true;
}

namespace {

// A connection's socket, counted among its worker's connections while it
// lives, with what its halves share and the watch on its partner. What it
// keeps goes after the socket is closed.
struct Counted {
  Counted(Socket s, std::chrono::milliseconds unanswered)
      : socket(std::move(s)),
        seat(vl_core::async::count_connection(socket.get_executor())),
        watch(socket.get_executor()),
        unanswered(unanswered) {}
  SocketLife::Kept kept;
  Socket socket;
  std::shared_ptr<void> seat;
  Shared shared;
  // One clock for the connection, whoever uses it and whatever they wait
  // for: the kernel's own probes do not run while something of ours is
  // unanswered, and then no user of the connection may be writing (a
  // session waiting for the answer to its last picture, a user who stopped
  // typing). Going with the socket cancels it.
  asio::steady_timer watch;
  std::chrono::milliseconds unanswered;
  int silent = 0;  // looks in a row that found the partner silent; the watch's alone
};

// Looks at the partner every few moments for as long as the socket lives and
// resets the connection once it finds it silent at `SILENT_LOOKS` looks in a
// row. The handler holds the socket only while it looks, so the watch never
// keeps a connection open.
void watch(const std::shared_ptr<Counted>& c) {
  c->watch.expires_after(look_interval(c->unanswered));
  c->watch.async_wait([weak = std::weak_ptr<Counted>(c)](std::error_code ec) {
    if (ec) return;
    const auto c = weak.lock();
    if (!c || c->shared.aborted.load()) return;
    c->silent = partner_silent(c->socket.native_handle(), c->unanswered) ? c->silent + 1 : 0;
    if (c->silent >= SILENT_LOOKS) {
      c->shared.given_up.store(true);
      reset(c->socket, c->shared);
      return;
    }
    watch(c);
  });
}

vl_core::Setting<tcp::Liveness> current_liveness;

tcp::IoResult<Conn> finish_with(Socket stream, const asio::ip::tcp::endpoint& peer) {
  std::error_code ec;
  stream.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) return vl_core::fail(ec);
  // A job waits for its partner's bytes without a clock of its own: a
  // partner that is gone is found by the connection.
  const auto liveness = tcp::liveness();
  if (auto failed = sockets::keep_alive(stream, liveness)) return vl_core::fail(failed);
  // The writer tries each write at once before waiting for readiness.
  stream.non_blocking(true, ec);
  if (ec) return vl_core::fail(ec);
  auto held = std::make_shared<Counted>(std::move(stream), liveness.unanswered);
  watch(held);
  std::shared_ptr<Socket> shared(held, &held->socket);
  // Only looks: the halves alone keep the socket open.
  SocketLife life(std::weak_ptr<SocketLife::Kept>(std::shared_ptr<SocketLife::Kept>(held, &held->kept)));
  Route route = peer_is_local(peer.address()) ? Route::Lan : Route::P2p;
  std::shared_ptr<Shared> both(held, &held->shared);
  return Conn{peer, std::make_unique<TcpReader>(shared, both),
              std::make_unique<TcpWriter>(shared, both), route, std::move(life)};
}

}  // namespace

namespace tcp {

Liveness liveness() { return current_liveness.get(); }

void set_liveness(const Liveness& l) { current_liveness.set(l); }

IoResult<Conn> finish(Socket stream) {
  // Leaving this function without a Conn destroys `stream`, which closes it.
  std::error_code ec;
  auto peer = stream.remote_endpoint(ec);
  if (ec) return vl_core::fail(ec);
  return finish_with(std::move(stream), peer);
}

IoResult<Conn> from_stream(Socket stream, Route route) {
  VL_TRY(Conn c, finish(std::move(stream)));
  c.route = route;
  return c;
}

asio::awaitable<IoResult<Conn>> connect(asio::ip::tcp::endpoint to) {
  Socket s(co_await asio::this_coro::executor);
  if (auto failed = sockets::open(s, to.protocol())) co_return vl_core::fail(failed);
  auto [ec] = co_await s.async_connect(to, vl_core::async::use_tuple);
  if (ec) co_return vl_core::fail(ec);
  co_return finish(std::move(s));
}

asio::awaitable<IoResult<Conn>> accept(asio::ip::tcp::acceptor& listener) {
  co_return co_await accept(listener, listener.get_executor());
}

asio::awaitable<IoResult<Conn>> accept(asio::ip::tcp::acceptor& listener, const asio::any_io_executor& on) {
  for (;;) {
    auto [ec, s] = co_await sockets::accept(listener, on);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return vl_core::fail(ec);
    co_return finish(std::move(s));
  }
}

asio::awaitable<IoResult<Placed>> accept_placed(asio::ip::tcp::acceptor& listener) {
  for (;;) {
    auto [ec, s] = co_await sockets::accept(listener, listener.get_executor());
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return vl_core::fail(ec);
    // Chosen once accepted, when the connection it follows may have ended.
    const auto worker = vl_core::async::least_loaded(listener.get_executor());
    auto peer = s.remote_endpoint(ec);
    if (ec) co_return vl_core::fail(ec);
    if (&asio::query(worker, asio::execution::context) != &asio::query(s.get_executor(), asio::execution::context)) {
      // The descriptor moves to the other worker's reactor; nothing waits on it yet.
      Socket moved(worker);
      const auto fd = s.release(ec);
      if (ec) co_return vl_core::fail(ec);
      moved.assign(peer.protocol(), fd, ec);
      if (ec) {
        // Handed back to a socket of the listener's, whose end closes it.
        std::error_code ignored;
        Socket(listener.get_executor()).assign(peer.protocol(), fd, ignored);
        co_return vl_core::fail(ec);
      }
      s = std::move(moved);
    }
    VL_CO_TRY(Conn conn, finish_with(std::move(s), peer));
    co_return Placed{std::move(conn), worker};
  }
}

}  // namespace tcp
}  // namespace vl_transport
