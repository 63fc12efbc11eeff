#pragma once
// A private sshd on 127.0.0.1 for the baselines of the transfer benchmarks
// (scp, rsync over ssh), and the shell helpers around it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

namespace bench_ssh {

namespace fs = std::filesystem;

inline int run_shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// Time of one shell command, or a negative value when it failed.
inline double timed_shell(const std::string& cmd) {
  const auto t0 = std::chrono::steady_clock::now();
  if (run_shell(cmd) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A private sshd on 127.0.0.1 with a throw-away host key and client key, for
// the scp baseline. Absent when openssh-server or ssh-keygen is missing.
class LoopbackSsh {
 public:
  static std::optional<LoopbackSsh> start(const fs::path& dir) {
    if (!fs::exists("/usr/sbin/sshd") || run_shell("command -v scp ssh-keygen >/dev/null 2>&1") != 0)
      return std::nullopt;
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::create_directories("/run/sshd", ec);  // sshd's own empty folder; it says so if it is missing
    const std::string d = dir.string();
    if (run_shell("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host -C vl-bench </dev/null >/dev/null && "
                  "ssh-keygen -q -t ed25519 -N '' -f " + d + "/client -C vl-bench </dev/null >/dev/null && "
                  "cp " + d + "/client.pub " + d + "/authorized_keys") != 0)
      return std::nullopt;
    LoopbackSsh s;
    s.dir_ = dir;
    s.port_ = free_loopback_port();
    std::ofstream(dir / "sshd_config") << "ListenAddress 127.0.0.1\nPort " << s.port_ << "\nHostKey " << d
                                       << "/host\nAuthorizedKeysFile " << d << "/authorized_keys\n"
                                       << "PasswordAuthentication no\nStrictModes no\nUsePAM no\n"
                                       << "PermitRootLogin prohibit-password\nPidFile " << d << "/sshd.pid\n"
                                       << "Subsystem sftp internal-sftp\n";
    s.pid_ = ::fork();
    if (s.pid_ == 0) {
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-q", "-f", (d + "/sshd_config").c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      if (run_shell(s.ssh_command("true") + " 2>/dev/null") == 0) return s;
      ::usleep(50'000);
    }
    return std::nullopt;
  }
  LoopbackSsh(LoopbackSsh&& o) noexcept : dir_(std::move(o.dir_)), port_(o.port_), pid_(std::exchange(o.pid_, -1)) {}
  ~LoopbackSsh() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string options() const {
    return "-q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -i " +
           (dir_ / "client").string();
  }
  std::string ssh_command(const std::string& remote) const {
    return "ssh " + options() + " -p " + std::to_string(port_) + " 127.0.0.1 " + remote;
  }
  // scp of `src` to `dst` on 127.0.0.1, then sync of the whole system.
  std::string scp_sync(const fs::path& src, const fs::path& dst) const {
    return "scp " + options() + " -P " + std::to_string(port_) + " " + src.string() + " 127.0.0.1:" + dst.string() +
           " && sync";
  }
  // rsync of the folder `src` into `dst` on 127.0.0.1 through this sshd;
  // empty when rsync is missing.
  std::string rsync(const fs::path& src, const fs::path& dst) const {
    if (run_shell("command -v rsync >/dev/null 2>&1") != 0) return {};
    return "rsync -a -e 'ssh " + options() + " -p " + std::to_string(port_) + "' " + src.string() + "/ 127.0.0.1:" +
           dst.string() + "/";
  }

 private:
  LoopbackSsh() = default;
  fs::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};


}  // namespace bench_ssh
