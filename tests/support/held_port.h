#pragma once
// A 127.0.0.1 port that stays this test's for as long as the test counts on
// it. A port learnt by binding and then let go is free for the kernel to hand
// to any other socket on the computer, another test's listener among them, and
// a test that then expects nobody there talks to a stranger. A socket bound
// to the port that never listens keeps it instead: it has no SO_REUSEADDR, so
// no other socket can bind the port and the kernel picks it for nobody, while
// a connection to it is refused and a datagram to it bounced, as at a free
// port.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace vl_test {

class HeldPort {
 public:
  enum class Kind {
    Tcp,  // nobody listens there
    Udp,  // nobody answers there
    // TCP, where listeners of the test's own come and go (`listen`); between
    // them nobody listens, and no other program can take the port.
    Listened,
  };

  // Holds `port`, or a free port when 0. Throws where it cannot be bound.
  explicit HeldPort(Kind kind = Kind::Tcp, uint16_t port = 0) : kind_(kind) {
    fd_ = ::socket(AF_INET, (kind == Kind::Udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    // Only our own listeners may bind beside the hold: SO_REUSEPORT admits
    // sockets that set it too and belong to this user, and a port picked by
    // the kernel is never one of those.
    const int on = 1;
    if (kind == Kind::Listened && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
      fail("SO_REUSEPORT");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fail("bind");
    socklen_t n = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) fail("getsockname");
    port_ = ntohs(a.sin_port);
    // Datagrams from anyone else find no socket to take them and are bounced
    // with "port unreachable", as at a port nobody has bound.
    if (kind == Kind::Udp && ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fail("connect");
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(HeldPort&& o) noexcept : kind_(o.kind_), fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
  HeldPort& operator=(HeldPort&& o) noexcept {
    std::swap(kind_, o.kind_);
    std::swap(fd_, o.fd_);
    std::swap(port_, o.port_);
    return *this;
  }

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  asio::ip::tcp::endpoint tcp() const { return {asio::ip::address_v4::loopback(), port_}; }
  asio::ip::udp::endpoint udp() const { return {asio::ip::address_v4::loopback(), port_}; }

  // Opens `acceptor` listening on the port beside the hold (Kind::Listened
  // only). Closing it leaves the port held. Throws where it cannot.
  void listen(asio::ip::tcp::acceptor& acceptor) const {
    if (kind_ != Kind::Listened) throw std::logic_error("only a port held for listeners can be listened on");
    acceptor.open(asio::ip::tcp::v4());
    // The connections of an earlier listener may still wait out TIME_WAIT here.
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
    acceptor.bind(tcp());
    acceptor.listen();
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), std::string("holding a port: ") + what);
  }

  Kind kind_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace vl_test
