// The capture loop with the real X11 capturer while another X client keeps
// drawing and the machine is busy: the viewer's picture must follow every
// change, however the drawing interleaves with the grabs.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "desktop_peer.h"
#include "support/runtime.h"
#include "support/x_animator.h"
#include "support/x_probe.h"
#include "support/xvfb.h"
#include "vl_remote/codec/decoder.h"
#include "vl_session/desktop/capture_loop.h"

namespace {

using namespace std::chrono_literals;
using vl_test::XAnimator;
namespace desktop = vl_session::desktop;
namespace stream = vl_session::stream;
namespace capture = vl_remote::capture;

constexpr int W = 640, H = 480;

// Hands on the real capturer's pictures and keeps a copy of the latest.
class RecordingCapturer final : public capture::Capturer {
 public:
  explicit RecordingCapturer(std::unique_ptr<capture::Capturer> inner) : inner_(std::move(inner)) {}
  std::vector<capture::MonitorInfo> monitors() override { return inner_->monitors(); }
  size_t current() override { return inner_->current(); }
  capture::SelectResult select(size_t index) override { return inner_->select(index); }
  std::pair<int32_t, int32_t> origin() override { return inner_->origin(); }
  capture::FrameResult capture() override {
    auto f = inner_->capture();
    std::lock_guard lock(mu_);
    ++captures_;
    if (f.ok()) last_.assign(f->data.begin(), f->data.end());
    return f;
  }
  uint64_t captures() {
    std::lock_guard lock(mu_);
    return captures_;
  }
  // The latest picture as 0x00RRGGBB.
  std::vector<uint32_t> last() {
    std::lock_guard lock(mu_);
    std::vector<uint32_t> px(last_.size() / 4);
    for (size_t i = 0; i < px.size(); ++i)
      px[i] = (uint32_t{last_[i * 4 + 2]} << 16) | (uint32_t{last_[i * 4 + 1]} << 8) | last_[i * 4];
    return px;
  }

 private:
  std::unique_ptr<capture::Capturer> inner_;
  std::mutex mu_;
  uint64_t captures_ = 0;
  std::vector<uint8_t> last_;
};

size_t differing(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a.size() != b.size()) return std::max(a.size(), b.size());
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return n;
}

