// Speed of the host session, each figure beside a baseline measured in the
// same run:
//  - an in-session upload through the host loop over a secure channel on
//    127.0.0.1, against the transfer job moving the same file;
//  - mouse moves dispatched by the host loop to the input thread, against
//    reading the same commands alone on one thread;
//  - the end of a session from its stop flag, against its end when the
//    viewer closes the stream.
//
//   desktop_host_bench [MiB=1024] [runs=3] [all|upload|input|end]
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <random>

#include "desktop_fakes.h"
#include "files_viewer.h"
#include "support/runtime.h"
#include "vl_session/session/transfer_job.h"

namespace {

using namespace vl_test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace session = vl_session::session;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void write_random(const fs::path& p, uint64_t mib) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(7);
  std::vector<uint64_t> block(1 << 17);
  for (uint64_t i = 0; i < mib; ++i) {
    for (auto& w : block) w = rng();
    f.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
  }
}

// ---- upload through the host loop ----
double session_upload(const fs::path& src, const fs::path& recv) {
  Runtime rt(int(std::max(2u, std::thread::hardware_concurrency())));
  double secs = 0;
  run_void(rt, [](fs::path src, fs::path recv, double& secs) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    HostSetup setup;
    setup.opts.grants = grants_of(false, false, true);
    setup.opts.files = files::HostFiles{recv, std::nullopt};
    auto run = co_await start_host_secure(std::move(setup));
    FileViewer v(ex);
    v.attach(ex, run.viewer);
    const auto t0 = Clock::now();
    v.upload(1, src, "upload.bin");
    co_await v.run_until([&] { return v.upload_done.size() == 1; }, std::chrono::milliseconds(120000));
    secs = since(t0);
    if (!v.upload_done[1].ok) std::fprintf(stderr, "upload failed: %s\n", v.upload_done[1].message.c_str());
    run.stop->store(true);
    co_await host_result(run);
  }(src, recv, secs));
  fs::remove_all(recv);
  return secs;
}

// ---- the transfer job over the same kind of channel ----
vl_transport::Conn plain_of(vl_transport::SecureConn s) {
  return vl_transport::Conn{s.peer, std::move(s.reader), std::move(s.writer), s.route};
}

double transfer_job(const fs::path& src, const fs::path& recv) {
  Runtime rt(int(std::max(2u, std::thread::hardware_concurrency())));
  double secs = 0;
  run_void(rt, [](fs::path src, fs::path recv, double& secs) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto pair = co_await tcp_pair();
    auto [sc, ss] = co_await (vl_transport::secure::connect(std::move(pair.client), random_key()) &&
                              vl_transport::secure::accept(std::move(pair.server), random_key()));
    auto [tx, rx] = vl_core::async::oneshot<bool>(ex);
    const auto t0 = Clock::now();
    vl_core::async::spawn(ex, [](vl_transport::Conn c, fs::path recv, auto tx) -> asio::awaitable<void> {
      const vl_session::EventSink sink;
      auto r = co_await session::run_receiver(std::move(c), recv, sink);
      tx.send(r.ok());
    }(plain_of(std::move(ss).value()), recv, std::move(tx)));
    // Named: the job keeps references to its options for its whole run.
    const session::SendOpts opts;
    const vl_session::EventSink sink;
    auto s = co_await session::run_sender(plain_of(std::move(sc).value()), src, opts, sink);
    auto got = co_await rx.receive();
    secs = since(t0);
    if (!s.ok() || !got || !*got) std::fprintf(stderr, "transfer job failed\n");
  }(src, recv, secs));
  fs::remove_all(recv);
  return secs;
}

