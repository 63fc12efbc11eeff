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
  pages.save_to = user_downloads().string();
  const theme::Image img = theme::logo_image();
  logo = host.upload(img);
  logo_size = ImVec2(float(img.width), float(img.height));
  relay_text = settings.relay;
}

// The frame, in this order: what happened first, then what depends on it,
// then the drawing from the back to the front.
void DeskApp::update() {
  take_reports();
  remember_partner();
  take_drops();
  pace_repaints();
  controlled_banner_step();
  show_sessions();
  sidebar();
  body();
  overlays();
  incoming_card();
}

// What the session layer reported since the last frame.
void DeskApp::take_reports() { bridge->drain(now()); }

// A successful outgoing connection becomes the first recent partner: only
// the attempt's own connection once the partner admitted it.
void DeskApp::remember_partner() { (void)record_attempt(pages, services(), unix_now()); }

// Dropped files join the queue, unless the card is fetching a file.
void DeskApp::take_drops() {
  auto dropped = host.take_dropped();
  if (!pages.download_mode && !dropped.empty()) {
    add_paths(std::move(dropped));
    page = Page::Connect;
  }
}

// The next frame comes sooner while something moves.
void DeskApp::pace_repaints() {
  double interval = 0.7;
  {
    auto s = bridge->state().lock();
    interval = repaint_interval(s->busy, s->transfers);
  }
  host.repaint_after(interval);
}

}  // namespace vlx_desk::app
