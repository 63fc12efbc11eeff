// Many small files sent to a real agent on 127.0.0.1 by the window's own send
// task, each over a connection of its own (TCP, Noise handshake,
// authentication, job), on the program's run time: the agent on
// one worker, the sending task on another, each connection where the agent
// places it. Prints medians beside baselines from the same runs:
//  - files per second received in memory, against the secure channel's
//    handshakes per second (the floor each file pays, its two ends placed as
//    the files' are) and against rsync over ssh of the same folder;
//  - files per second received on disk (a second agent whose folder is on
//    disk, sent from files on the same disk), against the in-memory figure
//    and against rsync --fsync over ssh between two folders of that disk;
//  - CPU per file, both ends together: the program's is this process's own
//    (getrusage), rsync's is its client's (this process's children) and its
//    server's (the sshd's reaped children, from /proc);
//  - futex calls per file, counted by strace in a run of its own.
//
//   small_files_bench [files=2000] [KiB=4] [runs=3] [disk folder=.]
// VL_THREADS=n sets the worker threads (default: one per logical processor).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_ssh.h"
#include "vl_core/async/queue.h"
#include "vl_core/async/runtime.h"
#include "vl_core/async/task.h"
#include "vl_core/crypto.h"
#include "vl_core/identity.h"
#include "vl_session/agent/agent.h"
#include "vl_session/connect/connect.h"
#include "vl_transport/secure.h"
#include "vlx_desk/app/transfer_tasks.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace cn = vl_session::connect;
using vl_session::Event;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double cpu_of(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// A rate and the CPU it cost per file, both ends together.
struct Measured {
  double rate = 0;
  double cpu_ms_per_file = 0;
};

unsigned worker_threads() {
  const char* e = std::getenv("VL_THREADS");
  return e ? std::max(1, std::atoi(e)) : std::max(2u, std::thread::hardware_concurrency());
}

template <typename T>
T run_on(const asio::any_io_executor& ex, asio::awaitable<T> a) {
  std::promise<T> p;
  vl_core::async::spawn(ex, [](asio::awaitable<T> a, std::promise<T>& p) -> asio::awaitable<void> {
    p.set_value(co_await std::move(a));
  }(std::move(a), p));
  return p.get_future().get();
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

vl_core::crypto::Key32 random_key() {
  vl_core::crypto::Key32 k;
  vl_core::crypto::random_bytes(k);
  return k;
}

// The handshake floor: `n` connections from the calling task, each accepted
// on the listener's worker and secured where it is placed, as the agent does;
// each counts once both ends have finished.
asio::awaitable<int> handshakes(asio::ip::tcp::acceptor& listener, int n) {
  auto ex = co_await asio::this_coro::executor;
  vl_core::async::Queue<bool> finished(ex, 1);
  vl_core::async::spawn(listener.get_executor(),
                        [](asio::ip::tcp::acceptor& l, int n, vl_core::async::Queue<bool> done) -> asio::awaitable<void> {
                          for (int i = 0; i < n; ++i) {
                            auto placed = co_await vl_transport::tcp::accept_placed(l);
                            if (!placed) std::abort();
                            vl_core::async::spawn(placed->worker, [](vl_transport::Conn c,
                                                                     vl_core::async::Queue<bool> done)
                                                                      -> asio::awaitable<void> {
                              auto s = co_await vl_transport::secure::accept(std::move(c), random_key());
                              (void)co_await done.send(s.ok());
                            }(std::move(placed->conn), done));
                          }
                        }(listener, n, finished));
  const auto key = random_key();
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    auto c = co_await vl_transport::tcp::connect(listener.local_endpoint());
    if (!c) continue;
    auto sc = co_await vl_transport::secure::connect(std::move(c).value(), key);
    auto server = co_await finished.receive();
    ok += sc.ok() && server && *server;
  }
  co_return ok;
}

// A real agent on 127.0.0.1 receiving into `folder`, run on `ex`.
struct Agent {
  Agent(const asio::any_io_executor& ex, const fs::path& dir, const fs::path& folder) {
    opts.listen = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0);
    opts.name = "Bench Desk";
    opts.folder = folder;
    opts.discovery = false;
    auto ready = std::make_shared<std::promise<Event::Ready>>();
    auto once = std::make_shared<std::once_flag>();
    const vl_session::EventSink sink([ready, once](Event e) {
      if (auto* r = e.get_if<Event::Ready>()) std::call_once(*once, [&] { ready->set_value(*r); });
    });
    vl_core::async::spawn(ex, [](vl_core::Identity& id, fs::path path, vl_session::agent::AgentOpts o,
                                 vl_session::EventSink s) -> asio::awaitable<void> {
      (void)co_await vl_session::agent::run(id, path, o, s);
    }(identity, dir / ("identity-" + folder.filename().string() + ".json"), opts, sink));
    up = ready->get_future().get();
    port = static_cast<uint16_t>(std::stoi(up.listen.substr(up.listen.rfind(':') + 1)));
  }
  vl_core::Identity identity = vl_core::Identity::generate();
  vl_session::agent::AgentOpts opts;
  Event::Ready up;
  uint16_t port = 0;
};

