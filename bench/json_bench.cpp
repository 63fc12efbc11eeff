// The JSON reader on a 4 MiB body of small values (objects of a few short
// members, as a long list of transfer items reads): MB/s of json::parse into
// the buffered tree (its teardown included) by the wall clock and by the
// reader's own processor time, and the growth of the peak resident size over
// one read, beside Python's json module on the same text in the same run.
//
//   json_bench [MiB=4] [runs=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "vl_core/json.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string body_of(size_t bytes) {
  std::string s = "{\"t\":\"request\",\"items\":[";
  for (uint64_t i = 0; s.size() < bytes; ++i) {
    if (i) s += ',';
    s += "{\"path\":\"dir/f" + std::to_string(i) + ".txt\",\"size\":" + std::to_string(i * 7919 % 100000) +
         ",\"ok\":" + (i % 2 ? "true" : "false") + ",\"w\":[" + std::to_string(i % 10) + ",-3,1.5]}";
  }
  return s + "]}";
}

// This thread's processor time: on a shared machine it shows the reader's
// own cost where the wall clock also shows the neighbours'.
double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Python's json.loads on the same text: MB/s, median of `runs`, or 0 when
// python3 is missing.
struct Rate {
  double wall = 0, cpu = 0;
};
Rate python_mb_s(const std::string& text, int runs) {
  const std::string path = "/tmp/vl_json_bench_" + std::to_string(::getpid()) + ".json";
  std::ofstream(path) << text;
  const std::string cmd = "python3 -c \"import json,time,statistics;t=open('" + path +
                          "','rb').read();r=[];\nfor _ in range(" + std::to_string(runs) +
                          "):\n s=time.perf_counter();c=time.thread_time();json.loads(t);"
                          "r.append((time.perf_counter()-s,time.thread_time()-c))\n"
                          "print(len(t)/statistics.median(x[0] for x in r)/1e6,"
                          "len(t)/statistics.median(x[1] for x in r)/1e6)\"";
  FILE* p = popen(cmd.c_str(), "r");
  Rate mb;
  if (p) {
    if (std::fscanf(p, "%lf %lf", &mb.wall, &mb.cpu) != 2) mb = {};
    pclose(p);
  }
  std::remove(path.c_str());
  return mb;
}

}  // namespace

int main(int argc, char** argv) {
  const double mib = argc > 1 ? std::atof(argv[1]) : 4.0;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string text = body_of(static_cast<size_t>(mib * 1024 * 1024));

  // Peak memory: the growth of the process's largest resident size over the
  // first read, the tree's teardown included (nothing was freed before it).
  const long rss0 = max_rss_kib();
  {
    auto v = vl_core::json::parse(text);
    if (!v.ok()) std::abort();
  }
  const int64_t peak = int64_t(max_rss_kib() - rss0) * 1024;
  std::vector<double> mb_s, cpu_mb_s;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_s();
    {
      auto v = vl_core::json::parse(text);
      if (!v.ok()) std::abort();
    }
    cpu_mb_s.push_back(double(text.size()) / (thread_cpu_s() - c0) / 1e6);
    mb_s.push_back(double(text.size()) / std::chrono::duration<double>(Clock::now() - t0).count() / 1e6);
  }
  const double ours = median(mb_s), ours_cpu = median(cpu_mb_s);
  const Rate py = python_mb_s(text, runs);
  std::printf("json::parse, %.1f MiB body of small values: %.0f MB/s wall, %.0f MB/s of its own CPU time (median of %d)\n",
              text.size() / 1048576.0, ours, ours_cpu, runs);
  std::printf("Python json.loads, same text: %.0f MB/s wall, %.0f MB/s CPU; ratio %.2fx wall, %.2fx CPU\n", py.wall,
              py.cpu, py.wall > 0 ? ours / py.wall : 0.0, py.cpu > 0 ? ours_cpu / py.cpu : 0.0);
  std::printf("peak resident growth while parsing: %.1f MiB = %.1fx the body (goal <= 10x: %s)\n", peak / 1048576.0,
              double(peak) / double(text.size()), peak <= 10 * int64_t(text.size()) ? "met" : "not met");
  std::printf("goal >= 100 MB/s: %s wall, %s CPU\n", ours >= 100 ? "met" : "not met", ours_cpu >= 100 ? "met" : "not met");
  return 0;
}
