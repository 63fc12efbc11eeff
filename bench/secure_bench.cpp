// Secure channel speed over 127.0.0.1 in one process: bulk throughput of one
// SecureConn direction, completed handshakes per second, and as baselines
// the single-core ChaCha20-Poly1305 speed of the same library on 64 KiB
// buffers, a TLS 1.3 ChaCha20 pump and TLS 1.3 full handshakes on the same
// OpenSSL. Prints medians and ratios.
//
//   secure_bench [GiB=1] [runs=3]
// VL_THREADS=n sets the worker threads (default: one per logical processor).
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>
#include <vector>

#include "vl_core/async/queue.h"
#include "vl_core/async/runtime.h"
#include "vl_core/async/task.h"
#include "vl_core/crypto.h"
#include "vl_transport/secure.h"
#include "tls_baseline.h"

#include "alloc_count.h"  // records do not allocate

namespace {

using Clock = std::chrono::steady_clock;
using vl_core::crypto::Key32;
namespace secure = vl_transport::secure;
using asio::awaitable;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

Key32 random_key() {
  Key32 k{};
  vl_core::crypto::random_bytes(k);
  return k;
}

double cipher_mb_s() {
  vl_core::crypto::ChaChaPoly c(random_key());
  std::vector<uint8_t> in(64 * 1024, 0x5a), out(in.size() + 16);
  std::array<uint8_t, 12> nonce{};
  const int n = 8192;  // 512 MiB
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    nonce[4] = static_cast<uint8_t>(i);
    c.seal(nonce, {}, in, out);
  }
  return double(in.size()) * n / seconds_since(t0) / 1e6;
}

struct Pair {
  vl_transport::SecureConn client;
  vl_transport::SecureConn server;
};

awaitable<Pair> secure_pair(asio::ip::tcp::acceptor& listener) {
  auto ex = co_await asio::this_coro::executor;
  vl_core::async::Queue<vl_transport::SecureResult<vl_transport::SecureConn>> accepted(ex, 1);
  // The accepting end runs where the agent would put it: on the next worker.
  const auto there = vl_core::async::next_worker(ex);
  vl_core::async::spawn(there, [](asio::ip::tcp::acceptor& l, asio::any_io_executor there, auto q) -> awaitable<void> {
    auto conn = co_await vl_transport::tcp::accept(l, there);
    if (!conn.ok()) std::abort();
    q.try_send(co_await secure::accept(std::move(*conn), random_key()));
  }(listener, there, accepted));
  auto conn = co_await vl_transport::tcp::connect(listener.local_endpoint());
  if (!conn.ok()) std::abort();
  auto c = co_await secure::connect(std::move(*conn), random_key());
  auto s = co_await accepted.receive();
  if (!c.ok() || !s || !s->ok()) std::abort();
  co_return Pair{std::move(*c), std::move(s->value())};
}

struct BulkResult {
  double mb_s;
  double allocs_per_record;
};

// `sizes` are the application's writes, in turn: 256 KiB for plain bulk; the
// file transfer's mix of chunk frames from 64 KiB to 4 MiB for the job pattern.
awaitable<BulkResult> bulk(asio::ip::tcp::acceptor& listener, uint64_t total, std::vector<size_t> sizes) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = co_await secure_pair(listener);
  vl_core::async::Queue<uint64_t> received(ex, 1);
  vl_core::async::spawn(ex, [](vl_transport::BoxedReader r, auto q) -> awaitable<void> {
    std::vector<uint8_t> buf(256 * 1024);
    uint64_t got = 0;
    for (;;) {
      auto [ec, n] = co_await r->read_some(buf);
      if (ec || n == 0) break;
      got += n;
    }
    q.try_send(got);
  }(std::move(pair.server.reader), received));
  std::vector<uint8_t> chunk(*std::max_element(sizes.begin(), sizes.end()), 0xa5);
  const uint64_t allocs0 = g_allocs.load();
  auto t0 = Clock::now();
  for (uint64_t sent = 0, i = 0; sent < total; ++i) {
    const size_t n = std::min<uint64_t>(sizes[i % sizes.size()], total - sent);
    auto ec = co_await pair.client.writer->write_all(std::span(chunk).first(n));
    if (ec) std::abort();
    sent += n;
  }
  (void)co_await pair.client.writer->shutdown();
  auto got = co_await received.receive();
  const double secs = seconds_since(t0);
  const double records = double(total) / vl_transport::MAX_RECORD_PLAINTEXT;
  if (!got || *got != total) std::abort();
  co_return BulkResult{double(total) / secs / 1e6, double(g_allocs.load() - allocs0) / records};
}

