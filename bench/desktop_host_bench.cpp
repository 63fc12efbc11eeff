// Speed of the host session, each figure beside a baseline measured in the
// same run:
//  - an in-session upload through the host loop over a secure channel on
//    127.0.0.1, against the transfer job moving the same file, both on the
//    program's run time with each end of the connection on a worker of its
//    own (goal: the upload at least 0.90 of the job);
//  - mouse moves dispatched by the host loop to the input thread, against
//    reading the same commands alone on one thread;
//  - the end of a session from its stop flag, against its end when the
//    viewer closes the stream.
//
//   desktop_host_bench [MiB=1024] [runs=3] [all|upload|input|end]
//
// `upload-session` or `upload-job` runs one side of the upload figure alone,
// for a profiler.
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <future>
#include <random>

#include "desktop_fakes.h"
#include "files_viewer.h"
#include "support/runtime.h"
#include "vl_core/async/runtime.h"
#include "vl_session/session/transfer_job.h"
#include "vl_transport/tcp.h"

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

// ---- upload through the host loop, and the transfer job beside it ----
//
// Both on the program's run time, each end of the connection on a worker of
// its own as the program places them: the accepting end (the agent's host
// loop, the job's receiver) where `accept_placed` puts it, the dialling end
// (the viewer, the job's sender) on the next worker in turn. Both are timed
// from the first byte of the file to the receiver's answer.

// VL_THREADS=n sets the program run time's workers (default: one per logical processor).
unsigned worker_threads() {
  const char* e = std::getenv("VL_THREADS");
  return e ? unsigned(std::max(1, std::atoi(e))) : std::max(2u, std::thread::hardware_concurrency());
}

vl_transport::Conn plain_of(vl_transport::SecureConn s) {
  return vl_transport::Conn{s.peer, std::move(s.reader), std::move(s.writer), s.route};
}

// The two ends of one secure connection on 127.0.0.1, each made and secured on
// the worker it is used on.
struct PlacedEnds {
  vl_transport::SecureConn accepted;
  asio::any_io_executor accepted_on;
  vl_transport::SecureConn dialled;
  asio::any_io_executor dialled_on;
};

PlacedEnds placed_ends(vl_core::async::Runtime& rt) {
  const auto listen_ex = rt.executor(), dial_ex = rt.executor();
  asio::ip::tcp::acceptor acc(listen_ex, {asio::ip::make_address("127.0.0.1"), 0});
  std::promise<std::pair<vl_transport::SecureConn, asio::any_io_executor>> accepted;
  std::promise<vl_transport::SecureConn> dialled;
  vl_core::async::spawn(listen_ex, [](asio::ip::tcp::acceptor& acc, auto& done) -> asio::awaitable<void> {
    auto placed = co_await vl_transport::tcp::accept_placed(acc);
    if (!placed) std::abort();
    vl_core::async::spawn(placed->worker, [](vl_transport::Conn c, asio::any_io_executor on,
                                             auto& done) -> asio::awaitable<void> {
      auto s = co_await vl_transport::secure::accept(std::move(c), random_key());
      if (!s) std::abort();
      done.set_value({std::move(s).value(), on});
    }(std::move(placed->conn), placed->worker, done));
  }(acc, accepted));
  vl_core::async::spawn(dial_ex, [](asio::ip::tcp::endpoint to, auto& done) -> asio::awaitable<void> {
    auto c = co_await vl_transport::tcp::connect(to);
    if (!c) std::abort();
    auto s = co_await vl_transport::secure::connect(std::move(c).value(), random_key());
    if (!s) std::abort();
    done.set_value(std::move(s).value());
  }(acc.local_endpoint(), dialled));
  auto [a, on] = accepted.get_future().get();
  auto d = dialled.get_future().get();
  if (&asio::query(on, asio::execution::context) == &asio::query(dial_ex, asio::execution::context))
    std::fprintf(stderr, "both ends on one worker\n");
  return PlacedEnds{std::move(a), on, std::move(d), dial_ex};
}

