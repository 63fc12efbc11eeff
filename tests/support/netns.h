#pragma once
// Network namespaces of a test's own, joined by a veth pair, for tests that
// need a link they can take away. Each namespace is held by a sleeping
// process that dies with the test; the test's threads step into one to make
// their sockets there (a socket stays in the namespace it was made in).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vl_test {

// Runs a shell command to its end; its exit status. `system` execs the
// shell at once in the child, as a threaded test process must.
inline int shell(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Why this machine cannot give the test network namespaces joined by a veth
// pair, or empty when it can.
inline std::string namespaces_unavailable() {
  std::ifstream status("/proc/self/status");
  bool admin = false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) == 0) admin = (std::stoull(line.substr(7), nullptr, 16) >> 21) & 1;
  }
  if (!admin) return "network namespaces need CAP_SYS_ADMIN (run the test as root, outside a restricted container)";
  for (const char* tool : {"ip", "unshare", "nsenter", "setpriv", "tc"}) {
    if (shell(std::string("command -v ") + tool) != 0) return std::string("no `") + tool + "` on this machine";
  }
  if (shell("unshare -n sh -c 'ip link add vlprobe0 type veth peer name vlprobe1'") != 0)
    return "this machine refuses a network namespace with a veth pair";
  return {};
}

class NetNs {
 public:
  NetNs() {
    const char* argv[] = {"setpriv", "--pdeathsig", "KILL", "unshare", "-n", "sleep", "infinity", nullptr};
    if (::posix_spawnp(&pid_, "setpriv", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
      throw std::runtime_error("cannot start a namespace holder");
    const auto ours = std::filesystem::read_symlink("/proc/self/ns/net");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::error_code ec;
      const auto theirs = std::filesystem::read_symlink(path(), ec);
      // The holder is `sleep` once its namespace is not ours.
      if (!ec && theirs != ours && comm() == "sleep") break;
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("no network namespace");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run("ip link set lo up");
  }
  ~NetNs() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  pid_t pid() const { return pid_; }
  std::string path() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }
  // A shell command run inside; its exit status.
  int run(const std::string& command) const { return shell("nsenter --net=" + path() + " " + command); }
  // What a shell command run inside printed, its errors included.
  std::string output(const std::string& command) const {
    std::string out;
    FILE* p = ::popen(("nsenter --net=" + path() + " " + command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
  }
  // Moves the calling thread into this namespace: the sockets it makes from
  // now on are made here. False when the system refuses.
  bool enter() const {
    const int fd = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
  }

 private:
  std::string comm() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/comm");
    std::string s;
    std::getline(f, s);
    return s;
  }
  pid_t pid_ = -1;
};

// A TCP socket made inside `ns`: a socket belongs to the namespace of the
// thread that made it, wherever it is used later. -1 when the system refuses.
inline int socket_in(const NetNs& ns) {
  int fd = -1;
  std::thread([&] {
    if (ns.enter()) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }).join();
  return fd;
}

// A veth pair between `a` and `b`, its ends named `name_a` and `name_b`, up,
// with addresses such as "10.250.0.1/30". Both ends are made inside their
// namespaces, so tests running side by side cannot clash over names.
inline bool link(const NetNs& a, const std::string& addr_a, const std::string& name_a, const NetNs& b,
                 const std::string& addr_b, const std::string& name_b) {
  if (shell("ip link add name " + name_a + " netns " + std::to_string(a.pid()) + " type veth peer name " + name_b +
            " netns " + std::to_string(b.pid())) != 0)
    return false;
  return a.run("ip addr add " + addr_a + " dev " + name_a) == 0 && a.run("ip link set " + name_a + " up") == 0 &&
         b.run("ip addr add " + addr_b + " dev " + name_b) == 0 && b.run("ip link set " + name_b + " up") == 0;
}

}  // namespace vl_test
