// Capture and duplication against a private Xvfb.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <random>
#include <vector>
#include <thread>

#include "support/x_animator.h"
#include "support/x_probe.h"
#include "support/xvfb.h"
#include "vl_remote/capture.h"
#include "vl_remote/clipboard.h"
#include "vl_remote/duplicator_x11.h"
#include "vl_remote/input.h"

namespace {

using namespace vl_remote;
using namespace std::chrono_literals;

constexpr int W = 640, H = 480;

uint32_t rgb_at(const capture::CapturedFrame& f, int x, int y) {
  const uint8_t* p = f.data.data() + (size_t(y) * f.width + x) * 4;
  return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

// Pixels of the frame that differ from the probe's blocks at offset (ox, oy).
int mismatches(const capture::CapturedFrame& f, int ox, int oy) {
  int bad = 0;
  for (uint32_t y = 0; y < f.height; ++y)
    for (uint32_t x = 0; x < f.width; ++x)
      if (rgb_at(f, x, y) != vl_test::XProbe::pixel(x + ox, y + oy)) ++bad;
  return bad;
}

// Grabs three pictures that must be the probe's blocks (the first, an idle
// one, one forced fresh by selecting the monitor again), then one after a
// block is painted over.
void expect_probe_pictures(capture::Capturer& cap, vl_test::XProbe& probe, uint32_t colour) {
  for (int round = 0; round < 3; ++round) {
    auto f = cap.capture();
    ASSERT_TRUE(f.ok()) << f.error().full_text();
    ASSERT_EQ(f.value().width, uint32_t(W));
    ASSERT_EQ(f.value().height, uint32_t(H));
    ASSERT_EQ(f.value().data.size(), size_t(W) * H * 4);
    EXPECT_EQ(mismatches(f.value(), 0, 0), 0) << "round " << round;
    if (round == 1) {
      ASSERT_TRUE(cap.select(0).ok());
    }
  }
  probe.fill(64, 64, 64, 64, colour);
  auto f = cap.capture();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(rgb_at(f.value(), 100, 100), colour);
  EXPECT_EQ(rgb_at(f.value(), 10, 10), vl_test::XProbe::pixel(10, 10));
}

class CaptureX11 : public ::testing::Test {
 protected:
  vl_test::Xvfb x{W, H};
  vl_test::XProbe probe{0, 0, W, H};
};

TEST_F(CaptureX11, PicturesAreTheScreensBytes) {
  auto made = capture::platform();
  ASSERT_TRUE(made.ok()) << made.error().full_text();
  auto& cap = *made.value();
  ASSERT_EQ(cap.monitors().size(), 1u);
  EXPECT_EQ(cap.monitors()[0].width, uint32_t(W));
  expect_probe_pictures(cap, probe, 0x123456);
}

// A server without shared memory cannot be duplicated: every picture is
// copied by the server itself, and must be just as exact.
TEST(CaptureX11WithoutSharedMemory, PicturesAreTheScreensBytes) {
  vl_test::Xvfb x{W, H, {"-extension", "MIT-SHM"}};
  vl_test::XProbe probe{0, 0, W, H};
  {
    auto c = x11::CaptureConn::open();
    ASSERT_TRUE(c);
    ASSERT_FALSE(x11::Duplicator::open(*c, 0, 0, W, H).ok());
  }
  auto made = capture::platform();
  ASSERT_TRUE(made.ok()) << made.error().full_text();
  expect_probe_pictures(*made.value(), probe, 0x654321);
}

TEST_F(CaptureX11, TwoMonitorsPrimaryOnTheRightFirst) {
  ASSERT_EQ(vl_test::run_command("xrandr --setmonitor left 320/0x480/0+0+0 none && "
                                 "xrandr --setmonitor '*right' 320/0x480/0+320+0 none"),
            0);
  auto made = capture::platform();
  ASSERT_TRUE(made.ok());
  auto& cap = *made.value();
  auto mons = cap.monitors();
  ASSERT_GE(mons.size(), 2u);
  EXPECT_EQ(mons[0].name, "right");
  EXPECT_TRUE(mons[0].primary);
  EXPECT_EQ(mons[0].x, 320);
  EXPECT_EQ(mons[1].x, 0);
  auto bad = cap.select(mons.size());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "no monitor " + std::to_string(mons.size()));
  EXPECT_EQ(cap.current(), 0u);
  auto f = cap.capture();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.value().width, 320u);
  EXPECT_EQ(mismatches(f.value(), 320, 0), 0);
  EXPECT_EQ(cap.origin(), (std::pair<int32_t, int32_t>{320, 0}));
  ASSERT_TRUE(cap.select(1).ok());
  f = cap.capture();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(mismatches(f.value(), 0, 0), 0);
}

