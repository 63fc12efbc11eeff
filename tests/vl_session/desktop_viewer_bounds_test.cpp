// The viewer loop against a host that stops reading, or leaves a message
// unfinished, over a secure channel on 127.0.0.1.
#include <gtest/gtest.h>

#include "hostile_host.h"
#include "support/runtime.h"
#include "support/temp_dir.h"

namespace {

using namespace vl_test;
namespace fs = std::filesystem;
using desktop::RemoteViewState;
using Input = remote::InputEvent;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Long texts typed while the host reads nothing: more than the kernel holds
// for the socket, so that the rest waits in the viewer.
asio::awaitable<void> type_a_lot(desktop::ViewerControl& c, int texts) {
  for (int i = 0; i < texts; ++i) {
    c.input(Input{Input::Text{std::string(64 * 1024, 'a' + i % 26)}});
    if (i % 8 == 7) co_await pause(2ms);
  }
}

TEST(ViewerBounds, AHostThatReadsNothingEndsTheSessionWithItsReason) {
  EXPECT_EQ(desktop::host_stalled_text(std::chrono::seconds(60)), "the host has read nothing for 60 seconds");
  TempDir dir;
  Runtime rt(4);
  const auto text = rt.run([](fs::path dir) -> asio::awaitable<std::optional<std::string>> {
    auto s = co_await start_viewer_secure(dir, std::chrono::seconds(2));
    co_await type_a_lot(s.control, 2000);
    co_return co_await s.ended(20000ms);
  }(dir.path()));
  EXPECT_EQ(text, std::optional<std::string>("The connection was lost: the host has read nothing for 2 seconds"));
}

constexpr uint64_t UPDATES = 50'000;

// What the host hears once it reads again, in order.
struct Heard {
  std::vector<uint64_t> acks;
  std::vector<Input> inputs;  // all but texts
  uint64_t texts = 0;
};

TEST(ViewerBounds, WhileTheHostReadsNothingItsMessagesWaitAndInputIsDroppedButReleases) {
  TempDir dir;
  Runtime rt(4);
  const auto heard = rt.run([](fs::path dir) -> asio::awaitable<Heard> {
    auto ex = co_await asio::this_coro::executor;
    auto s = co_await start_viewer_secure(dir);
    co_await type_a_lot(s.control, 2000);
    // More than a megabyte waits for the host now: a press is dropped, its
    // release is not, and the host's updates wait to be taken.
    s.control.input(Input{Input::Key{65, true}});
    s.control.input(Input{Input::Key{65, false}});
    s.control.input(Input{Input::MouseButton{remote::MouseButton::Left, true}});
    s.control.input(Input{Input::MouseButton{remote::MouseButton::Left, false}});
    s.control.input(Input{Input::MouseMove{5, 5}});
    auto [tx, rx] = vl_core::async::oneshot<uint64_t>(ex);
    vl_core::async::spawn(ex, [](vl_transport::ByteWriter& w, auto tx) -> asio::awaitable<void> {
      tx.send(co_await flood(w, UPDATES, [](uint64_t i, std::vector<uint8_t>& out) {
        frame_msg(out, stream::KIND_FRAME, remote::FrameUpdate{i + 1, 8, 8, true, {}}.encode());
      }, 60000ms));
    }(*s.host.writer, std::move(tx)));
    co_await pause(500ms);
    const uint64_t taken = s.view->lock([](RemoteViewState& st) { return st.frames; });
    EXPECT_LT(taken, UPDATES) << "the viewer went on taking updates";

    Heard h;
    while (h.acks.size() < UPDATES) {
      auto m = co_await s.host.next();
      if (!m) break;
      auto c = Cmd::decode(std::string_view(reinterpret_cast<const char*>(m->body.data()), m->body.size()));
      if (!c.ok()) continue;
      if (auto* a = std::get_if<Cmd::FrameAck>(&c->v)) h.acks.push_back(a->seq);
      if (auto* in = std::get_if<Cmd::Input>(&c->v)) {
        if (std::holds_alternative<Input::Text>(in->event.v))
          ++h.texts;
        else
          h.inputs.push_back(in->event);
      }
    }
    auto written = co_await rx.receive();
    EXPECT_EQ(written, std::optional<uint64_t>(UPDATES));
    s.control.disconnect();
    EXPECT_TRUE(co_await s.ended());
    co_return h;
  }(dir.path()));

  ASSERT_EQ(heard.acks.size(), UPDATES);
  for (uint64_t i = 0; i < UPDATES; ++i) ASSERT_EQ(heard.acks[i], i + 1);
  EXPECT_GT(heard.texts, 0u);
  EXPECT_LT(heard.texts, 2000u);
  const std::vector<Input> releases = {Input{Input::Key{65, false}},
                                       Input{Input::MouseButton{remote::MouseButton::Left, false}}};
  EXPECT_EQ(heard.inputs, releases);
}

constexpr size_t ANNOUNCED = 64 << 20, PIECE = 1 << 20;

TEST(ViewerBounds, TheReaderStopsAndTheConnectionGoesWhenTheSessionEndsInsideAnUpdate) {
  TempDir dir;
  Runtime rt(4);
  const size_t sent = rt.run([](fs::path dir) -> asio::awaitable<size_t> {
    auto s = co_await start_viewer_secure(dir);
    std::vector<uint8_t> head{stream::KIND_FRAME, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) head[1 + i] = uint8_t(ANNOUNCED >> (8 * i));
    const std::vector<uint8_t> piece(PIECE, 7);
    EXPECT_FALSE(co_await s.host.writer->write_all(head));
    EXPECT_FALSE(co_await s.host.writer->write_all(piece));
    EXPECT_FALSE(co_await s.host.writer->flush());
    co_await pause(300ms);
    s.control.disconnect();
    EXPECT_EQ(co_await s.ended(), std::optional<std::string>("The session has ended."));
    // The viewer has let go of the connection: the rest of the update finds
    // nobody reading it.
    size_t sent = PIECE;
    while (sent < ANNOUNCED) {
      auto wrote = co_await vl_core::async::with_timeout(2000ms, [](vl_transport::ByteWriter& w,
                                                                    std::span<const uint8_t> b) -> asio::awaitable<bool> {
        co_return !(co_await w.write_all(b)) && !(co_await w.flush());
      }(*s.host.writer, piece));
      if (!wrote.ok() || !*wrote) break;
      sent += PIECE;
    }
    co_return sent;
  }(dir.path()));
  EXPECT_LT(sent, ANNOUNCED) << "the viewer read on after its session ended";
}

}  // namespace

