// Expanding a picked folder of many files into a send plan, against a plain
// recursive listing of the same folder (the least any walk must do). Two
// shapes: one flat folder, and the same number of files spread over nested
// folders. Prints the median of several runs of each and the ratio.
//
//   plan_send_bench [files=10000] [runs=15]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "vlx_desk/remote/plan_send.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Timing {
  double wall = 0;  // ms, medians
  double cpu = 0;
};

// Wall time and this thread's CPU time: on a busy machine the CPU time is the steadier figure.
Timing median(int runs, const std::function<size_t()>& body, size_t& found) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    const auto a = Clock::now();
    const double c = cpu_ms();
    found = body();
    cpu.push_back(cpu_ms() - c);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

size_t plain_listing(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
  const fs::path root = fs::temp_directory_path() / ("vl-plan-bench-" + std::to_string(::getpid()));

  // Flat: every file in one folder. Nested: 10 folders of 10 folders, files spread over them.
  for (size_t i = 0; i < files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "flat/photo-%06zu.jpg", i);
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name) << 'x';
    std::snprintf(name, sizeof name, "nested/d%zu/e%zu/photo-%06zu.jpg", i % 10, (i / 10) % 10, i);
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name) << 'x';
  }

  std::printf("plan_send of a %zu-file folder, median of %d runs\n", files, runs);
  bool ok = true;
  for (const char* shape : {"flat", "nested"}) {
    const fs::path dir = root / shape;
    size_t listed = 0, planned = 0;
    plain_listing(dir);  // warm the caches for both alike
    const Timing base = median(runs, [&] { return plain_listing(dir); }, listed);
    const Timing plan = median(runs, [&] { return vlx_desk::files_panel::plan_send({dir}).files.size(); }, planned);
    std::printf("  %-6s  plain listing %6.2f ms wall %6.2f ms cpu (%zu files)   plan_send %6.2f ms wall %6.2f ms cpu (%zu files)"
                "   ratio %.2f wall %.2f cpu\n",
                shape, base.wall, base.cpu, listed, plan.wall, plan.cpu, planned, plan.wall / base.wall,
                plan.cpu / base.cpu);
    ok = ok && planned == std::min<size_t>(files, vlx_desk::files_panel::MAX_SEND_FILES);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}
