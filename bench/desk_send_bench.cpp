// The window's send task against a plain loop of `connect::run` calls, both
// sending the same small files to an in-process agent on 127.0.0.1 (files
// under /dev/shm, else /tmp). Prints the median files/s of each and the ratio.
//
//   desk_send_bench [files=1000] [KiB=4] [runs=3]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>

#include "agent_harness.h"
#include "support/held_port.h"
#include "support/text_files.h"
#include "vl_session/connect/upload_queue.h"
#include "vlx_desk/app/transfer_tasks.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace cn = vl_session::connect;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const size_t kib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;

  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path root = base / ("vl-desk-bench-" + std::to_string(::getpid()));
  std::mt19937 gen(1);
  for (size_t i = 0; i < files; ++i) {
    std::string body(kib * 1024, '\0');
    for (auto& c : body) c = static_cast<char>(gen());
    char name[32];
    std::snprintf(name, sizeof name, "f%05zu.bin", i);
    vl_test::write_text(root / "src/pick" / name, body);
  }
  auto queue = cn::collect_paths({root / "src/pick"});
  if (!queue) return 1;

  vl_test::AgentUnderTest agent;
  agent.opts.folder = root / "agent";
  agent.start();
  vl_session::EventSink sink([](vl_session::Event) {});
  const vl_test::HeldPort silent(vl_test::HeldPort::Kind::Udp);  // where the LAN search finds nobody
  cn::Surroundings around;
  around.lan_destinations = {silent.udp()};
  around.known_devices = root / "known_devices.json";
  const fs::path identity_path = root / "identity.json";
  auto identity = vl_core::Identity::load_or_create(identity_path);
  if (!identity) return 1;

  auto loop = [&]() -> asio::awaitable<int> {
    for (const auto& f : queue->files) {
      cn::ConnectOpts o;
      o.password = agent.password();
      o.display_name = "Bench";
      o.addr = agent.at();
      o.id = vl_core::DeviceId{agent.ready.device_id};
      o.local = f.path;
      o.rel_path = f.rel;
      auto call = cn::run(std::move(o), *identity, sink, around);
      auto r = co_await std::move(call);
      if (!r) co_return 1;
    }
    co_return 0;
  };
  auto task = [&]() -> asio::awaitable<int> {
    vlx_desk::app::SendJob job;
    job.identity_path = identity_path;
    job.files = queue->files;
    job.password = agent.password();
    job.display_name = "Bench";
    job.addr = agent.at();
    job.id = agent.ready.device_id;
    job.sink = sink;
    job.run = std::make_shared<vlx_desk::app::QueueRun>(job.files.size());
    job.around = around;
    auto run = job.run;
    co_await vlx_desk::app::send_task(std::move(job));
    co_return run->done.load() == files ? 0 : 1;
  };

  std::vector<double> loop_fps, task_fps;
  for (int i = 0; i < runs; ++i) {
    for (int which = 0; which < 2; ++which) {
      fs::remove_all(agent.opts.folder);
      fs::create_directories(agent.opts.folder);
      const auto t0 = Clock::now();
      const int rc = agent.run(which == 0 ? loop() : task(), std::chrono::seconds(600));
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      if (rc != 0) {
        std::fprintf(stderr, "a send failed\n");
        return 1;
      }
      (which == 0 ? loop_fps : task_fps).push_back(static_cast<double>(files) / secs);
    }
  }
  fs::remove_all(root);
  const double l = median(loop_fps), t = median(task_fps);
  std::printf("files %zu of %zu KiB, %d runs each\n", files, kib, runs);
  std::printf("connect::run loop (baseline): %.1f files/s\n", l);
  std::printf("window send task:             %.1f files/s\n", t);
  std::printf("ratio task/loop: %.3f (overhead %.1f %%)\n", t / l, (1.0 - t / l) * 100.0);
  return 0;
}