// ---- input dispatch ----
std::vector<uint8_t> mouse_moves(int n, std::vector<std::string>* bodies) {
  std::vector<uint8_t> all;
  for (int i = 0; i < n; ++i) {
    auto m = stream::json_msg(Cmd(Cmd::Input{remote::InputEvent::MouseMove{i % 1920, i % 1080}}));
    const auto len = uint32_t(m.body.size());
    const uint8_t head[5] = {m.kind, uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
    all.insert(all.end(), head, head + 5);
    all.insert(all.end(), m.body.begin(), m.body.end());
    if (bodies) bodies->emplace_back(m.body.begin(), m.body.end());
  }
  return all;
}

struct CountingSink final : vl_remote::input::InputSink {
  std::shared_ptr<std::atomic<uint64_t>> n;
  explicit CountingSink(std::shared_ptr<std::atomic<uint64_t>> c) : n(std::move(c)) {}
  void apply(const remote::InputEvent&, int32_t, int32_t) override { n->fetch_add(1, std::memory_order_relaxed); }
  void release_all() override {}
};

double input_dispatch(const std::vector<uint8_t>& bytes, uint64_t n) {
  Runtime rt(int(std::max(2u, std::thread::hardware_concurrency())));
  double secs = 0;
  run_void(rt, [](const std::vector<uint8_t>& bytes, uint64_t n, double& secs) -> asio::awaitable<void> {
    auto count = std::make_shared<std::atomic<uint64_t>>(0);
    HostSetup setup;
    setup.opts.grants = grants_of(false, true, false);
    setup.input = std::make_unique<CountingSink>(count);
    auto run = co_await start_host_pipe(std::move(setup), 4 << 20);
    co_await run.viewer.next();  // Hello
    const auto t0 = Clock::now();
    auto ec = co_await run.viewer.writer->write_all(bytes);
    (void)ec;
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (count->load() < n) {
      t.expires_after(std::chrono::microseconds(200));
      co_await t.async_wait(asio::use_awaitable);
    }
    secs = since(t0);
    run.stop->store(true);
    co_await host_result(run);
  }(bytes, n, secs));
  return secs;
}

double decode_only(const std::vector<std::string>& bodies) {
  const auto t0 = Clock::now();
  uint64_t ok = 0;
  for (const auto& b : bodies) ok += Cmd::decode(b).ok();
  const double s = since(t0);
  if (ok != bodies.size()) std::fprintf(stderr, "decode failed\n");
  return s;
}

// ---- end of a session ----
double session_end(bool by_stop_flag) {
  Runtime rt(4);
  double secs = 0;
  run_void(rt, [](bool by_stop_flag, double& secs) -> asio::awaitable<void> {
    auto script = std::make_shared<CaptureScript>();
    script->still = true;
    HostSetup setup;
    setup.opts.grants = grants_of(true, true, true);
    setup.capture = fake_capture(script);
    setup.input = std::make_unique<RecordingSink>(std::make_shared<InputLog>());
    auto run = co_await start_host_pipe(std::move(setup));
    co_await run.viewer.next();  // Hello
    co_await run.viewer.next();  // the first picture
    // Somewhere inside the 200 ms tick, as a user's click would be.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(37 + std::rand() % 150));
    co_await t.async_wait(asio::use_awaitable);
    const auto t0 = Clock::now();
    if (by_stop_flag) run.stop->store(true);
    else run.viewer.writer.reset();
    co_await host_result(run);
    secs = since(t0);
  }(by_stop_flag, secs));
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string only = argc > 3 ? argv[3] : "all";
  auto wanted = [&](const char* part) { return only == "all" || only == part; };
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path dir = base / ("vl-desktop-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path src = dir / "source.bin";
  if (wanted("upload")) write_random(src, mib);
  const double size_mb = double(mib) * 1048576.0 / 1e6;
  std::printf("desktop_host_bench: %llu MiB file in %s, %d runs\n", (unsigned long long)mib, dir.c_str(), runs);

  std::vector<double> up, job;
  for (int r = 0; r < runs && wanted("upload"); ++r) {
    up.push_back(size_mb / session_upload(src, dir / "in-session"));
    job.push_back(size_mb / transfer_job(src, dir / "job"));
  }
  fs::remove_all(dir);
  if (wanted("upload")) {
    std::printf("  in-session upload, host loop, secure 127.0.0.1  %8.0f MB/s\n", median(up));
    std::printf("  transfer job, same file, same channel           %8.0f MB/s\n", median(job));
    std::printf("  ratio in-session / transfer job: %.2f\n", median(up) / median(job));
  }
  if (wanted("input")) {
    const int n = 1'000'000;
    std::vector<std::string> bodies;
    const auto bytes = mouse_moves(n, &bodies);
    std::vector<double> rate, base_rate;
    for (int r = 0; r < runs; ++r) {
      rate.push_back(n / input_dispatch(bytes, n));
      base_rate.push_back(n / decode_only(bodies));
    }
    std::printf("  mouse moves through the host loop       %10.0f /s\n", median(rate));
    std::printf("  the same commands read alone, one core  %10.0f /s\n", median(base_rate));
    std::printf("  ratio host loop / reading alone: %.2f\n", median(rate) / median(base_rate));
  }
  if (!wanted("end")) return 0;

  std::vector<double> by_flag, by_close;
  for (int r = 0; r < 10; ++r) {
    by_flag.push_back(session_end(true) * 1000);
    by_close.push_back(session_end(false) * 1000);
  }
  std::printf("  end of session from the stop flag   median %6.1f ms, longest %6.1f ms\n", median(by_flag),
              *std::max_element(by_flag.begin(), by_flag.end()));
  std::printf("  end of session when the viewer leaves median %6.1f ms\n", median(by_close));
  std::printf("  ratio stop flag / viewer leaving: %.1f\n", median(by_flag) / median(by_close));
  return 0;
}
