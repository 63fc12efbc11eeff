// Many small files sent to a real agent on 127.0.0.1, each over a connection
// of its own exactly as the connecting side sends a picked folder (TCP, Noise
// handshake, authentication, job). Prints the median files per second beside
// two baselines from the same run: the secure channel's handshakes per
// second (the floor each file pays) and the same files copied by the file
// system alone (write, fsync, rename).
//
//   small_files_bench [files=2000] [KiB=4] [runs=3] [folder=/dev/shm]
//
// A folder on a disk (e.g. the build folder) measures the on-disk figure.
#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "vl_core/async/task.h"
#include "vl_core/crypto.h"
#include "vl_core/identity.h"
#include "vl_session/agent/agent.h"
#include "vl_session/connect/connect.h"
#include "vl_transport/secure.h"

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

// The program's run time: one worker per logical processor.
struct Runtime {
  asio::io_context io{static_cast<int>(std::max(2u, std::thread::hardware_concurrency()))};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  Runtime() {
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
      threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <typename T>
  T run(asio::awaitable<T> a) {
    std::promise<T> p;
    vl_core::async::spawn(io.get_executor(), [](asio::awaitable<T> a, std::promise<T>& p) -> asio::awaitable<void> {
      p.set_value(co_await std::move(a));
    }(std::move(a), p));
    return p.get_future().get();
  }
};

asio::awaitable<int> handshakes(int n) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  vl_core::crypto::Key32 ka, kb;
  vl_core::crypto::random_bytes(ka);
  vl_core::crypto::random_bytes(kb);
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    auto [c, s] = co_await (vl_transport::tcp::connect(acc.local_endpoint()) && vl_transport::tcp::accept(acc));
    if (!c || !s) continue;
    auto a0 = std::move(c).value();
    auto b0 = std::move(s).value();
    auto [sc, ss] = co_await (vl_transport::secure::connect(std::move(a0), ka) &&
                              vl_transport::secure::accept(std::move(b0), kb));
    ok += sc.ok() && ss.ok();
  }
  co_return ok;
}

// The files alone: each written, flushed and renamed into place.
double fs_copy_rate(const std::vector<fs::path>& files, const fs::path& into) {
  fs::create_directories(into);
  std::vector<char> buf(1 << 20);
  const auto t0 = Clock::now();
  for (const auto& f : files) {
    int in = ::open(f.c_str(), O_RDONLY);
    const auto tmp = into / (f.filename().string() + ".tmp");
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ssize_t n;
    while ((n = ::read(in, buf.data(), buf.size())) > 0) (void)!::write(out, buf.data(), static_cast<size_t>(n));
    ::fsync(out);
    ::close(out);
    ::close(in);
    fs::rename(tmp, into / f.filename());
  }
  const double s = seconds_since(t0);
  fs::remove_all(into);
  return static_cast<double>(files.size()) / s;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  const size_t kib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  const fs::path base = argc > 4 ? fs::path(argv[4])
                                 : (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  const fs::path dir = fs::absolute(base) / ("vl-small-files-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "src");
  std::printf("small_files_bench: %d files of %zu KiB, %d runs, files in %s\n", files, kib, runs, dir.c_str());

  std::vector<fs::path> sources;
  std::mt19937_64 rng(1);
  for (int i = 0; i < files; ++i) {
    std::vector<char> data(kib * 1024);
    for (auto& c : data) c = static_cast<char>(rng());
    sources.push_back(dir / "src" / ("f" + std::to_string(i) + ".bin"));
    std::ofstream(sources.back(), std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }

  Runtime rt;
  vl_core::Identity agent_id = vl_core::Identity::generate();
  vl_session::agent::AgentOpts opts;
  opts.listen = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0);
  opts.name = "Bench Desk";
  opts.folder = dir / "received";
  opts.discovery = false;
  std::promise<Event::Ready> ready;
  std::once_flag once;
  const vl_session::EventSink agent_sink([&](Event e) {
    if (auto* r = e.get_if<Event::Ready>()) std::call_once(once, [&] { ready.set_value(*r); });
  });
  asio::co_spawn(
      rt.io,
      [&]() -> asio::awaitable<void> {
        (void)co_await vl_session::agent::run(agent_id, dir / "identity.json", opts, agent_sink);
      },
      asio::detached);
  const auto up = ready.get_future().get();
  const uint16_t port = static_cast<uint16_t>(std::stoi(up.listen.substr(up.listen.rfind(':') + 1)));

  vl_core::Identity caller = vl_core::Identity::generate();
  cn::Surroundings around;
  around.lan_destinations = {};
  around.known_devices = dir / "caller" / "known_devices.json";
  const vl_session::EventSink quiet;

  std::vector<double> file_rates, hs_rates, fs_rates;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    const int hs = rt.run(handshakes(std::min(files, 500)));
    hs_rates.push_back(hs / seconds_since(t0));

    const auto t1 = Clock::now();
    int failed = 0;
    for (size_t i = 0; i < sources.size(); ++i) {
      cn::ConnectOpts o;
      o.password = up.password.value_or("");
      o.display_name = "Bench";
      o.addr = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port);
      o.id = vl_core::DeviceId{up.device_id};
      o.local = sources[i];
      o.rel_path = "run" + std::to_string(r) + "/" + sources[i].filename().string();
      auto st = rt.run(cn::run(std::move(o), caller, quiet, around));
      if (!st) {
        if (failed++ == 0) std::fprintf(stderr, "send failed: %s\n", st.error().full_text().c_str());
      }
    }
    const double secs = seconds_since(t1);
    if (failed) {
      std::fprintf(stderr, "%d of %d sends failed\n", failed, files);
      return 1;
    }
    file_rates.push_back(files / secs);
    fs_rates.push_back(fs_copy_rate(sources, dir / "copied"));
    fs::remove_all(opts.folder / ("run" + std::to_string(r)));
  }
  const double files_s = median(file_rates), hs_s = median(hs_rates), fs_s = median(fs_rates);
  std::printf("  files through the agent      %8.0f files/s\n", files_s);
  std::printf("  secure handshakes (baseline) %8.0f /s\n", hs_s);
  std::printf("  write+fsync+rename (baseline)%8.0f files/s\n", fs_s);
  std::printf("  ratio files / handshakes: %.2f (goal >= 0.60)\n", files_s / hs_s);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
