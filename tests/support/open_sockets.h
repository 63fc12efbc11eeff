#pragma once
// The sockets of this process, each with whether a program it starts would
// inherit it (open without close-on-exec) and the ports it sits between, so
// that a test can tell the ones of the code under test from its own helpers'.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace vl_test {

struct OpenSocket {
  int fd = -1;
  bool inheritable = false;
  uint16_t local_port = 0;
  uint16_t peer_port = 0;  // 0 while it has no peer (a listener, a datagram socket)
  bool datagram = false;
};

inline uint16_t port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

inline std::vector<OpenSocket> open_sockets() {
  std::vector<OpenSocket> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::stoi(e.path().filename().string());
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(e.path(), link_ec).string();
    if (link_ec || target.rfind("socket:", 0) != 0) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    OpenSocket s{fd, (flags & FD_CLOEXEC) == 0};
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) s.local_port = port_of(a);
    a = {};
    n = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) s.peer_port = port_of(a);
    int type = 0;
    n = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) == 0) s.datagram = type == SOCK_DGRAM;
    out.push_back(s);
  }
  return out;
}

// Whether a connected TCP socket of this machine on local port `port` probes
// a window its partner keeps closed (the kernel's persist timer, as `ss`
// shows it): the partner's buffer is full and it takes nothing.
inline bool probes_a_closed_window(uint16_t port) {
  std::string out;
  FILE* p = ::popen(("ss -tnoH state established '( sport = :" + std::to_string(port) + " )' 2>&1").c_str(), "r");
  if (!p) return false;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out.find("timer:(persist") != std::string::npos;
}

}  // namespace vl_test
