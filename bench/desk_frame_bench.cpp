// CPU time of one frame of the pages, built and rendered to draw lists
// without GL: the Transfers page with 50 rows, and the connect card's drop
// zone with 10000 queued paths. Baseline in the same run: a frame of 50 plain
// text lines, the toolkit's own cost for about as much text.
//
//   desk_frame_bench [frames=500]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "headless.h"
#include "support/temp_dir.h"
#include "vlx_desk/app/pages.h"

using namespace vlx_desk;
using namespace vlx_desk::app;

namespace {

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

template <typename F>
double median_frame_ms(vl_test::Headless& ui, int frames, F&& page) {
  std::vector<double> t;
  for (int i = 0; i < frames; ++i) {
    const double t0 = thread_cpu_ms();
    ui.frame(page);
    t.push_back(thread_cpu_ms() - t0);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 500;
  vl_test::TempDir dir;
  Bridge bridge({}, dir / "h.jsonl");
  Recent recent;
  Settings settings{dir / "in", ""};
  PageServices s;
  s.bridge = &bridge;
  s.recent = &recent;
  s.settings = &settings;
  s.hostname = [] { return std::string("Bench"); };
  Pages p;
  {
    auto st = bridge.state().lock();
    for (int i = 0; i < 200; ++i) {
      Transfer t;
      t.name = "folder/sub/file-" + std::to_string(i) + ".bin";
      t.state.kind = TransferState::Kind(i % 4);
      if (t.state.kind == TransferState::Failed) t.state.message = "connection refused: wrong password";
      if (t.state.kind == TransferState::Verified) t.blake3 = std::string(64, 'a');
      t.received = i % 2;
      t.done = uint64_t(i) * 123456;
      t.total = 50'000'000;
      t.rate = 12'000'000;
      st->transfers.push_back(t);
    }
  }
  for (int i = 0; i < 10000; ++i) {
    const auto f = dir / ("queued-" + std::to_string(i) + ".txt");
    if (i < 16) std::ofstream(f) << "x";
    p.queue.push_back(f);
  }
  add_paths(p.queue, {});
  p.queue_run = std::make_shared<QueueRun>(3);

  vl_test::Headless ui(ImVec2(1100, 900));
  const double baseline = median_frame_ms(ui, frames, [] {
    for (int i = 0; i < 50; ++i) ImGui::Text("folder/sub/file-%d.bin  Sent  12.0 MB of 47.7 MB", i);
  });
  const double transfers = median_frame_ms(ui, frames, [&] {
    queue_card(p);
    std::vector<Transfer> rows = bridge.state().lock()->transfers;
    theme::card_in("##history", "", std::nullopt, [&] { transfer_history(s, rows); });
  });
  const double connect = median_frame_ms(ui, frames, [&] {
    theme::card_in("##connect", "Connect to a partner", "Enter the ID and password shown on their screen.",
                   [&] { connect_card(p, s); });
    queue_card(p);
  });
  std::printf("frames: %d, median CPU per frame outside GL\n", frames);
  std::printf("baseline, 50 plain text lines:        %.3f ms\n", baseline);
  std::printf("Transfers page, 50 rows + queue card: %.3f ms (%.2fx baseline, %.0f %% of 1 ms)\n", transfers,
              transfers / baseline, transfers * 100);
  std::printf("Connect card, 10000 queued paths:     %.3f ms (%.2fx baseline, %.0f %% of 1 ms)\n", connect,
              connect / baseline, connect * 100);
  return 0;
}