namespace {

// An update of `w` × `h` whose raw tiles paint columns [x0, x1) in one colour.
remote::FrameUpdate columns(uint64_t seq, uint32_t w, uint32_t h, uint32_t x0, uint32_t x1, uint8_t v) {
  remote::FrameUpdate u{seq, w, h, false, {}};
  for (uint32_t y = 0; y < h; y += 64)
    for (uint32_t x = x0; x < x1; x += 64) {
      const uint32_t tw = std::min(64u, x1 - x), th = std::min(64u, h - y);
      u.tiles.push_back(remote::Tile{uint16_t(x), uint16_t(y), uint16_t(tw), uint16_t(th), remote::TILE_RAW,
                                     std::vector<uint8_t>(size_t{tw} * th * 3, v)});
    }
  return u;
}

// Updates that change most of the picture hand the decoder's canvas to the
// view; the decoder must still hold the whole picture for the next one.
TEST(ViewerPicture, AfterAWholeUpdateTheNextStillDrawsOnTheWholePicture) {
  struct Case {
    std::string name;
    std::vector<remote::FrameUpdate> updates;
    uint32_t width;
    std::vector<std::pair<uint32_t, uint8_t>> expect;  // column, red value on every row
  };
  const std::vector<Case> cases = {
      {"same size", {columns(1, 100, 70, 0, 100, 10), columns(2, 100, 70, 0, 64, 20), columns(3, 100, 70, 36, 100, 30)},
       100, {{0, 20}, {35, 20}, {36, 30}, {99, 30}}},
      {"new size", {columns(1, 100, 70, 0, 100, 10), columns(2, 80, 60, 0, 64, 20), columns(3, 80, 60, 16, 80, 30),
                    columns(4, 80, 60, 0, 8, 40)},
       80, {{0, 40}, {8, 20}, {15, 20}, {16, 30}, {79, 30}}},
  };
  TempDir dir;
  Runtime rt(2);
  for (const auto& c : cases) {
    run_void(rt, [](fs::path dir, Case c) -> asio::awaitable<void> {
      auto s = co_await start_viewer_secure(dir);
      for (const auto& u : c.updates) {
        co_await s.host.raw(stream::KIND_FRAME, u.encode());
        EXPECT_TRUE(co_await s.host.next()) << c.name;
      }
      s.view->lock([&](RemoteViewState& st) {
        ASSERT_EQ(st.canvas.width, c.width) << c.name;
        for (const auto& [x, red] : c.expect)
          for (uint32_t y = 0; y < st.canvas.height; ++y)
            ASSERT_EQ(st.canvas.rgba[(size_t{y} * st.canvas.width + x) * 4], red) << c.name << " at " << x << "," << y;
      });
      s.control.disconnect();
      EXPECT_TRUE(co_await s.ended());
    }(dir.path(), c));
  }
}

}  // namespace
