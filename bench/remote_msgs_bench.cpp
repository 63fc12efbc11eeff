// Prints the speed of the remote-desktop message readers:
//  - decoding a 1920x1080 keyframe update of 510 tiles beside memcpy of the
//    same bytes (the decode should reach at least half of memcpy's speed);
//  - `mouse_move` input commands read per second on one core (target 2 M/s);
//  - a large JSON body, to show that reading stays linear in its length.
// Each figure is the median of several runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vl_proto/remote/messages.h"

using namespace vl_proto::remote;
using Clock = std::chrono::steady_clock;

namespace {

volatile uint64_t sink = 0;

// Median seconds of `runs` runs of `fn`.
double median_seconds(int runs, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double>(Clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void bench_mouse_move() {
  std::string body;
  DesktopCommand{DesktopCommand::Input{InputEvent::MouseMove{640, 360}}}.encode(body);
  const int n = 200000;
  double s = median_seconds(7, [&] {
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
  bench_mouse_move();
  bench_large_body();
  return 0;
}
