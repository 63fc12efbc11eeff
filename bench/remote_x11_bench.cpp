// Capture, input and clipboard speed on a private 1920x1080 Xvfb, each
// beside a plain-X baseline measured in the same run. Prints medians.
//
//   remote_x11_bench [frames=200]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "support/temp_dir.h"
#include "support/x_probe.h"
#include "support/xvfb.h"
#include "vl_remote/capture.h"
#include "vl_remote/capture_rules.h"
#include "vl_remote/clipboard.h"
#include "vl_remote/duplicator_x11.h"
#include "vl_remote/input.h"

// After our own headers: Xlib's macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

#include "alloc_count.h"  // a grab makes no allocation

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

constexpr int W = 1920, H = 1080;

}  // namespace

int main(int argc, char** argv) {
  int frames = argc > 1 ? std::atoi(argv[1]) : 200;
  vl_test::Xvfb server(W, H);
  vl_test::XProbe probe(0, 0, W, H);
  std::printf("display %s, %dx%d, %d frames\n", server.display().c_str(), W, H, frames);

  // --- Grab: duplication (DAMAGE + MIT-SHM) against plain XGetImage.
  {
    auto conn = vl_remote::x11::CaptureConn::open();
    auto opened = vl_remote::x11::Duplicator::open(*conn, 0, 0, W, H);
    if (!opened.ok()) {
      std::printf("duplication unavailable: %s\n", opened.error().full_text().c_str());
      return 1;
    }
    auto& dup = *opened.value();
    std::vector<uint8_t> buf(size_t(W) * H * 4);
    (void)dup.poll();
    std::vector<double> shm, plain, idle;
    uint64_t allocs = 0;
    for (int i = 0; i < frames; ++i) {
      probe.fill((i * 37) % (W - 64), (i * 11) % (H - 64), 64, 64, 0x010101u * (i & 0xff));
      auto t0 = Clock::now();
      uint64_t a0 = g_allocs.load();
      auto p = dup.poll();
      if (!p.ok() || !p.value()) continue;  // the report had not arrived yet
      (void)dup.read_into(buf);
      double t = us_since(t0);
      allocs += g_allocs.load() - a0;
      shm.push_back(t);
    }
    Display* d = conn->dpy.get();
    for (int i = 0; i < std::max(20, frames / 5); ++i) {
      auto t0 = Clock::now();
      XImage* img = XGetImage(d, conn->root, 0, 0, W, H, AllPlanes, ZPixmap);
      plain.push_back(us_since(t0));
      if (img) XDestroyImage(img);
    }
    for (int i = 0; i < 10000; ++i) {
      auto t0 = Clock::now();
      auto p = dup.poll();
      idle.push_back(us_since(t0));
      if (p.ok() && p.value()) idle.pop_back();
    }
    double m_shm = median(shm), m_plain = median(plain);
    std::printf("grab 1920x1080 (DAMAGE + MIT-SHM, packed copy): median %.3f ms over %zu grabs, %.2f C++ allocations per grab\n",
                m_shm / 1000, shm.size(), shm.empty() ? 0.0 : double(allocs) / shm.size());
    std::printf("baseline plain XGetImage:                       median %.3f ms  -> %.1fx faster\n", m_plain / 1000,
                m_plain / m_shm);
    std::printf("idle DAMAGE poll: median %.2f us\n", median(idle));
  }

  // --- Whole capture() path, and the cursor blend beside the cursor fetch.
  {
    auto made = vl_remote::capture::platform();
    auto& cap = *made.value();
    (void)cap.capture();
    std::vector<double> full, still;
    for (int i = 0; i < frames; ++i) {
      probe.fill((i * 53) % (W - 64), (i * 7) % (H - 64), 64, 64, 0x020202u * (i & 0x7f));
      auto t0 = Clock::now();
      (void)cap.capture();
      full.push_back(us_since(t0));
      t0 = Clock::now();
      (void)cap.capture();
      still.push_back(us_since(t0));
    }
    std::printf("capture() after a change: median %.3f ms; nothing changed: median %.3f ms\n", median(full) / 1000,
                median(still) / 1000);

    std::vector<uint8_t> frame(size_t(W) * H * 4, 90);
    std::vector<uint32_t> cursor(32 * 32, 0x80404040u);
    std::vector<double> blend, fetch;
    for (int i = 0; i < 2000; ++i) {
      auto t0 = Clock::now();
      vl_remote::capture::blend_cursor(frame, W, H, {cursor, 32, 32}, 500 + (i & 63), 300);
      blend.push_back(us_since(t0));
    }
    Display* d = XOpenDisplay(nullptr);
    for (int i = 0; i < 500; ++i) {
      auto t0 = Clock::now();
      XFixesCursorImage* ci = XFixesGetCursorImage(d);
      fetch.push_back(us_since(t0));
      if (ci) XFree(ci);
    }
    XCloseDisplay(d);
    std::printf("cursor blend 32x32: median %.2f us; baseline XFixesGetCursorImage round trip: median %.2f us\n",
                median(blend), median(fetch));
  }

  // --- XTest event to the probe window, against a plain XTest call.
  {
    auto sink = std::move(vl_remote::input::platform()).value();
    Display* d = XOpenDisplay(nullptr);
    auto time_until_seen = [&](auto send, int x, int y) {
      probe.clear_events();
      auto t0 = Clock::now();
      send(x, y);
      for (;;) {
        auto ev = probe.events();
        if (!ev.empty() && ev.back().x == x && ev.back().y == y) return us_since(t0);
        if (us_since(t0) > 1e6) return 1e6;
      }
    };
    std::vector<double> ours, plain;
    for (int i = 0; i < 200; ++i) {
      int x = 100 + (i % 2) * 500 + i, y = 200 + i;
      ours.push_back(time_until_seen(
          [&](int px, int py) { sink->apply(vl_proto::remote::InputEvent::MouseMove{px, py}, 0, 0); }, x, y));
      plain.push_back(time_until_seen(
          [&](int px, int py) {
            XTestFakeMotionEvent(d, DefaultScreen(d), px, py, CurrentTime);
            XFlush(d);
          },
          x + 1, y + 1));
    }
    XCloseDisplay(d);
    std::printf("mouse move to probe: median %.1f us; baseline plain XTestFakeMotionEvent: median %.1f us (ratio %.2f)\n",
                median(ours), median(plain), median(ours) / median(plain));
  }

  // --- Clipboard change by another program to on_text, beside a plain read.
  {
    vl_test::TempDir dir;
    std::mutex m;
    std::vector<Clock::time_point> seen;
    asio::io_context io;  // owns the queue's wake-up, which nobody awaits here
    auto queue = std::make_shared<vl_remote::clipboard::TextQueue>(io.get_executor(), 4);
    auto stop = vl_core::make_stop_flag();
    auto started = vl_remote::clipboard::spawn_sync(queue, stop, [&](std::string) {
      std::lock_guard lock(m);
      seen.push_back(Clock::now());
    });
    if (!started.ok()) {
      std::fprintf(stderr, "no clipboard thread: %s\n", started.error().full_text().c_str());
      return 1;
    }
    std::this_thread::sleep_for(300ms);
    std::vector<double> lag, plain;
    auto reader = vl_remote::clipboard::platform();
    for (int i = 0; i < 8; ++i) {
      std::ofstream(dir / "t.txt") << "text " << i;
      size_t before;
      {
        std::lock_guard lock(m);
        before = seen.size();
      }
      uint32_t seq = reader->sequence();
      auto t0 = Clock::now();
      vl_test::run_command("xclip -selection clipboard -i " + (dir / "t.txt").string() + " >/dev/null 2>&1");
      while (reader->sequence() == seq) std::this_thread::sleep_for(1ms);
      auto owned = Clock::now();  // the new owner is in place
      auto r0 = Clock::now();
      (void)reader->get_text();
      plain.push_back(us_since(r0) / 1000);
      for (;;) {
        {
          std::lock_guard lock(m);
          if (seen.size() > before) {
            lag.push_back(std::chrono::duration<double, std::milli>(seen.back() - owned).count());
            break;
          }
        }
        if (us_since(t0) > 3e6) break;
        std::this_thread::sleep_for(1ms);
      }
      std::this_thread::sleep_for(100ms);
    }
    stop->store(true);
    std::this_thread::sleep_for(400ms);
    std::printf("clipboard change to on_text: median %.1f ms, worst %.1f ms (period 250 ms); "
                "baseline plain selection read: median %.2f ms\n",
                median(lag), lag.empty() ? 0.0 : *std::max_element(lag.begin(), lag.end()), median(plain));
  }
  return 0;
}
