// What a hostile host costs the viewer: one that never reads what the viewer
// sends while it floods the viewer with messages that each need an answer,
// or while the user types; one that alternates the size of its picture.
// Every live heap byte of this process is counted (both ends of the session),
// and the mapped whole-picture buffers beside it, so the tests run alone in
// an executable of their own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "hostile_host.h"
#include "support/heap_count.h"
#include "support/runtime.h"
#include "support/temp_dir.h"
#include "vl_remote/codec/big_buffer.h"

// GCC names the address sanitizer with a macro, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define VL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VL_UNDER_ASAN 1
#endif
#endif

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
    heap = vl_test::heap::restart_peak();
    big_buffer::reset_peak();
    mapped = static_cast<int64_t>(big_buffer::mapped_bytes());
  }
  int64_t peak() const {
    return (vl_test::heap::peak() - heap) + (static_cast<int64_t>(big_buffer::mapped_peak()) - mapped);
  }
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits until the viewer has taken everything the window sent before: a
// folder cannot be uploaded, and its row is added in the order of the
// window's requests without telling the host.
asio::awaitable<void> taken(HostileSession& s) {
  const uint64_t id = s.control.upload("/", "/");
  for (int i = 0; i < 6000; ++i) {
    if (s.view->with([&](vl_session::files::Rows& r) { return r.find(id) != nullptr; })) co_return;
    co_await pause(10ms);
  }
  ADD_FAILURE() << "the viewer never took the window's requests";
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
      // Then clicks, keys and short texts, far more than the viewer holds
      // for a host that is behind; the window's own queue is let empty now
      // and then, as a user's hands would.
#ifndef VL_UNDER_ASAN
      // The address sanitizer's allocator pads and keeps freed blocks, which
      // this flood of small messages multiplies past the bound it checks.
      {"keys, clicks and text",
       [](HostileSession& s) -> asio::awaitable<void> {
         using Input = remote::InputEvent;
         for (int i = 0; i < 3000; ++i) {
           s.control.input(Input{Input::Text{std::string(64 * 1024, 'a' + i % 26)}});
           if (i % 8 == 7) co_await pause(2ms);
         }
         for (int round = 0; round < 500; ++round) {
           for (int i = 0; i < 200; ++i) {
             const auto vk = uint16_t(0x41 + i % 26);
             s.control.input(Input{Input::Key{vk, true}});
             s.control.input(Input{Input::Key{vk, false}});
             s.control.input(Input{Input::MouseMove{i, round}});
             s.control.input(Input{Input::MouseButton{remote::MouseButton::Left, i % 2 == 0}});
             s.control.input(Input{Input::Text{"typed"}});
           }
           co_await taken(s);
         }
       }},
#endif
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

std::vector<uint8_t> hello_taking_files() { return stream::json_msg(Ev(Ev::Hello{{}, 0, {}, true})).body; }
std::vector<uint8_t> offer(uint64_t id, std::string name, uint64_t size) {
  return stream::json_msg(Ev(Ev::SendStart{id, std::move(name), size})).body;
}

// An offer of a file whose name fills the largest message, written
// straight from one encoded text so the host spends little time on it.
void huge_offer(uint64_t i, std::vector<uint8_t>& out) {
  static const std::string text = [] {
    const auto body = offer(123456789, "@", 1);
    return std::string(body.begin(), body.end());
  }();
  static const size_t at = text.find('@');
  std::string id = std::to_string(100 + i);
  std::string head = text.substr(0, at);
  head.replace(head.find("123456789"), 9, id);
  const std::string tail = text.substr(at + 1);
  const size_t name = stream::MAX_BODY - head.size() - tail.size() - 16;
  const size_t len = head.size() + name + tail.size();
  out.push_back(stream::KIND_JSON);
  for (int b = 0; b < 4; ++b) out.push_back(uint8_t(len >> (8 * b)));
  out.insert(out.end(), head.begin(), head.end());
  out.resize(out.size() + name, 'n');
  out.insert(out.end(), tail.begin(), tail.end());
}

// The host never reads; it offers a thousand files with names of 4 MiB,
// which the viewer refuses (six of its files are already open), while the
// user uploads 1 GiB and the host acknowledges every byte of it at once,
// again and again.
TEST(ViewerMemory, AHostThatNeverReadsLiesAndOffersHugeNamesCostsUnder100MB) {
  TempDir dir;
  const fs::path big = dir.path() / "big.bin";
  {
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, int64_t{1} << 30), 0);
    ::close(fd);
  }
  const fs::path downloads = dir.path() / "downloads";
  Runtime rt(4);
  struct Outcome {
    uint64_t offers = 0;
    uint64_t lies = 0;
    int64_t peak = 0;
    size_t rows = 0;
  };
  const Outcome out = rt.run([](fs::path downloads, fs::path big) -> asio::awaitable<Outcome> {
    auto s = co_await start_viewer_secure(downloads);
    Watch w;
    w.start();
    Outcome o;
    // The viewer takes files from here on; six stay open.
    // (Built outside the coroutine: g++ 12 destroys temporaries of a brace
    // initialiser inside one twice.)
    co_await s.host.raw(stream::KIND_JSON, hello_taking_files());
    for (uint64_t i = 1; i <= 6; ++i) co_await s.host.raw(stream::KIND_JSON, offer(i, "open" + std::to_string(i), 100));
    o.offers = co_await flood(*s.host.writer, 1000, huge_offer, 5000ms);
    const uint64_t id = s.control.upload(big, "big.bin");
    co_await pause(200ms);
    // One lie every few milliseconds: each would let the upload's sender
    // queue another 2 MiB that the host never reads.
    for (; o.lies < 400; ++o.lies) {
      const auto wrote = co_await flood(*s.host.writer, 1, [id](uint64_t, std::vector<uint8_t>& out) {
        event_msg(out, Ev(Ev::UploadAck{id, ~uint64_t{0}}));
      });
      if (wrote != 1) break;
      co_await pause(5ms);
    }
    co_await pause(500ms);
    o.peak = w.peak();
    o.rows = s.view->lock([](desktop::RemoteViewState& st) { return st.transfers.size(); });
    s.control.disconnect();
    EXPECT_TRUE(co_await s.ended());
    co_return o;
  }(downloads, big));
  std::printf("offers written %llu, lies written %llu, rows %zu, peak above the start %.1f MiB\n",
              static_cast<unsigned long long>(out.offers), static_cast<unsigned long long>(out.lies), out.rows,
              double(out.peak) / MiB);
  EXPECT_EQ(out.offers, 1000u);
  EXPECT_LT(out.peak, 100'000'000);
}

}  // namespace