// The window's own send task sends every file, as a picked folder is sent;
// the files/s figure.
double send_all(const asio::any_io_executor& ex, const Agent& agent, const std::vector<fs::path>& sources,
                const std::string& under, const fs::path& caller_identity, const cn::Surroundings& around) {
  vlx_desk::app::SendJob job;
  job.identity_path = caller_identity;
  for (const auto& src : sources)
    job.files.push_back(cn::QueuedFile{src, under + "/" + src.filename().string(), fs::file_size(src)});
  job.password = agent.up.password.value_or("");
  job.display_name = "Bench";
  job.addr = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), agent.port);
  job.id = agent.up.device_id;
  auto failures = std::make_shared<std::vector<std::string>>();
  auto failures_mu = std::make_shared<std::mutex>();
  job.sink = vl_session::EventSink([failures, failures_mu](Event e) {
    if (auto* f = e.get_if<Event::TransferFailed>()) {
      std::lock_guard lock(*failures_mu);
      failures->push_back(f->name + ": " + f->message);
    } else if (auto* err = e.get_if<Event::Error>()) {
      std::lock_guard lock(*failures_mu);
      failures->push_back(err->text);
    }
  });
  job.run = std::make_shared<vlx_desk::app::QueueRun>(sources.size());
  job.around = around;
  const auto run = job.run;
  const auto t0 = Clock::now();
  std::promise<void> done;
  vl_core::async::spawn(ex, [](vlx_desk::app::SendJob job, std::promise<void>& done) -> asio::awaitable<void> {
    co_await vlx_desk::app::send_task(std::move(job));
    done.set_value();
  }(std::move(job), done));
  done.get_future().get();
  const double secs = seconds_since(t0);
  if (run->done.load() != sources.size()) {
    std::fprintf(stderr, "%zu of %zu sends failed%s%s\n", sources.size() - run->done.load(), sources.size(),
                 failures->empty() ? "" : ": ", failures->empty() ? "" : failures->front().c_str());
    std::exit(1);
  }
  return static_cast<double>(sources.size()) / secs;
}