awaitable<double> handshakes_per_s(asio::ip::tcp::acceptor& listener, int n) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) (void)co_await secure_pair(listener);
  co_return n / seconds_since(t0);
}

template <typename T>
T run(vl_core::async::Runtime& rt, std::function<awaitable<T>()> body) {
  std::promise<T> p;
  auto f = p.get_future();
  vl_core::async::spawn(rt.executor(), [](auto body, std::promise<T>& p) -> awaitable<void> {
    p.set_value(co_await body());
  }(body, p));
  return f.get();
}

}  // namespace

int main(int argc, char** argv) {
  const double gib = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const uint64_t total = uint64_t(gib * 1024 * 1024 * 1024);

  const char* env_threads = std::getenv("VL_THREADS");
  const unsigned threads =
      env_threads ? std::max(1, std::atoi(env_threads)) : std::max(2u, std::thread::hardware_concurrency());
  vl_core::async::Runtime ioc(threads);
  asio::ip::tcp::acceptor listener(ioc.executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));

  std::vector<double> cipher, bulk_mb, job_mb, hs, tls_mb, tls_hs, pair_ratio;
  double allocs = 0;
  for (int r = 0; r < runs; ++r) {
    cipher.push_back(cipher_mb_s());
    auto b = run<BulkResult>(ioc, [&] { return bulk(listener, total, {256 * 1024}); });
    bulk_mb.push_back(b.mb_s);
    allocs = std::max(allocs, b.allocs_per_record);
    // The pump right after the channel, so that each pair meets the same load.
    tls_mb.push_back(tls_baseline::pump_mb_s(total, 256 * 1024));
    pair_ratio.push_back(b.mb_s / tls_mb.back());
    auto j = run<BulkResult>(ioc, [&] {
      return bulk(listener, total, {64 * 1024 + 40, 1024 * 1024 + 40, 40, 4 * 1024 * 1024, 300 * 1024});
    });
    job_mb.push_back(j.mb_s);
    allocs = std::max(allocs, j.allocs_per_record);
    hs.push_back(run<double>(ioc, [&] { return handshakes_per_s(listener, 200); }));
    tls_hs.push_back(tls_baseline::handshakes_per_s(200));
  }
  const double c = median(cipher), b = median(bulk_mb);
  std::printf("chacha20-poly1305, one core, 64 KiB buffers: %.0f MB/s (median of %d)\n", c, runs);
  std::printf("secure channel bulk, one direction, %.2f GiB: %.0f MB/s (median of %d)\n", gib, b, runs);
  std::printf("ratio bulk / cipher: %.0f%% (target >= 60%%)\n", 100.0 * b / c);
  std::printf("transfer pattern (writes of 40 B to 4 MiB), %.2f GiB: %.0f MB/s (median of %d)\n", gib,
              median(job_mb), runs);
  std::printf("handshakes per second: %.0f (median of %d, 200 each)\n", median(hs), runs);
  std::printf("heap allocations per record during bulk: %.3f (%u worker threads)\n", allocs, threads);
  const double tm = median(tls_mb), th = median(tls_hs);
  std::printf("baseline: TLS 1.3 ChaCha20-Poly1305 pump, same OpenSSL, %.2f GiB: %.0f MB/s (median of %d)\n", gib,
              tm, runs);
  std::printf("baseline: TLS 1.3 full handshakes (X25519, Ed25519): %.0f per second (median of %d, 200 each)\n", th,
              runs);
  const double pr = median(pair_ratio);
  std::printf("bulk / TLS pump: %.2fx, median of the %d pairs run back to back (goal >= 1.0x: %s)\n", pr, runs,
              pr >= 1.0 ? "met" : "not met");
  std::printf("handshakes / TLS handshakes: %.2fx (goal >= 1.3x: %s)\n", median(hs) / th,
              median(hs) >= 1.3 * th ? "met" : "not met");
  return 0;
}
