// Pieces of the main window that later work fills in; each draws nothing yet.
#include "vlx_desk/app/desk_app.h"

namespace vlx_desk::app {

void DeskApp::controlled_banner_step() {}
void DeskApp::show_sessions() {}
void DeskApp::overlays() {}
void DeskApp::incoming_card() {}
void DeskApp::sessions_card() {}
void DeskApp::connect_card() {}
void DeskApp::queue_card() {}
void DeskApp::recent_activity(const std::vector<Transfer>&) {}
void DeskApp::transfer_history(const std::vector<Transfer>&) {}
void DeskApp::add_paths(std::vector<std::filesystem::path>) {}

}  // namespace vlx_desk::app
