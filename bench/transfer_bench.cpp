// Whole-job speed of a file transfer: sender and receiver in one process over
// a loopback secure channel, files under /dev/shm (else /tmp). Prints the
// median MB/s for incompressible and compressible data beside baselines taken
// in the same runs, alternating with the job: `cp` of the same file into the
// same folder, and scp of it to a private sshd on 127.0.0.1 followed by sync
// (when openssh-server is installed); then the single-core BLAKE3 and LZ4
// speeds on 4 MiB chunks.
//
//   transfer_bench [MiB=2048] [runs=3] [folder]
//
// A folder on a disk measures the on-disk figure (the page cache is warm for
// the source; the receiver's flushes reach the disk, and so do cp's and
// scp's through the sync after them).
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "vl_core/async/task.h"
#include "vl_core/crypto.h"
#include "vl_session/session/transfer_job.h"
#include "vl_transfer/codec.h"
#include "vl_transport/secure.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace session = vl_session::session;
constexpr size_t CHUNK = 4 << 20;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
double mb_s(uint64_t bytes, double secs) { return static_cast<double>(bytes) / 1e6 / secs; }

std::vector<uint8_t> random_chunk(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out(CHUNK);
  for (size_t i = 0; i < CHUNK; i += 8) {
    const uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// Text-like bytes: words from a small vocabulary with numbers in between.
std::vector<uint8_t> text_chunk(uint64_t seed) {
  static const char* words[] = {"transfer ", "chunk ", "verified ", "partial ", "sidecar ", "resume ", "root ",
                                "hash ",     "record ", "channel ", "\n",        "file ",    "bytes "};
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out;
  out.reserve(CHUNK + 32);
  while (out.size() < CHUNK) {
    const char* w = words[rng() % 13];
    out.insert(out.end(), w, w + std::strlen(w));
    if (rng() % 4 == 0) {
      auto n = std::to_string(rng() % 100000) + " ";
      out.insert(out.end(), n.begin(), n.end());
    }
  }
  out.resize(CHUNK);
  return out;
}

void write_file(const fs::path& p, uint64_t mib, std::vector<uint8_t> (*make)(uint64_t)) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  for (uint64_t i = 0; i < mib / 4; ++i) {
    auto c = make(i);
    f.write(reinterpret_cast<const char*>(c.data()), static_cast<std::streamsize>(c.size()));
  }
}

vl_transport::Conn plain_of(vl_transport::SecureConn s) {
  return vl_transport::Conn{s.peer, std::move(s.reader), std::move(s.writer), s.route};
}

struct JobTimes {
  double seconds = 0;
  bool ok = false;
  uint64_t bytes_sent = 0;
};

// Each side runs as a task of its own, as it would in two processes.
asio::awaitable<void> send_side(vl_transport::Conn conn, fs::path src,
                                std::promise<session::JobResult<session::SendOutcome>>& done) {
  const session::SendOpts opts;
  const vl_session::EventSink sink;
  done.set_value(co_await session::run_sender(std::move(conn), src, opts, sink));
}

asio::awaitable<void> receive_side(vl_transport::Conn conn, fs::path folder,
                                   std::promise<session::JobResult<session::RecvOutcome>>& done) {
  const vl_session::EventSink sink;
  done.set_value(co_await session::run_receiver(std::move(conn), folder, sink));
}

asio::awaitable<void> connect_pair(std::promise<std::pair<vl_transport::Conn, vl_transport::Conn>>& done) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  auto [c, s] = co_await (vl_transport::tcp::connect(acc.local_endpoint()) && vl_transport::tcp::accept(acc));
  vl_core::crypto::Key32 ka, kb;
  vl_core::crypto::random_bytes(ka);
  vl_core::crypto::random_bytes(kb);
  auto a0 = std::move(c).value();
  auto b0 = std::move(s).value();
  auto [sc, ss] = co_await (vl_transport::secure::connect(std::move(a0), ka) &&
                            vl_transport::secure::accept(std::move(b0), kb));
  done.set_value({plain_of(std::move(sc).value()), plain_of(std::move(ss).value())});
}

JobTimes run_job(const fs::path& src, const fs::path& folder) {
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(threads));
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });

  std::promise<std::pair<vl_transport::Conn, vl_transport::Conn>> connected;
  vl_core::async::spawn(io.get_executor(), connect_pair(connected));
  auto conns = connected.get_future().get();
  std::promise<session::JobResult<session::SendOutcome>> sent;
  std::promise<session::JobResult<session::RecvOutcome>> got;
  const auto t0 = Clock::now();
  vl_core::async::spawn(io.get_executor(), receive_side(std::move(conns.second), folder, got));
  vl_core::async::spawn(io.get_executor(), send_side(std::move(conns.first), src, sent));
  auto s = sent.get_future().get();
  auto g = got.get_future().get();
  JobTimes t;
  t.seconds = seconds_since(t0);
  t.ok = s.ok() && g.ok() && g->get_if<session::RecvOutcome::Verified>();
  if (!t.ok)
    std::fprintf(stderr, "job failed: %s\n",
                 s.ok() ? (g.ok() ? "?" : g.error().full_text().c_str()) : s.error().full_text().c_str());
  if (s.ok() && s->get_if<session::SendOutcome::Completed>())
    t.bytes_sent = s->get_if<session::SendOutcome::Completed>()->bytes_sent;
  work.reset();
  io.stop();
  for (auto& th : pool) th.join();
  fs::remove_all(folder);
  return t;
}

