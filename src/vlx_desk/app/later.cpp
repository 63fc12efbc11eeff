// The pieces of the main window drawn by the pages of app/pages.h: the
// controlled banner, the session windows, the Connect page's cards, the
// Transfers page's history, the approval dialog or toast and the incoming card.
#include <imgui.h>

#include "vlx_desk/app/desk_app.h"
#include "vlx_desk/app/pages.h"
#include "vlx_desk/remote/remote_session.h"

namespace vlx_desk::app {

PageServices& DeskApp::services() {
  PageServices& s = page_services;
  s.bridge = bridge.get();
  s.runtime = runtime->executor();
  s.identity_path = identity_path;
  s.settings = &settings;
  s.recent = &recent;
  s.hostname = [] { return hostname(); };
  Shell* sh = shell.get();
  WindowHost* h = &host;
  s.shell.pick_files = [sh] { return sh->pick_files(); };
  s.shell.pick_folder = [sh] { return sh->pick_folder(); };
  s.shell.reveal = [sh](const std::filesystem::path& p) { reveal(*sh, p); };
  s.shell.open_file = [sh](const std::filesystem::path& p) { sh->open_folder(p); };  // xdg-open: its program
  s.shell.request_attention = [h] { h->request_attention(); };
  s.shell.window_focused = [h] { return h->main_focused(); };
  s.shell.files_dragged_over = [h] { return h->files_dragged_over() > 0; };
  s.shell.repaint_after = [h](double secs) { h->repaint_after(secs); };
  s.focus_session = [h](const OpenSession& o) { h->focus_window(o.viewport); };
  s.start_session = remote::starter(identity_path, settings.receive_dir, runtime->executor(), clipboard_owner);
  return s;
}

namespace {
void follow(DeskApp& a) {
  if (a.pages.link == PageLink::Transfers) a.page = Page::Transfers;
  if (a.pages.link == PageLink::Connect) a.page = Page::Connect;
  a.pages.link = PageLink::None;
}
}  // namespace

void DeskApp::controlled_banner_step() { banner_height = controlled_banner(pages, services()); }

void DeskApp::show_sessions() {
  std::erase_if(pages.sessions, [](const OpenSession& s) { return s.closed->load(); });
  remote::show_windows(host, *shell, pages.sessions);
}

void DeskApp::overlays() { approval_or_toast(pages, services()); }

void DeskApp::incoming_card() {
  app::incoming_card(pages, services(), page == Page::Transfers);
  follow(*this);
}

void DeskApp::sessions_card() { app::sessions_card(pages, services()); }
void DeskApp::connect_card() { app::connect_card(pages, services()); }
void DeskApp::queue_card() { app::queue_card(pages); }

void DeskApp::recent_activity(const std::vector<Transfer>& rows) {
  app::recent_activity(pages, services(), rows);
  follow(*this);
}

void DeskApp::transfer_history(const std::vector<Transfer>& rows) { app::transfer_history(services(), rows); }

void DeskApp::add_paths(std::vector<std::filesystem::path> paths) { app::add_paths(pages.queue, std::move(paths)); }

}  // namespace vlx_desk::app
