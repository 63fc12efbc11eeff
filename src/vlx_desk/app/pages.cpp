// The page area: a centred column of at most 860 points and the pages in it.

#include "vl_core/identity.h"
#include "vlx_desk/app/desk_app.h"
#include "vlx_desk/app/view.h"
#include "vlx_desk/ui_internals.h"

namespace vlx_desk::app {

using namespace theme;

void DeskApp::body() {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(212, banner_height));
  ImGui::SetNextWindowSize(ImVec2(std::max(display.x - 212, 1.f), std::max(display.y - banner_height, 1.f)));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, u32(BG));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.f);
  ImGui::Begin("##page", nullptr,
               (ImGuiWindowFlags_NoDecoration & ~ImGuiWindowFlags_NoScrollbar) | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoFocusOnAppearing);
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();

  const Column col = column_of(ImGui::GetContentRegionAvail().x);
  gap(26.f);
  // The column: indented by the margin, and the window's content region cut
  // to the column's width so that cards and fields fill exactly that.
  ImGui::Indent(col.margin);
  pages.code_strip_at.reset();
  {
    const ui::NarrowRegion column(ImGui::GetCursorScreenPos().x + col.width);
    switch (page) {
      case Page::Connect: connect_page(); break;
      case Page::Transfers: transfers_page(); break;
      case Page::Settings: settings_page(); break;
    }
  }
  ImGui::Unindent(col.margin);
  gap(28.f);
  ImGui::Dummy(ImVec2(0, 0));
  keep_code_in_sight();
  ImGui::End();
}

// The verification code strip stays inside the page's visible area while it
// shows: the page scrolls to it when it appears below or above, and back to
// it when the window shrinks or the user scrolls it away.
void DeskApp::keep_code_in_sight() {
  if (!pages.code_strip_at) return;
  const float top = ImGui::GetWindowPos().y;
  const Span view{top, top + ImGui::GetWindowHeight()};
  if (auto scroll = scroll_to_show(ImGui::GetScrollY(), ImGui::GetScrollMaxY(), view, *pages.code_strip_at)) {
    ImGui::SetScrollY(*scroll);
    host.repaint_after(0);  // the scroll applies from the next frame
  }
}

void DeskApp::connect_page() {
  page_header("Connect", "Share your ID to let someone in, or enter theirs to send and fetch files.");
  card_in("##this-computer", "This computer", "Give these to the person connecting to you.",
          [&] { this_computer(); });
  gap(8.f);
  if (!pages.sessions.empty()) {
    const std::string title =
        "Open sessions · " + std::to_string(pages.sessions.size()) + "/" + std::to_string(MAX_OPEN_SESSIONS);
    card_in("##sessions", title, "Each one has its own window.", [&] { sessions_card(); });
    gap(8.f);
  }
  card_in("##connect", "Connect to a partner", "Enter the ID and password shown on their screen.",
          [&] { connect_card(); });
  gap(8.f);
  queue_card();
  std::vector<Transfer> rows;
  {
    auto s = bridge->state().lock();
    rows.assign(s->transfers.begin(), s->transfers.begin() + std::min<size_t>(3, s->transfers.size()));
  }
  if (!rows.empty()) card_in("##recent-activity", "", std::nullopt, [&] { recent_activity(rows); });
}

void DeskApp::transfers_page() {
  page_header("Transfers", "Every file is checked end to end. Interrupted transfers resume where they stopped.");
  queue_card();
  std::vector<Transfer> rows;
  {
    auto s = bridge->state().lock();
    rows = s->transfers;
  }
  card_in("##history", "", std::nullopt, [&] { transfer_history(rows); });
}

}  // namespace vlx_desk::app