double blake3_mb_s() {
  auto data = random_chunk(99);
  const int n = 64;
  auto t0 = Clock::now();
  uint8_t sink = 0;
  for (int i = 0; i < n; ++i) sink ^= vl_core::crypto::blake3(data)[0];
  const double s = seconds_since(t0);
  if (sink == 0xff) std::puts("");
  return mb_s(uint64_t{n} * CHUNK, s);
}

double lz4_mb_s(const std::vector<uint8_t>& data) {
  const int n = 16;
  auto t0 = Clock::now();
  size_t total = 0;
  for (int i = 0; i < n; ++i) total += vl_transfer::lz4_compress(data).size();
  const double s = seconds_since(t0);
  if (total == 0) std::puts("");
  return mb_s(uint64_t{n} * CHUNK, s);
}

int run_shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// Time of one shell command, or a negative value when it failed.
double timed_shell(const std::string& cmd) {
  const auto t0 = Clock::now();
  if (run_shell(cmd) != 0) return -1;
  return seconds_since(t0);
}

uint16_t free_loopback_port() {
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

 private:
  LoopbackSsh() = default;
  fs::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path base = argc > 3 ? fs::absolute(argv[3])
                                 : (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  const fs::path dir = base / ("vl-transfer-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("transfer_bench: %llu MiB per job, %d runs, files in %s\n", static_cast<unsigned long long>(mib),
              runs, dir.c_str());

  struct Kind {
    const char* name;
    std::vector<uint8_t> (*make)(uint64_t);
  } kinds[] = {{"incompressible", random_chunk}, {"text", text_chunk}};
  const bool on_disk = argc > 3;
  auto ssh = LoopbackSsh::start(dir / "ssh");
  if (!ssh) std::printf("  (no scp baseline: openssh-server, scp or ssh-keygen missing, or sshd did not start)\n");
  std::vector<double> job_speed;
  for (const auto& k : kinds) {
    const fs::path src = dir / (std::string(k.name) + ".bin");
    const fs::path copy = dir / "copy.bin";
    write_file(src, mib, k.make);
    const uint64_t size = fs::file_size(src);
    std::vector<double> speeds, cp_speeds, scp_speeds;
    uint64_t wire = 0;
    // Job and baselines alternate, so that a load that comes and goes on the
    // machine falls on all of them alike.
    for (int r = 0; r < runs; ++r) {
      auto t = run_job(src, dir / "in");
      if (!t.ok) return 1;
      speeds.push_back(mb_s(size, t.seconds));
      wire = t.bytes_sent;
      const double c = timed_shell("cp " + src.string() + " " + copy.string() + (on_disk ? " && sync" : ""));
      fs::remove(copy);
      if (c > 0) cp_speeds.push_back(mb_s(size, c));
      if (ssh) {
        const double s = timed_shell(ssh->scp_sync(src, copy));
        fs::remove(copy);
        if (s > 0) scp_speeds.push_back(mb_s(size, s));
      }
    }
    fs::remove(src);
    const double m = median(speeds);
    job_speed.push_back(m);
    std::printf("  whole job, %-14s %8.0f MB/s  (payload on the wire %.0f%% of the file)\n", k.name, m,
                100.0 * static_cast<double>(wire) / static_cast<double>(size));
    if (!cp_speeds.empty()) {
      const double c = median(cp_speeds);
      std::printf("    cp%s of the same file   %8.0f MB/s  ratio job / cp %.2f%s\n", on_disk ? "+sync" : "     ", c,
                  m / c, on_disk ? "" : " (goal >= 0.40)");
    }
    if (!scp_speeds.empty()) {
      const double c = median(scp_speeds);
      std::printf("    scp+sync, 127.0.0.1       %8.0f MB/s  ratio job / scp+sync %.2f%s\n", c, m / c,
                  on_disk ? " (goal >= 1.5)" : "");
    }
  }
  ssh.reset();
  fs::remove_all(dir);

  const double b3 = blake3_mb_s();
  const double lz_text = lz4_mb_s(text_chunk(5));
  const double lz_rand = lz4_mb_s(random_chunk(5));
  std::printf("  BLAKE3, one core            %8.0f MB/s\n", b3);
  std::printf("  LZ4 compress, one core      %8.0f MB/s text, %.0f MB/s incompressible\n", lz_text, lz_rand);
  std::printf("  ratio whole job (incompressible) / BLAKE3: %.2f\n", job_speed[0] / b3);
  std::printf("  ratio text / incompressible job: %.2f\n", job_speed[1] / job_speed[0]);
  return 0;
}
