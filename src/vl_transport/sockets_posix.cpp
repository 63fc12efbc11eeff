#include "vl_transport/sockets.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "vl_core/async/use.h"

namespace vl_transport::sockets {

namespace {

std::error_code os_error(int e) { return {e, asio::error::get_system_category()}; }

template <typename Socket, typename Protocol>
std::error_code open_cloexec(Socket& s, const Protocol& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return os_error(errno);
  std::error_code ec;
  s.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

}  // namespace

std::error_code open(asio::ip::tcp::socket& s, const asio::ip::tcp& protocol) { return open_cloexec(s, protocol); }
std::error_code open(asio::ip::tcp::acceptor& s, const asio::ip::tcp& protocol) { return open_cloexec(s, protocol); }
std::error_code open(asio::ip::udp::socket& s, const asio::ip::udp& protocol) { return open_cloexec(s, protocol); }

std::error_code keep_alive(asio::ip::tcp::socket& s, const tcp::Liveness& l) {
  const int fd = s.native_handle();
  // The kernel takes whole seconds from 1 to 32767 for the probe times.
  auto secs = [](std::chrono::seconds t) { return static_cast<int>(std::clamp<int64_t>(t.count(), 1, 32767)); };
  const struct {
    int level, name, value;
  } options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, secs(l.idle)},
      {IPPROTO_TCP, TCP_KEEPINTVL, secs(l.interval)},
      {IPPROTO_TCP, TCP_KEEPCNT, std::clamp(l.probes, 1, 127)},
  };
  for (const auto& o : options) {
    if (::setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) != 0) return os_error(errno);
  }
  return {};
}

asio::awaitable<std::pair<std::error_code, asio::ip::tcp::socket>> accept(asio::ip::tcp::acceptor& listener,
                                                                          const asio::any_io_executor& on) {
  asio::ip::tcp::socket out(on);
  std::error_code ec;
  // The listener is only ever tried, never blocked on: readiness is awaited.
  if (!listener.native_non_blocking()) listener.native_non_blocking(true, ec);
  if (ec) co_return std::pair{ec, std::move(out)};
  for (;;) {
    // The peer's address tells the family, which saves asking the listener
    // for its own at every connection.
    ::sockaddr_storage peer{};
    ::socklen_t len = sizeof peer;
    const int fd = ::accept4(listener.native_handle(), reinterpret_cast<::sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      out.assign(peer.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
      if (ec) ::close(fd);
      co_return std::pair{ec, std::move(out)};
    }
    const int e = errno;
    // As Asio does: a connection reset while it waited in the queue is not the listener's fault.
    if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return std::pair{os_error(e), std::move(out)};
    auto [waited] = co_await listener.async_wait(asio::socket_base::wait_read, vl_core::async::use_tuple);
    if (waited) co_return std::pair{waited, std::move(out)};
  }
}

}  // namespace vl_transport::sockets