double session_upload(const fs::path& src, const fs::path& recv) {
  vl_core::async::Runtime rt(worker_threads());
  auto ends = placed_ends(rt);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<desktop::HostStatus> hosted;
  desktop::HostOpts opts;
  opts.grants = grants_of(false, false, true);
  opts.files = files::HostFiles{recv, std::nullopt};
  opts.stop = stop;
  vl_core::async::spawn(ends.accepted_on, [](vl_transport::SecureConn c, desktop::HostOpts opts,
                                             std::promise<desktop::HostStatus>& done) -> asio::awaitable<void> {
    done.set_value(co_await desktop::host(std::move(c.reader), std::move(c.writer), std::move(opts),
                                          HostSetup{}.capture, nullptr));
  }(std::move(ends.accepted), std::move(opts), hosted));
  std::promise<double> timed;
  vl_core::async::spawn(ends.dialled_on, [](vl_transport::SecureConn c, fs::path src,
                                            std::promise<double>& done) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Viewer halves{std::move(c.reader), std::move(c.writer)};
    FileViewer v(ex);
    v.attach(ex, halves);
    const auto t0 = Clock::now();
    v.upload(1, src, "upload.bin");
    co_await v.run_until([&] { return v.upload_done.size() == 1; }, std::chrono::milliseconds(120000));
    const double secs = since(t0);
    if (v.upload_done.size() != 1 || !v.upload_done[1].ok)
      std::fprintf(stderr, "upload failed: %s\n", v.upload_done.empty() ? "no answer" : v.upload_done[1].message.c_str());
    done.set_value(secs);
  }(std::move(ends.dialled), src, timed));
  const double secs = timed.get_future().get();
  stop->store(true);
  auto st = hosted.get_future().get();
  if (!st.ok()) std::fprintf(stderr, "host failed: %s\n", st.error().full_text().c_str());
  fs::remove_all(recv);
  return secs;
}

double transfer_job(const fs::path& src, const fs::path& recv) {
  vl_core::async::Runtime rt(worker_threads());
  auto ends = placed_ends(rt);
  std::promise<bool> got;
  std::promise<bool> sent;
  const auto t0 = Clock::now();
  vl_core::async::spawn(ends.accepted_on, [](vl_transport::Conn c, fs::path recv,
                                             std::promise<bool>& done) -> asio::awaitable<void> {
    const vl_session::EventSink sink;
    auto r = co_await session::run_receiver(std::move(c), recv, sink);
    done.set_value(r.ok() && r->get_if<session::RecvOutcome::Verified>());
  }(plain_of(std::move(ends.accepted)), recv, got));
  vl_core::async::spawn(ends.dialled_on, [](vl_transport::Conn c, fs::path src,
                                            std::promise<bool>& done) -> asio::awaitable<void> {
    // Named: the job keeps references to its options for its whole run.
    const session::SendOpts opts;
    const vl_session::EventSink sink;
    auto s = co_await session::run_sender(std::move(c), src, opts, sink);
    done.set_value(s.ok());
  }(plain_of(std::move(ends.dialled)), src, sent));
  const bool s = sent.get_future().get();
  const bool g = got.get_future().get();
  const double secs = since(t0);
  if (!s || !g) std::fprintf(stderr, "transfer job failed\n");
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
  const bool one_side = only == "upload-session" || only == "upload-job";
  if (wanted("upload") || one_side) write_random(src, mib);
  const double size_mb = double(mib) * 1048576.0 / 1e6;
  std::printf("desktop_host_bench: %llu MiB file in %s, %d runs\n", (unsigned long long)mib, dir.c_str(), runs);

  std::vector<double> up, job;
  for (int r = 0; r < runs && wanted("upload"); ++r) {
    // Alternating, so that a load that comes and goes on the machine falls on both alike.
    up.push_back(size_mb / session_upload(src, dir / "in-session"));
    job.push_back(size_mb / transfer_job(src, dir / "job"));
  }
  for (int r = 0; r < runs && one_side; ++r) {
    const double secs = only == "upload-session" ? session_upload(src, dir / "in-session") : transfer_job(src, dir / "job");
    std::printf("  %s %8.0f MB/s\n", only.c_str(), size_mb / secs);
  }
  fs::remove_all(dir);
  if (wanted("upload")) {
    std::printf("  in-session upload, host loop, secure 127.0.0.1  %8.0f MB/s (ends on two workers)\n", median(up));
    std::printf("  transfer job, same file, same channel           %8.0f MB/s\n", median(job));
    std::printf("  ratio in-session / transfer job: %.2f (goal >= 0.90)\n", median(up) / median(job));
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
