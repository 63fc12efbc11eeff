// Prints the speed of the remote-desktop message readers:
//  - decoding a 1920x1080 keyframe update of 510 tiles beside memcpy of the
//    same bytes (the decode should reach at least half of memcpy's speed),
//    both with the tile pixels made usable (read and written to the viewer's
//    canvas) and, separately, the record alone (tiles located, not copied);
//  - `mouse_move` input commands read per second on one core (target 2 M/s);
//  - a large JSON body, to show that reading stays linear in its length.
// Each figure is the median of several runs, timed in this thread's CPU time
// so that other work on the machine does not count against the code measured.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "vl_proto/remote/frame_update.h"
#include "vl_proto/remote/messages.h"
#include "vl_remote/codec/decoder.h"

using namespace vl_proto::remote;

namespace {

volatile uint64_t sink = 0;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Median CPU seconds of `runs` runs of `fn`.
double median_seconds(int runs, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    double a = cpu_seconds();
    fn();
    t.push_back(cpu_seconds() - a);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// A 1920x1080 keyframe as 30 x 17 raw RGB tiles of 64x64 (the bottom row 56 high).
std::vector<uint8_t> keyframe_record() {
  FrameUpdate u;
  u.seq = 1;
  u.width = 1920;
  u.height = 1080;
  u.keyframe = true;
  for (uint16_t y = 0; y < 1080; y += 64) {
    for (uint16_t x = 0; x < 1920; x += 64) {
      const uint16_t h = static_cast<uint16_t>(std::min(64, 1080 - y));
      std::vector<uint8_t> data(size_t{64} * h * 3);
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + x + y);
      u.tiles.push_back(Tile{x, y, 64, h, TILE_RAW, std::move(data)});
    }
  }
  return u.encode();
}

void bench_frame_decode() {
  const std::vector<uint8_t> rec = keyframe_record();
  std::vector<uint8_t> copy(rec.size());
  const int reps = 50;
  double t_copy = median_seconds(9, [&] {
    for (int i = 0; i < reps; ++i) {
      std::memcpy(copy.data(), rec.data(), rec.size());
      sink = sink + copy[i];
    }
  });
  size_t tiles = 0;
  double t_decode = median_seconds(9, [&] {
    for (int i = 0; i < reps; ++i) {
      auto u = FrameUpdate::decode(rec);
      tiles = u.ok() ? u->tiles.size() : 0;
      sink = sink + tiles;
    }
  });
  // What the viewer does with each update: the record read, then every
  // tile's pixels drawn into the canvas.
  vl_remote::codec::Decoder canvas;
  if (auto first = FrameUpdate::decode(rec); !first.ok() || !canvas.apply(*first).ok()) {
    std::fprintf(stderr, "frame update does not decode\n");
    return;
  }
  double t_usable = median_seconds(9, [&] {
    for (int i = 0; i < reps; ++i) {
      auto u = FrameUpdate::decode(rec);
      auto drawn = u.ok() ? canvas.apply(*u) : vl_core::fail(vl_core::AnyError("bad record"));
      sink = sink + (drawn.ok() ? drawn->size() : 0) + canvas.canvas()[i];
    }
  });
  const double mb = rec.size() * double(reps) / 1e6;
  std::printf(
      "frame update decode, tile pixels drawn to the canvas (%zu tiles, %.2f MB): %.0f MB/s; memcpy %.0f MB/s; "
      "ratio %.2f (target >= 0.5)\n",
      tiles, rec.size() / 1e6, mb / t_usable, mb / t_copy, t_copy / t_usable);
  std::printf("frame update record read alone, tiles located as views, no pixel copied: %.0f MB/s\n",
              mb / t_decode);
}

void bench_mouse_move() {
  std::string body;
  DesktopCommand{DesktopCommand::Input{InputEvent::MouseMove{640, 360}}}.encode(body);
  const int n = 100000;
  double s = median_seconds(15, [&] {
    for (int i = 0; i < n; ++i) {
      auto c = DesktopCommand::decode(body);
      sink = sink + c.ok();
    }
  });
  std::printf("mouse_move commands read: %.2f M/s (target >= 2 M/s)\n", n / s / 1e6);
}

void bench_large_body() {
  // A clipboard message whose unknown member holds a long array of small numbers.
  std::string body = R"({"t":"clipboard","text":"x","pad":[)";
  const size_t count = 1 << 20;
  for (size_t i = 0; i < count; ++i) body += i ? ",0" : "0";
  body += "]}";
  double s = median_seconds(3, [&] {
    auto e = DesktopEvent::decode(body);
    sink = sink + e.ok();
  });
  std::printf("large JSON body (%.1f MB, %zu values): %.1f MB/s\n", body.size() / 1e6, count,
              body.size() / s / 1e6);
}

}  // namespace

int main() {
  bench_frame_decode();
  bench_mouse_move();
  bench_large_body();
  return 0;
}
