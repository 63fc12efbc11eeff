// What a viewer that sends requests and never reads the answers costs the
// host: the answers wait in a bounded backlog, the host stops reading the
// viewer's stream, and after the stall limit the session ends with its
// reason. Every live heap byte of this process is counted (both ends of the
// session), so the test runs alone in an executable of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "desktop_peer.h"
#include "support/heap_count.h"
#include "support/runtime.h"
#include "support/temp_dir.h"

namespace {

using namespace vl_test;
namespace files = vl_session::files;
constexpr int64_t MiB = 1 << 20;

void append(std::vector<uint8_t>& out, const Cmd& c) {
  auto m = stream::json_msg(c);
  const auto len = static_cast<uint32_t>(m.body.size());
  out.push_back(m.kind);
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(len >> (8 * i)));
  out.insert(out.end(), m.body.begin(), m.body.end());
}

// Uploads with names of 1 MiB, then a flood of requests to browse, written
// as fast as the stream takes them.
asio::awaitable<void> flood(vl_transport::BoxedWriter w) {
  for (uint64_t i = 0; i < 60; ++i) {
    std::vector<uint8_t> one;
    append(one, Cmd::UploadStart{i, std::nullopt, std::string(MiB, 'n'), 1});
    if (auto ec = co_await w->write_all(one)) break;
    if (auto ec = co_await w->flush()) break;
  }
  std::vector<uint8_t> batch;
  for (uint64_t i = 0; i < 400'000; ++i) {
    append(batch, Cmd::Fs{i, remote::FsRequest::Roots{}});
    if (batch.size() < 64 * 1024) continue;
    if (auto ec = co_await w->write_all(batch)) break;
    if (auto ec = co_await w->flush()) break;
    batch.clear();
  }
}

struct Outcome {
  std::optional<desktop::HostStatus> ended;
  int64_t peak = 0;  // live heap bytes above the start
};

TEST(DesktopMemory, AViewerThatNeverReadsHoldsABoundedHeapAndIsEnded) {
  TempDir recv;
  HostSetup setup;
  setup.opts.grants = grants_of(false, false, true);
  setup.opts.files = files::HostFiles{recv.path(), std::nullopt};
  setup.opts.stall = std::chrono::seconds(3);
  Runtime rt(4);
  const Outcome out = rt.run([](HostSetup setup) -> asio::awaitable<Outcome> {
    auto ex = co_await asio::this_coro::executor;
    auto run = co_await start_host_secure(std::move(setup));
    const int64_t base = heap::restart_peak();
    vl_core::async::spawn(ex, flood(std::move(run.viewer.writer)));
    // The viewer's reader stays open and is never read.
    Outcome o;
    o.ended = co_await host_result(run, std::chrono::milliseconds(60'000));
    o.peak = heap::peak() - base;
    run.stop->store(true);
    co_return o;
  }(std::move(setup)));

  std::printf("peak live heap above the start while flooded: %.1f MiB\n", double(out.peak) / MiB);
  // Eight messages of 1 MiB in the reader's queue, one being read, the
  // backlog of answers, the channel's buffers: far below what was sent (60
  // MiB of names, 20 MB of requests) and what the answers to all of it take.
  EXPECT_LT(out.peak, 24 * MiB);
  ASSERT_TRUE(out.ended) << "the session did not end";
  ASSERT_FALSE(out.ended->ok());
  EXPECT_EQ(out.ended->error().full_text(), "the viewer took nothing for 3 seconds");
  EXPECT_EQ(desktop::viewer_stalled_text(std::chrono::seconds(60)), "the viewer took nothing for 60 seconds");
}

}  // namespace
