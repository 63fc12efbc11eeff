// The main window object and its frame loop.
#include "vlx_desk/app/desk_app.h"

#include <unistd.h>

#include "vlx_desk/app/view.h"
#include "vlx_desk/history.h"

namespace vlx_desk::app {

namespace fs = std::filesystem;

std::string hostname() {
  if (auto n = env_text("COMPUTERNAME")) return *n;
  if (auto n = env_text("HOSTNAME")) return *n;
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') return buf;
  return "This PC";
}

DeskApp::DeskApp(WindowHost& host_, std::shared_ptr<Bridge> bridge_, std::shared_ptr<Runtime> runtime_,
                 fs::path identity_path_, fs::path settings_path_, Settings settings_, std::unique_ptr<Shell> shell_)
    : host(host_),
      bridge(std::move(bridge_)),
      runtime(std::move(runtime_)),
      shell(std::move(shell_)),
      identity_path(std::move(identity_path_)),
      settings_path(std::move(settings_path_)),
      settings(std::move(settings_)) {
  ImGui::SetCurrentContext(host.main_context());
  // The start-up code may have had the host build them beside the window.
  if (!host.atlas().IsBuilt()) theme::install_fonts(host.atlas());
  theme::install_style(ImGui::GetStyle());
  ImGui::GetIO().FontDefault = theme::font(theme::Family::Proportional, 14.f);
  recent = Recent::load(settings_path);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  pages.save_to = (cwd / "downloads").string();
  const theme::Image img = theme::logo_image();
  logo = host.upload(img);
  logo_size = ImVec2(float(img.width), float(img.height));
  relay_text = settings.relay;
}

void DeskApp::update() {
  const auto t = now();
  // 1. Apply what the session layer reported.
  bridge->drain(t);

  // 2. A successful outgoing connection becomes the first recent partner:
  // only the attempt's own connection once the partner admitted it.
  (void)record_attempt(pages, services(), unix_now());

  // 3. Dropped files join the queue, unless the card is fetching a file.
  auto dropped = host.take_dropped();
  if (!pages.download_mode && !dropped.empty()) {
    add_paths(std::move(dropped));
    page = Page::Connect;
  }

  // 4. Repaint pace.
  {
    bool busy = false;
    double interval = 0.7;
    {
      auto s = bridge->state().lock();
      busy = s->busy;
      interval = repaint_interval(busy, s->transfers);
    }
    host.repaint_after(interval);
  }

  // 5 to 10, in this order.
  controlled_banner_step();
  show_sessions();
  sidebar();
  body();
  overlays();
  incoming_card();
}

}  // namespace vlx_desk::app