TEST_F(CaptureX11, CursorBlendedAtItsHotSpot) {
  probe.show_cursor(8, 0xff0000, 3, 2);
  probe.warp(200, 150);
  auto made = capture::platform();
  ASSERT_TRUE(made.ok());
  auto& cap = *made.value();
  auto f = cap.capture();
  ASSERT_TRUE(f.ok());
  // The 8x8 square spans (197..204, 148..155).
  EXPECT_EQ(rgb_at(f.value(), 197, 148), 0xff0000u);
  EXPECT_EQ(rgb_at(f.value(), 204, 155), 0xff0000u);
  EXPECT_EQ(rgb_at(f.value(), 196, 148), vl_test::XProbe::pixel(196, 148));
  EXPECT_EQ(rgb_at(f.value(), 205, 156), vl_test::XProbe::pixel(205, 156));
  // Only the pointer moves: the picture follows it.
  probe.warp(400, 300);
  f = cap.capture();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(rgb_at(f.value(), 200, 150), vl_test::XProbe::pixel(200, 150));
  EXPECT_EQ(rgb_at(f.value(), 397, 298), 0xff0000u);
}

// A capturer that has been following the screen copies only what changed
// since its last picture (the damaged rows and those under the old cursor);
// each of its pictures must equal a new capturer's first, full one. On the
// lower of two monitors, so that the rows are counted from its top, while
// another client paints anywhere on the screen and the pointer moves.
TEST_F(CaptureX11, PicturesFromChangedRowsEqualFullPictures) {
  ASSERT_EQ(vl_test::run_command("xrandr --setmonitor '*top' 640/0x240/0+0+0 none && "
                                 "xrandr --setmonitor bottom 640/0x240/0+0+240 none"),
            0);
  probe.show_cursor(8, 0xff0000, 3, 2);
  auto select_bottom = [](capture::Capturer& c) {
    const auto mons = c.monitors();
    for (size_t i = 0; i < mons.size(); ++i)
      if (mons[i].y == 240) return c.select(i).ok();
    return false;
  };
  auto made = capture::platform();
  ASSERT_TRUE(made.ok());
  auto& cap = *made.value();
  ASSERT_TRUE(select_bottom(cap));
  ASSERT_TRUE(cap.capture().ok());
  std::mt19937 rng(7);
  auto any = [&](int below) { return std::uniform_int_distribution<int>(0, below - 1)(rng); };
  for (int step = 0; step < 40; ++step) {
    for (int k = step % 3; k > 0; --k)
      probe.fill(any(W), any(H), 1 + any(200), 1 + any(120), static_cast<uint32_t>(rng()) & 0xffffff);
    if (step % 2) probe.warp(any(W), any(H));
    auto f = cap.capture();
    ASSERT_TRUE(f.ok());
    const std::vector<uint8_t> followed(f.value().data.begin(), f.value().data.end());
    auto fresh = capture::platform();
    ASSERT_TRUE(fresh.ok());
    ASSERT_TRUE(select_bottom(*fresh.value()));
    auto g = fresh.value()->capture();
    ASSERT_TRUE(g.ok());
    ASSERT_EQ(g.value().height, 240u);
    ASSERT_TRUE(std::equal(followed.begin(), followed.end(), g.value().data.begin(), g.value().data.end()))
        << "step " << step;
  }
}

