// The fixed left panel: word mark, navigation and the status block.
#include "vlx_desk/app/desk_app.h"
#include "vlx_desk/app/view.h"
#include "vlx_desk/text.h"

namespace vlx_desk::app {

using namespace theme;

namespace {

struct NavEntry {
  const char* label;
  Page page;
  uint8_t icon;
};
constexpr NavEntry NAV[] = {
    {"Connect", Page::Connect, 0}, {"Transfers", Page::Transfers, 1}, {"Settings", Page::Settings, 2}};

constexpr ImGuiWindowFlags PANEL = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                   ImGuiWindowFlags_NoFocusOnAppearing;

}  // namespace

void DeskApp::sidebar() {
  bool id_known = false, agent_error = false;
  std::optional<RelayState> relay;
  size_t running = 0;
  {
    auto s = bridge->state().lock();
    id_known = s->device_id.has_value();
    relay = s->relay_status;
    agent_error = s->agent_error.has_value();
    running = in_progress(s->transfers);
  }
  const StatusView status = status_of(id_known, agent_error, relay, settings.relay);

  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(0, banner_height));
  ImGui::SetNextWindowSize(ImVec2(212, display.y - banner_height));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, u32(SIDEBAR));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 18));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.f);
  ImGui::Begin("##sidebar", nullptr, PANEL | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  {
    // The panel's separator line, its last column of pixels: outside the
    // margin the window clips its contents to.
    const ImVec2 p = ImGui::GetWindowPos(), sz = ImGui::GetWindowSize();
    dl->PushClipRect(p, ImVec2(p.x + sz.x, p.y + sz.y), false);
    dl->AddRectFilled(ImVec2(p.x + sz.x - 1, p.y), ImVec2(p.x + sz.x, p.y + sz.y), u32(BORDER));
    dl->PopClipRect();
  }

  // Word mark.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 6);
  const float logo_h = 32.f;
  ImGui::Image(logo, ImVec2(logo_h * logo_size.x / std::max(logo_size.y, 1.f), logo_h));
  ImGui::SameLine(0, 4);
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  text("Vorl", Family::Bold, 16.f, TEXT);
  ImGui::SameLine(0, 0);
  text("an", Family::Bold, 16.f, ACCENT);
  text("Remote access & files", Family::Proportional, 11.5f, HINT);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  gap(26.f);

  // Navigation.
  for (const auto& e : NAV) {
    const float w = ImGui::GetContentRegionAvail().x;
    const bool clicked = ImGui::InvisibleButton(e.label, ImVec2(w, 38));
    const bool hovered = ImGui::IsItemHovered();
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (clicked) page = e.page;
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    const bool current = page == e.page;
    const float cy = (a.y + b.y) * 0.5f;
    if (current) {
      dl->AddRectFilled(a, b, u32(WIDGET), 8.f);
      dl->AddRectFilled(ImVec2(a.x, a.y + 10), ImVec2(a.x + 3, b.y - 10), u32(ACCENT), 1.5f);
    } else if (hovered) {
      dl->AddRectFilled(a, b, u32(CARD), 8.f);
    }
    paint_icon(dl, ImVec2(a.x + 15, cy - 9), ImVec2(a.x + 33, cy + 9), e.icon, current ? ACCENT : MUTED);
    ImFont* f = current ? font(Family::Bold, 14.f) : font(Family::Proportional, 14.f);
    dl->AddText(f, f->FontSize, ImVec2(a.x + 44, cy - f->FontSize * 0.5f), u32(current ? TEXT : MUTED), e.label);
    if (e.page == Page::Transfers && running > 0) {
      const ImVec2 c(b.x - 18, cy);
      dl->AddCircleFilled(c, 9.f, u32(ACCENT), 24);
      const std::string n = std::to_string(running);
      ImFont* bf = font(Family::Bold, 11.f);
      const ImVec2 ts = bf->CalcTextSizeA(bf->FontSize, FLT_MAX, 0, n.c_str());
      dl->AddText(bf, bf->FontSize, ImVec2(c.x - ts.x * 0.5f, c.y - ts.y * 0.5f), u32(INK), n.c_str());
    }
    gap(2.f);
  }

  // Status block at the bottom.
  gap(std::max(ImGui::GetContentRegionAvail().y - 100.f, 8.f));
  gap(4.f);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(start.x + 12, start.y + 10));
  ImGui::BeginGroup();
  const float row_y = ImGui::GetCursorPosY();
  // The dot sits on the title's middle.
  ImGui::SetCursorPosY(row_y + (text_size(status.title, Family::Bold, 13.f).y - 10.f) * 0.5f);
  dot(status.colour);
  ImGui::SameLine(0, 8);
  ImGui::SetCursorPosY(row_y);
  text(status.title, Family::Bold, 13.f, TEXT);
  gap(-4.f);
  // A detail longer than the block goes on to further lines of even length,
  // so that its last word does not stand alone.
  std::string detail;
  for (const auto& line : wrap_balanced(status.detail, w - 24, [](std::string_view s) {
         return text_size(s, Family::Proportional, 11.5f).x;
       }))
    detail += (detail.empty() ? "" : "\n") + line;
  text(detail, Family::Proportional, 11.5f, HINT);
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + 10;
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(start, ImVec2(start.x + w, bottom), u32(CARD), 8.f);
  dl->ChannelsMerge();
  ImGui::End();
}

}  // namespace vlx_desk::app
