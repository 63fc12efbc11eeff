// The program: run time, settings and history, shared state and bridge, the
// agent task, then the main window until it is closed.
#include <cstdio>
#include <memory>

#include "vl_core/async/task.h"
#include "vl_core/identity.h"
#include "vl_remote/display_lock.h"
#include "vlx_desk/agent_task.h"
#include "vlx_desk/app/desk_app.h"
#include "vlx_desk/app/view.h"
#include "vlx_desk/history.h"
#include "vlx_desk/runtime.h"
#include "vlx_desk/settings.h"

using namespace vlx_desk;

int main() {
  // Before any thread exists: the agent's sessions and the window all talk to the display.
  vl_remote::init_display_threads();
  std::shared_ptr<Runtime> runtime;
  try {
    runtime = std::make_shared<Runtime>();
  } catch (const std::exception&) {
    std::fputs("vorlan: the asynchronous run time could not be started\n", stderr);
    return 1;
  }
  const auto settings_path = Settings::path();
  const Settings settings = Settings::read(settings_path);
  const auto history_path = beside(settings_path, "transfer-history.jsonl");
  auto bridge = std::make_shared<Bridge>(read_history(history_path), history_path);
  const auto identity_path = vl_core::Identity::default_path();

  AgentTaskArgs args;
  args.identity_path = identity_path;
  args.receive_dir = settings.receive_dir;
  if (auto r = app::trim(settings.relay); !r.empty()) args.relay = std::string(r);
  args.name = app::hostname();
  args.state = bridge->shared_state();
  args.approval = bridge->approval_handler();
  args.sink = bridge->sink();
  vl_core::async::spawn(runtime->executor(), agent_task(std::move(args)));

  WindowSpec spec;
  spec.title = "Remote Access & File Transfer";
  spec.width = 980;
  spec.height = 700;
  spec.min_width = 760;
  spec.min_height = 560;
  spec.icon = theme::window_icon();
  std::string error;
  auto host = WindowHost::create(spec, &error, [](ImFontAtlas& atlas) { theme::install_fonts(atlas); });
  if (!host) {
    std::fprintf(stderr, "vorlan: %s\n", error.c_str());
    return 1;
  }
  // News from the sessions shows at once, not at the window's idle pace.
  bridge->set_waker(&WindowHost::wake_main);
  {
    app::DeskApp desk(*host, bridge, runtime, identity_path, settings_path, settings, Shell::platform());
    host->run([&] { desk.update(); });
  }
  host.reset();
  bridge.reset();
  runtime.reset();
  return 0;
}