// A picture the capturer tells is the same as the last one is that one byte
// for byte; an idle screen is soon told so, and a change or a new selection
// never is.
TEST_F(CaptureX11, AnIdleScreenIsToldTheSamePicture) {
  auto made = capture::platform();
  ASSERT_TRUE(made.ok()) << made.error().full_text();
  auto& cap = *made.value();
  std::vector<uint8_t> last;
  bool told_same = false;
  for (int i = 0; i < 200 && !told_same; ++i) {
    auto f = cap.capture();
    ASSERT_TRUE(f.ok());
    if (f->same) {
      EXPECT_TRUE(std::equal(last.begin(), last.end(), f->data.begin(), f->data.end())) << "pass " << i;
      EXPECT_EQ(mismatches(f.value(), 0, 0), 0);
      told_same = true;
    }
    last.assign(f->data.begin(), f->data.end());
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(told_same) << "an idle screen was never told the same";
  probe.fill(64, 64, 64, 64, 0x2468ac);
  auto f = cap.capture();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(rgb_at(f.value(), 100, 100), 0x2468acu);
  EXPECT_FALSE(f->same);
  ASSERT_TRUE(cap.select(0).ok());
  f = cap.capture();
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE(f->same) << "a picture grabbed anew";
}

TEST_F(CaptureX11, DamageTellsWhetherTheScreenChanged) {
  auto c = x11::CaptureConn::open();
  ASSERT_TRUE(c);
  auto dup = x11::Duplicator::open(*c, 0, 0, W, H);
  ASSERT_TRUE(dup.ok()) << dup.error().full_text();
  auto& d = *dup.value();
  std::vector<uint8_t> buf(size_t(W) * H * 4);
  EXPECT_FALSE(d.read_into(buf).ok());  // no picture yet
  auto p = d.poll();
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p.value());  // the first picture
  std::this_thread::sleep_for(50ms);
  p = d.poll();
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p.value()) << "idle";
  probe.fill(0, 0, 10, 10, 0xabcdef);
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    p = d.poll();
    ASSERT_TRUE(p.ok());
    seen = p.value();
    if (!seen) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(seen);
  ASSERT_TRUE(d.read_into(buf).ok());
  EXPECT_EQ(buf[0] | (buf[1] << 8) | (buf[2] << 16), 0xabcdef);
  p = d.poll();
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p.value());
}

// Another client drawing without a pause while the machine is loaded: its
// drawing lands at any point between our grabs, also between emptying the
// damage and reading the picture. Each of its frames is seen by a later poll,
// and once it stops the picture is the screen's.
TEST_F(CaptureX11, DamageFollowsAClientThatNeverStopsDrawing) {
  vl_test::XAnimator anim(100, 80, 320, 240);
  auto c = x11::CaptureConn::open();
  ASSERT_TRUE(c);
  auto dup = x11::Duplicator::open(*c, 0, 0, W, H);
  ASSERT_TRUE(dup.ok()) << dup.error().full_text();
  auto& d = *dup.value();
  // Polls that saw nothing new although the animation drew in between.
  int stale = 0, most_stale = 0;
  {
    vl_test::CpuLoad load(4);
    anim.start(0ms);
    const auto until = std::chrono::steady_clock::now() + 3s;
    uint64_t drawn = anim.frames();
    while (std::chrono::steady_clock::now() < until) {
      auto p = d.poll();
      ASSERT_TRUE(p.ok()) << p.error().full_text();
      const uint64_t now_drawn = anim.frames();
      if (p.value()) {
        stale = 0;
      } else if (now_drawn > drawn) {
        most_stale = std::max(most_stale, ++stale);
      }
      drawn = now_drawn;
      std::this_thread::sleep_for(2ms);
    }
    anim.stop();
  }
  EXPECT_LE(most_stale, 20) << "polls stopped seeing the drawing";
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(d.poll().ok());
  }
  std::vector<uint8_t> buf(size_t(W) * H * 4);
  ASSERT_TRUE(d.read_into(buf).ok());
  const auto screen = vl_test::screen_pixels(0, 0, W, H);
  size_t bad = 0;
  for (size_t i = 0; i < screen.size(); ++i)
    bad += ((uint32_t{buf[i * 4 + 2]} << 16) | (uint32_t{buf[i * 4 + 1]} << 8) | buf[i * 4]) != screen[i];
  EXPECT_EQ(bad, 0u) << "the last picture is not the screen's";
}