template <typename F>
bool wait_until(F done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Runs the capture loop at 30 frames a second against an animation of
// `seconds` at 30 frames a second, with an acknowledging viewer that decodes
// every update.
void follow_animation(std::chrono::seconds seconds) {
  vl_test::Xvfb x{W, H};
  vl_test::XProbe probe{0, 0, W, H};  // still blocks around, and no cursor
  XAnimator anim{100, 80, 320, 240};
  auto made = capture::platform();
  ASSERT_TRUE(made.ok()) << made.error().full_text();
  RecordingCapturer cap(std::move(made).value());

  vl_test::Runtime rt(1);
  auto wq = stream::WriterQueue::make(rt.io().get_executor());
  desktop::HostShared shared(std::make_shared<std::atomic<bool>>(false));

  // The viewer: decodes and acknowledges each update, noting how far the
  // animation had got when it arrived.
  vl_remote::codec::Decoder decoder;
  std::mutex viewer_mu;
  std::vector<uint64_t> arrivals;  // animation frames drawn at each update
  std::string viewer_error;
  std::atomic<bool> viewer_stop{false};
  std::thread viewer([&] {
    while (!viewer_stop) {
      auto m = wq.rx.try_receive();
      if (!m) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (m->kind != stream::KIND_FRAME) continue;
      auto u = vl_proto::remote::FrameUpdate::decode(m->body);
      std::lock_guard lock(viewer_mu);
      if (!u.ok()) {
        viewer_error = "undecodable update";
        continue;
      }
      if (auto r = decoder.apply(u.value()); !r.ok()) viewer_error = r.error().full_text();
      arrivals.push_back(anim.frames());
      shared.acknowledge(u->seq);
    }
  });
  std::thread capturing([&, tx = wq.tx] {
    auto r = desktop::capture_loop(cap, shared, tx, vl_test::grants_of(true, false, false), false, 30);
    EXPECT_TRUE(r.ok());
  });

  // Wait for the first picture, then animate with the machine loaded.
  EXPECT_TRUE(wait_until([&] { return shared.acked.load() >= 1; }, 10s));
  size_t first = 0;
  {
    std::lock_guard lock(viewer_mu);
    first = arrivals.size();
  }
  {
    vl_test::CpuLoad load(4);
    anim.start(33ms);
    std::this_thread::sleep_for(seconds);
    anim.stop();
  }
  // 100 ms of capture passes after the last frame reached the screen.
  const uint64_t passes = cap.captures();
  EXPECT_TRUE(wait_until([&] { return cap.captures() >= passes + 3; }, 10s));
  const auto screen = vl_test::screen_pixels(0, 0, W, H);
  EXPECT_EQ(differing(cap.last(), screen), 0u) << "the captured picture is not the screen's";
  // The viewer catches up with what was sent and shows the same.
  EXPECT_TRUE(wait_until(
      [&] { return wq.rx.size() == 0 && shared.acked.load() == shared.last_sent.load(); }, 10s));

  shared.stop->store(true);
  capturing.join();
  viewer_stop = true;
  viewer.join();

  std::lock_guard lock(viewer_mu);
  EXPECT_EQ(viewer_error, "");
  std::vector<uint32_t> shown(size_t(W) * H);
  ASSERT_EQ(decoder.width(), uint32_t(W));
  auto canvas = decoder.canvas();
  for (size_t i = 0; i < shown.size(); ++i)
    shown[i] = (uint32_t{canvas[i * 4]} << 16) | (uint32_t{canvas[i * 4 + 1]} << 8) | canvas[i * 4 + 2];
  EXPECT_EQ(differing(shown, screen), 0u) << "the viewer's picture is not the screen's";

  // However the drawing went, updates kept coming: never more than about a
  // second of animation frames between two of them, nor between the last one
  // and the end of the drawing. A frozen capture misses hundreds; a machine
  // running the whole suite on two cores may hold the loop back for a few
  // hundred milliseconds.
  const uint64_t drawn = anim.frames();
  EXPECT_GT(drawn, uint64_t(seconds.count()) * 5) << "the animation hardly ran";
  ASSERT_GT(arrivals.size(), first);
  uint64_t widest = drawn - arrivals.back();
  for (size_t i = first + 1; i < arrivals.size(); ++i) widest = std::max(widest, arrivals[i] - arrivals[i - 1]);
  EXPECT_LE(widest, 30u) << "the picture stood still while the animation ran on";
}

// A capturer that says which of its pictures are the same as the one before:
// the first is new, the rest are told the same though their bytes differ, so
// that only a loop that looked at them would find a change.
class ToldSameCapturer final : public capture::Capturer {
 public:
  explicit ToldSameCapturer(desktop::HostShared& shared, int passes) : shared_(shared), passes_(passes) {}
  std::vector<capture::MonitorInfo> monitors() override { return {{"one", 0, 0, 128, 64, true}}; }
  size_t current() override { return 0; }
  capture::SelectResult select(size_t) override { return vl_core::ok_unit; }
  std::pair<int32_t, int32_t> origin() override { return {0, 0}; }
  capture::FrameResult capture() override {
    ++captures;
    shared_.acknowledge(shared_.last_sent.load());  // a viewer that keeps up
    if (captures == 3) shared_.force_keyframe = true;  // a keyframe is owed whatever the screen says
    if (captures >= passes_) shared_.stop->store(true);
    pixels_[(captures * 4) % pixels_.size()] += 1;
    return capture::CapturedFrame{pixels_, 128, 64, captures > 1};
  }
  int captures = 0;

 private:
  desktop::HostShared& shared_;
  int passes_;
  std::vector<uint8_t> pixels_ = std::vector<uint8_t>(128 * 64 * 4, 0);
};

// An idle screen costs one look at the damage per pass, not a comparison of
// the whole picture: a picture the capturer tells is the same as the last is
// not encoded, unless a keyframe is due.
TEST(DesktopCaptureLoop, APictureToldTheSameIsNotEncodedAgain) {
  vl_test::Runtime rt(1);
  auto wq = stream::WriterQueue::make(rt.io().get_executor());
  desktop::HostShared shared(std::make_shared<std::atomic<bool>>(false));
  ToldSameCapturer cap(shared, 8);
  desktop::CaptureClock clock;
  clock.sleep = [](std::chrono::steady_clock::duration) {};
  const auto r = desktop::capture_loop(cap, shared, wq.tx, vl_test::grants_of(true, false, false), false, 30, clock);
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  EXPECT_EQ(cap.captures, 8);
  std::vector<uint64_t> updates;
  while (auto m = wq.rx.try_receive()) {
    if (m->kind != stream::KIND_FRAME) continue;
    auto u = vl_proto::remote::FrameUpdate::decode(m->body);
    ASSERT_TRUE(u.ok());
    updates.push_back(u->seq);
  }
  EXPECT_EQ(updates.size(), 2u) << "the first picture and the keyframe asked for, nothing from the pictures told the same";
}

TEST(DesktopCaptureX11, FollowsAnAnimationOfThirtySecondsUnderLoad) { follow_animation(30s); }

TEST(DesktopCaptureX11, FollowsAShortAnimationUnderLoad) { follow_animation(5s); }

}  // namespace
