// The sessions card on the Connect page: one row a remote-control session,
// with its partner, its status and the buttons that show or end it.
#include <imgui.h>

#include <algorithm>

#include "vlx_desk/app/overlay_rules.h"
#include "vlx_desk/app/pages_draw.h"
#include "vlx_desk/app/texts.h"

namespace vlx_desk::app {

using namespace theme;

namespace {

// A row's layout: the drops from its top to the status dot, the partner's
// name and the status text, which centre them on the buttons beside them.
constexpr float DOT_DROP = 12.f, NAME_DROP = 8.f, STATUS_DROP = 10.f;
constexpr float ROW_HEIGHT = 34.f;
constexpr float SHOW_W = 80.f, DISCONNECT_W = 110.f, GAP = 8.f;

}  // namespace

void sessions_card(Pages& p, PageServices& s) {
  if (p.sessions.empty()) return;
  const auto rows = session_rows(p.sessions);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) divider();
    ImGui::PushID(static_cast<int>(i));
    static const Rgba COLOURS[] = {AMBER, GREEN, HINT};
    const auto st = static_cast<size_t>(rows[i].status);
    const float y0 = ImGui::GetCursorPosY();
    ImGui::SetCursorPosY(y0 + DOT_DROP);
    dot(COLOURS[st]);
    ImGui::SameLine();
    ImGui::SetCursorPosY(y0 + NAME_DROP);
    text(rows[i].partner, Family::Proportional, 15.f, TEXT);
    ImGui::SameLine();
    ImGui::SetCursorPosY(y0 + STATUS_DROP);
    text(STATUS_LABELS[st], Family::Proportional, 13.f, MUTED);
    ImGui::SameLine();
    const float buttons = SHOW_W + GAP + DISCONNECT_W;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.f, ImGui::GetContentRegionAvail().x - buttons));
    ImGui::SetCursorPosY(y0);
    const bool show = secondary_button("Show", SHOW_W).clicked;
    ImGui::SameLine(0, GAP);
    const bool stop = secondary_button("Disconnect", DISCONNECT_W).clicked;
    ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), y0 + ROW_HEIGHT));
    if (show && s.focus_session) s.focus_session(p.sessions[i]);
    if (stop) disconnect(p.sessions[i]);
    ImGui::PopID();
  }
}

}  // namespace vlx_desk::app