TEST_F(CaptureX11, DuplicationRefusesMonitorsOutsideTheScreen) {
  auto c = x11::CaptureConn::open();
  ASSERT_TRUE(c);
  auto dup = x11::Duplicator::open(*c, 600, 0, 100, 100);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "no display output matches this monitor");
}

// Monitors defined partly or wholly past the screen's edges: the part on the
// screen is captured, the rest is black, also where the cursor was drawn past
// the edge in an earlier picture.
TEST_F(CaptureX11, MonitorPastTheEdgeShowsWhatIsOnTheScreen) {
  struct Case {
    const char* geometry;
    int x, y, w, h;
  } cases[] = {
      {"400/0x300/0+300+0", 300, 0, 400, 300},      // over the right edge
      {"400/0x300/0+-100+-50", -100, -50, 400, 300},  // over the top left corner
      {"200/0x200/0+500+400", 500, 400, 200, 200},  // over the bottom right corner
      {"100/0x100/0+700+0", 700, 0, 100, 100},      // wholly beside the screen
  };
  probe.show_cursor(16, 0xff0000, 0, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.geometry);
    ASSERT_EQ(vl_test::run_command(std::string("xrandr --setmonitor '*odd' ") + c.geometry + " none"), 0);
    auto made = capture::platform();
    ASSERT_TRUE(made.ok());
    auto& cap = *made.value();
    ASSERT_EQ(cap.monitors()[0].name, "odd");
    ASSERT_EQ(cap.origin(), (std::pair<int32_t, int32_t>{c.x, c.y}));
    // First the cursor at the screen's last pixel, reaching past the edge,
    // then in the middle: what it left past the edge must be gone.
    const std::pair<int, int> spots[] = {{W - 1, H - 1}, {W / 2, H / 2}, {W / 2, H / 2}};
    for (auto [cx, cy] : spots) {
      SCOPED_TRACE(cx);
      probe.warp(cx, cy);
      auto f = cap.capture();
      ASSERT_TRUE(f.ok()) << f.error().full_text();
      ASSERT_EQ(f.value().width, uint32_t(c.w));
      ASSERT_EQ(f.value().height, uint32_t(c.h));
      int bad = 0;
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) {
          const int sx = c.x + x, sy = c.y + y;
          const bool on_screen = sx >= 0 && sy >= 0 && sx < W && sy < H;
          const bool cursor = sx >= cx && sy >= cy && sx < cx + 16 && sy < cy + 16;
          const uint32_t want = cursor ? 0xff0000 : on_screen ? vl_test::XProbe::pixel(sx, sy) : 0;
          if (rgb_at(f.value(), x, y) != want) ++bad;
        }
      EXPECT_EQ(bad, 0);
    }
    probe.warp(W / 2, H / 2);
    ASSERT_EQ(vl_test::run_command("xrandr --delmonitor odd"), 0);
  }
}

