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
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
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

// A port free when asked, for a server started as a program of its own that
// binds the port itself. Another program may take it before the server does,
// so the caller counts on it only once `listens_on` says the server has it.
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

// Whether `pid`, or a process of the group it leads, listens on `port`: the
// listening sockets there, from /proc/net, found among those processes'
// descriptors. A check that only connects would take a stranger that took
// the port for the server.
inline bool listens_on(pid_t pid, uint16_t port) {
  std::set<std::string> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) sockets.insert("socket:[" + inode + "]");
    }
  }
  if (sockets.empty()) return false;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stol(name) != pid) {
      // The group is the fifth field of stat, after the name in parentheses.
      std::ifstream stat(proc.path() / "stat");
      std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto close = all.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(all.substr(close + 1));
      std::string state;
      long group = 0;
      rest >> state >> group >> group;  // state, parent, group
      if (group != pid) continue;
    }
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (sockets.count(fs::read_symlink(fd.path(), link_ec).string())) return true;
    }
  }
  return false;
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
    // A port taken by another program before sshd bound it makes sshd exit:
    // another port is tried.
    for (int attempt = 0; attempt < 5 && s.pid_ <= 0; ++attempt) {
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
      bool listening = false;
      for (int i = 0; i < 100 && !listening; ++i) {
        if (::waitpid(s.pid_, nullptr, WNOHANG) == s.pid_) {
          s.pid_ = -1;
          break;
        }
        listening = listens_on(s.pid_, s.port_);
        if (!listening) ::usleep(50'000);
      }
      if (s.pid_ > 0 && !listening) return std::nullopt;
    }
    if (s.pid_ <= 0) return std::nullopt;
    for (int i = 0; i < 100; ++i) {
      if (run_shell(s.ssh_command("true") + " 2>/dev/null") == 0) return s;
      ::usleep(50'000);
    }
    return std::nullopt;
  }
  LoopbackSsh(LoopbackSsh&& o) noexcept
      : dir_(std::move(o.dir_)), port_(o.port_), pid_(std::exchange(o.pid_, -1)), master_(o.master_) {}
  ~LoopbackSsh() {
    if (pid_ <= 0) return;
    if (master_)
      run_shell("ssh -S " + (dir_ / "master").string() + " -O exit 127.0.0.1 >/dev/null 2>&1");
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
  // Opens the master connection that `scp` rides on, so that a timed copy
  // pays no key exchange and no authentication, as the program's job is
  // timed from the end of its own handshake. False when it did not open.
  bool open_master() {
    if (master_) return true;
    master_ = run_shell("ssh -M -S " + (dir_ / "master").string() + " -o ControlPersist=yes -fN " + options() +
                        " -p " + std::to_string(port_) + " 127.0.0.1 2>/dev/null") == 0;
    return master_;
  }
  // scp of `src` to `dst` on 127.0.0.1 over the master connection when one is
  // open; with `flush`, then a flush of that file's data and of its folder
  // only (as the program's receiver flushes the file it wrote), never of the
  // whole system.
  std::string scp(const fs::path& src, const fs::path& dst, bool flush) const {
    std::string cmd = "scp " + options() + (master_ ? " -o ControlPath=" + (dir_ / "master").string() : "") +
                      " -P " + std::to_string(port_) + " " + src.string() + " 127.0.0.1:" + dst.string();
    if (flush) cmd += " && sync -d " + dst.string() + " " + dst.parent_path().string();
    return cmd;
  }
  // rsync of the folder `src` into `dst` on 127.0.0.1 through this sshd;
  // empty when rsync is missing. `flush` adds --fsync: each received file is
  // flushed to the disk, as the program flushes each file it receives.
  std::string rsync(const fs::path& src, const fs::path& dst, bool flush = false) const {
    if (run_shell("command -v rsync >/dev/null 2>&1") != 0) return {};
    return std::string("rsync -a") + (flush ? " --fsync" : "") + " -e 'ssh " + options() + " -p " +
           std::to_string(port_) + "' " + src.string() + "/ 127.0.0.1:" + dst.string() + "/";
  }
  // The sshd's process: the CPU of the connections it served and reaped is
  // counted in its children's time.
  pid_t pid() const { return pid_; }

 private:
  LoopbackSsh() = default;
  fs::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool master_ = false;
};

// CPU seconds (user and system) of a process and of the children it has
// reaped, from /proc; 0 when it cannot be read.
inline double process_tree_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 to 17 of the line: utime, stime, cutime, cstime.
  for (int i = 3; i <= 17 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}


}  // namespace bench_ssh
