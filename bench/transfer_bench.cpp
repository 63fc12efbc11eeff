// Whole-job speed of a file transfer: sender and receiver in one process over
// a loopback secure channel, files under /dev/shm (else /tmp). Prints the
// median MB/s for incompressible and compressible data beside baselines taken
// in the same runs, alternating with the job: `cp` of the same file into the
// same folder, and scp of it to a private sshd on 127.0.0.1 (when
// openssh-server is installed); then the single-core BLAKE3 and LZ4 speeds on
// 4 MiB chunks.
//
//   transfer_bench [MiB=2048] [runs=3] [folder]
//
// VL_THREADS=n sets the worker threads (default: one per logical processor).
// A folder on a disk measures the on-disk figure (the page cache is warm for
// the source; the receiver's flushes reach the disk, and so do cp's and
// scp's through a flush of the copied file and its folder after them, never
// a flush of the whole system). The job is timed from the end of its
// handshake, so scp runs over an ssh master connection opened beforehand
// and pays no key exchange or authentication either.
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

#include "vl_core/async/runtime.h"
#include "vl_core/async/task.h"
#include "vl_core/crypto.h"
#include "vl_session/session/transfer_job.h"
#include "vl_transfer/codec.h"
#include "vl_transport/secure.h"
#include "loopback_ssh.h"

namespace {

using bench_ssh::LoopbackSsh;
using bench_ssh::timed_shell;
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

vl_core::crypto::Key32 random_key() {
  vl_core::crypto::Key32 k;
  vl_core::crypto::random_bytes(k);
  return k;
}

// Each end of the connection is made, secured and later used on a worker of
// its own, as on two computers.
asio::awaitable<void> accept_end(asio::ip::tcp::acceptor& acc, std::promise<vl_transport::Conn>& done) {
  auto c = co_await vl_transport::tcp::accept(acc);
  if (!c) std::abort();
  auto s = co_await vl_transport::secure::accept(std::move(c).value(), random_key());
  if (!s) std::abort();
  done.set_value(plain_of(std::move(s).value()));
}

asio::awaitable<void> dial_end(asio::ip::tcp::endpoint to, std::promise<vl_transport::Conn>& done) {
  auto c = co_await vl_transport::tcp::connect(to);
  if (!c) std::abort();
  auto s = co_await vl_transport::secure::connect(std::move(c).value(), random_key());
  if (!s) std::abort();
  done.set_value(plain_of(std::move(s).value()));
}

unsigned worker_threads() {
  const char* e = std::getenv("VL_THREADS");
  return e ? static_cast<unsigned>(std::max(1, std::atoi(e))) : std::max(2u, std::thread::hardware_concurrency());
}

JobTimes run_job(const fs::path& src, const fs::path& folder) {
  vl_core::async::Runtime rt(worker_threads());
  const auto send_ex = rt.executor(), recv_ex = rt.executor();
  asio::ip::tcp::acceptor acc(recv_ex, {asio::ip::make_address("127.0.0.1"), 0});
  std::promise<vl_transport::Conn> accepted, dialled;
  vl_core::async::spawn(recv_ex, accept_end(acc, accepted));
  vl_core::async::spawn(send_ex, dial_end(acc.local_endpoint(), dialled));
  auto recv_conn = accepted.get_future().get();
  auto send_conn = dialled.get_future().get();
  std::promise<session::JobResult<session::SendOutcome>> sent;
  std::promise<session::JobResult<session::RecvOutcome>> got;
  const auto t0 = Clock::now();
  vl_core::async::spawn(recv_ex, receive_side(std::move(recv_conn), folder, got));
  vl_core::async::spawn(send_ex, send_side(std::move(send_conn), src, sent));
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

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path base = argc > 3 ? fs::absolute(argv[3])
                                 : (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  const fs::path dir = base / ("vl-transfer-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("transfer_bench: %llu MiB per job, %d runs, %u workers, files in %s\n",
              static_cast<unsigned long long>(mib), runs, worker_threads(), dir.c_str());

  struct Kind {
    const char* name;
    std::vector<uint8_t> (*make)(uint64_t);
  } kinds[] = {{"incompressible", random_chunk}, {"text", text_chunk}};
  const bool on_disk = argc > 3;
  auto ssh = LoopbackSsh::start(dir / "ssh");
  if (!ssh) std::printf("  (no scp baseline: openssh-server, scp or ssh-keygen missing, or sshd did not start)\n");
  if (ssh && !ssh->open_master())
    std::printf("  (no ssh master connection: scp's times include its key exchange and authentication)\n");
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
      const double c = timed_shell("cp " + src.string() + " " + copy.string() +
                                   (on_disk ? " && sync -d " + copy.string() + " " + dir.string() : ""));
      fs::remove(copy);
      if (c > 0) cp_speeds.push_back(mb_s(size, c));
      if (ssh) {
        const double s = timed_shell(ssh->scp(src, copy, on_disk));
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
      std::printf("    cp%s of the same file   %8.0f MB/s  ratio job / cp %.2f%s\n", on_disk ? "+flush" : "      ", c,
                  m / c, on_disk ? "" : " (goal >= 0.40)");
    }
    if (!scp_speeds.empty()) {
      const double c = median(scp_speeds);
      std::printf("    scp%s, 127.0.0.1         %8.0f MB/s  ratio job / scp %.2f%s\n", on_disk ? "+flush" : "      ", c, m / c,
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