TEST_F(CaptureX11, ScreenResizeIsNoticedAndMonitorsEnumeratedAgain) {
  auto made = capture::platform();
  ASSERT_TRUE(made.ok());
  auto& cap = *made.value();
  ASSERT_TRUE(cap.capture().ok());
  // Shrink the screen, then describe the monitor that is left.
  vl_test::run_command("xrandr --fb 320x240 >/dev/null 2>&1");
  ASSERT_EQ(vl_test::run_command("xrandr --setmonitor small 320/0x240/0+0+0 none"), 0);
  std::this_thread::sleep_for(100ms);
  auto f = cap.capture();
  ASSERT_TRUE(f.ok()) << f.error().full_text();
  EXPECT_EQ(f.value().width, 320u);
  EXPECT_EQ(f.value().height, 240u);
  EXPECT_EQ(mismatches(f.value(), 0, 0), 0);
  // Grow it back: captured at the new size, not the old one.
  ASSERT_EQ(vl_test::run_command("xrandr --delmonitor small && xrandr --fb 640x480 && "
                                 "xrandr --output screen --mode 640x480"),
            0);
  std::this_thread::sleep_for(100ms);
  probe.fill(0, 0, W, H, 0x445566);
  f = cap.capture();
  ASSERT_TRUE(f.ok()) << f.error().full_text();
  EXPECT_EQ(f.value().width, uint32_t(W));
  EXPECT_EQ(rgb_at(f.value(), W - 1, H - 1), 0x445566u);
}

}  // namespace

namespace {

// The X server going away fails the calls that follow; the process lives on.
TEST(X11Connection, ServerGoneFailsInsteadOfEndingTheProcess) {
  std::optional<vl_test::Xvfb> x(std::in_place, 320, 240);
  auto cap = capture::platform();
  ASSERT_TRUE(cap.ok());
  ASSERT_TRUE(cap.value()->capture().ok());
  auto sink = input::platform();
  ASSERT_TRUE(sink.ok());
  x.reset();
  std::this_thread::sleep_for(100ms);
  auto f = cap.value()->capture();
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "cannot open the screen");
  EXPECT_FALSE(cap.value()->capture().ok());
  sink.value()->apply(input::InputEvent(vl_proto::remote::InputEvent::Key{0x41, true}), 0, 0);
  sink.value().reset();  // releases what it holds into the void
  cap.value().reset();
}


// Every connection of this process to the server on `display` made to fail
// its next write, as when the server goes; how many there were.
int cut_writes_to(const std::string& display) {
  const std::string server = "/tmp/.X11-unix/X" + display.substr(display.find(':') + 1);
  int cut = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sun_family != AF_UNIX) continue;
    const size_t path_len = len - offsetof(sockaddr_un, sun_path);
    // Linux's abstract names start with a NUL; Xlib tries them first.
    std::string path(peer.sun_path, path_len);
    if (!path.empty() && path[0] == '\0') path.erase(0, 1);
    path = path.c_str();
    if (path == server && shutdown(fd, SHUT_WR) == 0) ++cut;
  }
  return cut;
}

// A server that goes between Xlib's look at the socket and its write: that
// write fails, and the calls with it, but the process lives on. The server
// is held still while the connections are cut, so that it cannot close them
// first and each next write meets the cut.
TEST(X11Connection, ServerGoneUnderAWriteFailsInsteadOfEndingTheProcess) {
  vl_test::Xvfb x(320, 240);
  auto cap = capture::platform();
  ASSERT_TRUE(cap.ok());
  ASSERT_TRUE(cap.value()->capture().ok());
  auto clip = clipboard::platform();
  ASSERT_TRUE(clip && clip->set_text("before"));
  ASSERT_EQ(kill(x.pid(), SIGSTOP), 0);
  EXPECT_GE(cut_writes_to(x.display()), 3) << "the capture's, the clipboard's and its owner's";
  EXPECT_FALSE(cap.value()->capture().ok());
  EXPECT_FALSE(clip->set_text("after"));
  EXPECT_FALSE(clip->get_text());
  ASSERT_EQ(kill(x.pid(), SIGCONT), 0);
}

}  // namespace
