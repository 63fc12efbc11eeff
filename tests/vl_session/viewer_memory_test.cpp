// What a hostile host costs the viewer: one that never reads what the viewer
// sends while it floods the viewer with messages that each need an answer,
// or while the user types; one that alternates the size of its picture.
// Every live heap byte of this process is counted (both ends of the session),
// and the mapped whole-picture buffers beside it, so the tests run alone in
// an executable of their own.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "hostile_host.h"
#include "support/runtime.h"
#include "support/temp_dir.h"
#include "vl_remote/codec/big_buffer.h"

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void* counted(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const int64_t now = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void uncounted(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

// Plain operator new and delete only: the code under test allocates nothing over-aligned.
void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }

namespace {

using namespace vl_test;
namespace fs = std::filesystem;
namespace big_buffer = vl_remote::codec::big_buffer;
constexpr int64_t MiB = 1 << 20;

// The most bytes held at once since `start`, heap and mapped pictures
// together (each at its own peak, so never less than the true one).
struct Watch {
  int64_t heap = 0;
  int64_t mapped = 0;
  void start() {
    heap = g_live.load();
    g_peak.store(heap);
    big_buffer::reset_peak();
    mapped = static_cast<int64_t>(big_buffer::mapped_bytes());
  }
  int64_t peak() const {
    return (g_peak.load() - heap) + (static_cast<int64_t>(big_buffer::mapped_peak()) - mapped);
  }
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// One way of loading a viewer whose host never reads.
struct Flood {
  std::string name;
  std::function<asio::awaitable<void>(HostileSession&)> run;
};

TEST(ViewerMemory, AHostThatNeverReadsCostsTheViewerABoundedHeap) {
  const std::vector<Flood> floods = {
      // Each update is acknowledged.
      {"tiny updates",
       [](HostileSession& s) -> asio::awaitable<void> {
         const uint64_t n = co_await flood(*s.host.writer, 600'000, [](uint64_t i, std::vector<uint8_t>& out) {
           frame_msg(out, stream::KIND_FRAME, remote::FrameUpdate{i + 1, 1, 1, true, {}}.encode());
         });
         std::printf("  tiny updates written: %llu\n", static_cast<unsigned long long>(n));
       }},
      // Each offer is refused: the viewer never said it takes files.
      {"refused offers",
       [](HostileSession& s) -> asio::awaitable<void> {
         const uint64_t n = co_await flood(*s.host.writer, 600'000, [](uint64_t i, std::vector<uint8_t>& out) {
           event_msg(out, Ev(Ev::SendStart{i + 1, "f", 1}));
         });
         std::printf("  refused offers written: %llu\n", static_cast<unsigned long long>(n));
       }},
      // The user types long texts, more than the kernel holds for a socket;
      // the window hands them on at its own pace.
      {"typing",
       [](HostileSession& s) -> asio::awaitable<void> {
         for (int i = 0; i < 3000; ++i) {
           s.control.input(remote::InputEvent{remote::InputEvent::Text{std::string(64 * 1024, 'a' + i % 26)}});
           if (i % 8 == 7) co_await pause(2ms);
         }
       }},
  };
  TempDir dir;
  Runtime rt(4);
  for (const auto& f : floods) {
    const int64_t peak = rt.run([](fs::path dir, Flood f) -> asio::awaitable<int64_t> {
      auto s = co_await start_viewer_secure(dir);
      Watch w;
      w.start();
      co_await f.run(s);
      co_await pause(300ms);
      const int64_t peak = w.peak();
      // The host's read half is dropped unread: the viewer ends on its own.
      s.control.disconnect();
      EXPECT_TRUE(co_await s.ended()) << f.name;
      co_return peak;
    }(dir.path(), f));
    std::printf("%s: peak above the start %.1f MiB\n", f.name.c_str(), double(peak) / MiB);
    // A megabyte of answers waiting, eight messages held, the channel's buffers.
    EXPECT_LT(peak, 12 * MiB) << f.name;
  }
}

TEST(ViewerMemory, APictureThatAlternatesSizesIsHeldTwiceAtMost) {
  TempDir dir;
  Runtime rt(4);
  const int64_t peak = rt.run([](fs::path dir) -> asio::awaitable<int64_t> {
    auto s = co_await start_viewer_secure(dir);
    Watch w;
    w.start();
    // Updates of 21 bytes and no tiles, each a new size of about 64 MiB.
    for (uint64_t i = 1; i <= 12; ++i) {
      co_await s.host.raw(stream::KIND_FRAME, remote::FrameUpdate{i, 4096 - uint32_t(i % 2), 4096, true, {}}.encode());
      auto ack = co_await s.host.next();
      EXPECT_TRUE(ack && ack->kind == stream::KIND_JSON);
    }
    const int64_t peak = w.peak();
    s.view->lock([](desktop::RemoteViewState& st) {
      EXPECT_EQ(st.frames, 12u);
      EXPECT_EQ(st.canvas.width, 4096u);
      EXPECT_EQ(st.canvas.rgba.size(), size_t{4096} * 4096 * 4);
    });
    s.control.disconnect();
    EXPECT_TRUE(co_await s.ended());
    co_return peak;
  }(dir.path()));
  std::printf("peak above the start: %.1f MiB\n", double(peak) / MiB);
  // The decoder's canvas and the view's, and little beside them.
  EXPECT_LT(peak, 2 * 64 * MiB + 8 * MiB);
}

}  // namespace