std::vector<fs::path> make_sources(const fs::path& into, int files, size_t kib) {
  fs::create_directories(into);
  std::vector<fs::path> sources;
  std::mt19937_64 rng(1);
  for (int i = 0; i < files; ++i) {
    std::vector<char> data(kib * 1024);
    for (auto& c : data) c = static_cast<char>(rng());
    sources.push_back(into / ("f" + std::to_string(i) + ".bin"));
    std::ofstream(sources.back(), std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  return sources;
}

// The child of the futex count: an agent and the files in memory, once.
int futex_child(int files, size_t kib, const fs::path& dir) {
  const auto sources = make_sources(dir / "src", files, kib);
  vl_core::async::Runtime rt(worker_threads());
  const auto agent_ex = rt.executor();
  Agent agent(agent_ex, dir, dir / "received");
  cn::Surroundings around;
  around.lan_destinations = {};
  around.known_devices = dir / "caller" / "known_devices.json";
  const auto caller = dir / "caller" / "identity.json";
  // Marks the start of the counted part for the parent.
  std::printf("counting\n");
  std::fflush(stdout);
  send_all(rt.executor(), agent, sources, "counted", caller, around);
  return 0;
}

// futex calls per file: strace counts them in a child process that sends
// `files` files; none when strace is missing.
std::optional<double> futex_per_file(const char* self, int files, size_t kib, const fs::path& dir) {
  if (bench_ssh::run_shell("command -v strace >/dev/null 2>&1") != 0) return std::nullopt;
  const fs::path out = dir / "strace.txt";
  const fs::path base = dir / "futex";
  // Only futex stops the child (a seccomp filter), so the rest runs at speed.
  const auto count = [&](int n) -> std::optional<long> {
    const std::string cmd = "strace -f --seccomp-bpf -c -e trace=futex -o " + out.string() + " " + self +
                            " --futex-child " + std::to_string(n) + " " + std::to_string(kib) + " " +
                            (base / std::to_string(n)).string() + " >/dev/null 2>&1";
    if (bench_ssh::run_shell(cmd) != 0) return std::nullopt;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      if (!w.empty() && w.back() == "futex" && w.size() >= 5) return std::stol(w[3]);
    }
    return 0;
  };
  // The calls of a run with no file are those of starting and stopping.
  auto with = count(files), without = count(0);
  std::error_code ec;
  fs::remove_all(base, ec);
  if (!with || !without) return std::nullopt;
  return static_cast<double>(*with - *without) / files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--futex-child")
    return futex_child(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10), argv[4]);
  const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  const size_t kib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  const fs::path disk = fs::absolute(argc > 4 ? fs::path(argv[4]) : fs::current_path());
  const fs::path mem = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const std::string tag = "vl-small-files-bench-" + std::to_string(::getpid());
  const fs::path dir = mem / tag, disk_dir = disk / tag;
  const unsigned threads = worker_threads();
  std::printf("small_files_bench: %d files of %zu KiB, %d runs, %u workers; in memory %s, on disk %s; load %s\n",
              files, kib, runs, threads, dir.c_str(), disk_dir.c_str(), loadavg().c_str());
  const auto sources = make_sources(dir / "src", files, kib);
  // The on-disk figure reads the caller's files from the disk too.
  const auto disk_sources = make_sources(disk_dir / "src", files, kib);

  std::vector<double> hs_rates;
  std::vector<Measured> mem_runs, disk_runs, rsync_runs, rsync_disk_runs;
  {
    vl_core::async::Runtime rt(threads);
    const auto agent_ex = rt.executor();
    auto client_ex = rt.executor();
    Agent in_memory(agent_ex, dir, dir / "received");
    Agent on_disk(agent_ex, dir, disk_dir / "received");
    cn::Surroundings around;
    around.lan_destinations = {};
    around.known_devices = dir / "caller" / "known_devices.json";
    const auto caller = dir / "caller" / "identity.json";
    asio::ip::tcp::acceptor listener(agent_ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto ssh = bench_ssh::LoopbackSsh::start(dir / "ssh");
    const std::string rsync = ssh ? ssh->rsync(dir / "src", dir / "rsynced") : std::string();
    const std::string rsync_disk = ssh ? ssh->rsync(disk_dir / "src", disk_dir / "rsynced", true) : std::string();
    if (rsync.empty()) std::printf("  (no rsync baseline: rsync, openssh-server or ssh-keygen missing)\n");

    const auto program = [&](const Agent& agent, const std::vector<fs::path>& from, int r) {
      const double c0 = cpu_of(RUSAGE_SELF);
      Measured m;
      m.rate = send_all(client_ex, agent, from, "run" + std::to_string(r), caller, around);
      m.cpu_ms_per_file = 1e3 * (cpu_of(RUSAGE_SELF) - c0) / files;
      return m;
    };
    // Both ends of rsync: the client is this process's child, the server the
    // sshd's; the sshd has reaped its connection's processes shortly after
    // the client ends.
    const auto baseline = [&](const std::string& cmd) -> std::optional<Measured> {
      const double c0 = cpu_of(RUSAGE_CHILDREN), s0 = bench_ssh::process_tree_cpu(ssh->pid());
      const double secs = bench_ssh::timed_shell(cmd);
      if (secs <= 0) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const double cpu = cpu_of(RUSAGE_CHILDREN) - c0 + bench_ssh::process_tree_cpu(ssh->pid()) - s0;
      return Measured{files / secs, 1e3 * cpu / files};
    };
    for (int r = 0; r < runs; ++r) {
      const auto t0 = Clock::now();
      const int n = std::min(files, 500);
      const int hs = run_on(client_ex, handshakes(listener, n));
      hs_rates.push_back(hs / seconds_since(t0));
      mem_runs.push_back(program(in_memory, sources, r));
      disk_runs.push_back(program(on_disk, disk_sources, r));
      if (!rsync.empty()) {
        if (auto m = baseline(rsync)) rsync_runs.push_back(*m);
        if (auto m = baseline(rsync_disk)) rsync_disk_runs.push_back(*m);
      }
      std::error_code ec;
      fs::remove_all(dir / "received" / ("run" + std::to_string(r)), ec);
      fs::remove_all(disk_dir / "received" / ("run" + std::to_string(r)), ec);
      fs::remove_all(dir / "rsynced", ec);
      fs::remove_all(disk_dir / "rsynced", ec);
    }
  }
  const auto futex = futex_per_file(argv[0], std::min(files, 1000), kib, dir);

  const auto rate = [](const std::vector<Measured>& v) {
    std::vector<double> x;
    for (const auto& m : v) x.push_back(m.rate);
    return median(x);
  };
  const auto cpu = [](const std::vector<Measured>& v) {
    std::vector<double> x;
    for (const auto& m : v) x.push_back(m.cpu_ms_per_file);
    return median(x);
  };
  const double m = rate(mem_runs), d = rate(disk_runs), h = median(hs_rates);
  std::printf("  files received in memory       %8.0f files/s   CPU %.2f ms per file, both ends\n", m, cpu(mem_runs));
  std::printf("  secure handshakes (baseline)   %8.0f /s\n", h);
  std::printf("  ratio files / handshakes: %.2f (goal >= 0.60)\n", m / h);
  if (!rsync_runs.empty()) {
    const double rs = rate(rsync_runs);
    std::printf("  rsync over ssh (baseline)      %8.0f files/s   CPU %.2f ms per file, both ends\n", rs,
                cpu(rsync_runs));
    std::printf("  ratio files / rsync over ssh: %.2f; CPU per file %.2f\n", m / rs, cpu(mem_runs) / cpu(rsync_runs));
  }
  std::printf("  files received on disk         %8.0f files/s   CPU %.2f ms per file, both ends\n", d, cpu(disk_runs));
  std::printf("  ratio on disk / in memory: %.2f (goal >= 0.50)\n", d / m);
  if (!rsync_disk_runs.empty()) {
    const double rs = rate(rsync_disk_runs);
    std::printf("  rsync --fsync on disk (baseline) %6.0f files/s   CPU %.2f ms per file, both ends\n", rs,
                cpu(rsync_disk_runs));
    std::printf("  ratio on disk / rsync --fsync: %.2f; CPU per file %.2f\n", d / rs, cpu(disk_runs) / cpu(rsync_disk_runs));
  }
  if (futex)
    std::printf("  futex calls per file: %.1f (goal <= 15)\n", *futex);
  else
    std::printf("  (no futex count: strace missing)\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::remove_all(disk_dir, ec);
  return 0;
}
