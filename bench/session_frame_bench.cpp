// CPU time of one frame of a remote-session window showing a 1920 × 1080
// picture, built and rendered to draw lists without GL (texture writes cost
// nothing here; what is measured is everything outside the GL driver):
//  - 24 changed rectangles of 64 × 64 taken from the view and copied out
//    (target ≤ 2 ms);
//  - an unchanged picture;
//  - a whole new picture (first picture, size change or full redraw).
// Baseline in the same run: a frame of 50 plain text lines, the toolkit's own
// cost for about as much drawing (as in desk_frame_bench).
//
//   session_frame_bench [frames=400]
#include <asio/io_context.hpp>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "fake_session_window.h"
#include "headless.h"
#include "vlx_desk/remote/remote_session.h"

namespace remote = vlx_desk::remote;
namespace desktop = vl_session::desktop;

namespace {

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

template <typename Before, typename Frame>
double median_frame_ms(int frames, Before&& before, Frame&& frame) {
  std::vector<double> t;
  for (int i = 0; i < frames; ++i) {
    before(i);
    const double t0 = thread_cpu_ms();
    ImGui::NewFrame();
    frame();
    ImGui::Render();
    t.push_back(thread_cpu_ms() - t0);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 400;
  vl_test::Headless ui(ImVec2(1600, 1000));
  asio::io_context io;
  auto [control, inbox] = desktop::viewer_channel(io.get_executor());
  remote::RemoteSession::Parts parts;
  parts.uid = 1;
  parts.partner = "123 456 789";
  parts.control = control;
  parts.clipboard_owner = std::make_shared<std::atomic<uint64_t>>(1);
  auto phase = parts.phase;
  auto view = parts.view;
  remote::RemoteSession session(std::move(parts));
  *phase->lock() = remote::Phase::connected("12345");
  view->lock([](desktop::RemoteViewState& s) {
    s.grants = vl_proto::auth::Grants{true, true, true, false, false};
    s.host_sends = true;
    s.canvas.width = 1920;
    s.canvas.height = 1080;
    s.canvas.rgba.assign(size_t{1920} * 1080 * 4, 0x80);
    s.full_redraw = true;
    s.frames = 1;
  });
  vl_test::FakeWindow win;
  win.keep_pixels = false;
  std::atomic<bool> closed{false};
  auto show = [&] { session.show(win, closed); };
  // The pointer moves over the picture every frame, as it does in use.
  auto pointer = [&](int i) {
    win.events = {remote::CursorMoved{{400.f + float(i % 200), 300.f + float(i % 100)}}};
    while (inbox.rx.try_receive()) {
    }
  };

  const double baseline = median_frame_ms(frames, [](int) {}, [] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##text", nullptr, ImGuiWindowFlags_NoDecoration);
    for (int i = 0; i < 50; ++i) ImGui::Text("folder/sub/file-%d.bin  Sent  12.0 MB of 47.7 MB", i);
    ImGui::End();
  });
  const double rects = median_frame_ms(
      frames,
      [&](int i) {
        pointer(i);
        view->lock([&](desktop::RemoteViewState& s) {
          s.dirty.clear();
          for (uint32_t k = 0; k < 24; ++k)
            s.dirty.push_back(vl_remote::codec::Rect{(k * 7 + uint32_t(i)) % 30 * 64, (k * 5) % 16 * 64, 64, 64});
        });
      },
      show);
  const double still = median_frame_ms(frames, pointer, show);
  const double whole = median_frame_ms(
      frames / 4 + 1,
      [&](int i) {
        pointer(i);
        view->lock([](desktop::RemoteViewState& s) { s.full_redraw = true; });
      },
      show);
  std::printf("session window frame, 1920x1080 picture in a 1600x1000 window, median CPU of %d frames\n", frames);
  std::printf("  24 changed rectangles   %6.3f ms   (%.2fx baseline)   target <= 2 ms\n", rects, rects / baseline);
  std::printf("  unchanged picture       %6.3f ms   (%.2fx baseline)\n", still, still / baseline);
  std::printf("  whole picture copied    %6.3f ms   (%.2fx baseline)\n", whole, whole / baseline);
  std::printf("  baseline: 50 text lines %6.3f ms\n", baseline);
  return 0;
}
