// Drawing helpers that several pages share.
#include <cmath>

#include "vlx_desk/app/desk_app.h"
#include "vlx_desk/app/pages_draw.h"

namespace vlx_desk::app {

using namespace theme;
namespace fs = std::filesystem;

void page_header(std::string_view title, std::string_view subtitle) {
  text(title, Family::Bold, 24.f, TEXT);
  gap(-4.f);
  text(subtitle, Family::Proportional, 13.5f, MUTED);
  gap(14.f);
}

void divider() {
  gap(4.f);
  const float w = ImGui::GetContentRegionAvail().x;
  ImGui::Dummy(ImVec2(w, 1));
  ImGui::GetWindowDrawList()->AddRectFilled(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), u32(BORDER));
  gap(4.f);
}

void paint_icon(ImDrawList* dl, ImVec2 min, ImVec2 max, uint8_t icon, Rgba colour) {
  const float x = (min.x + max.x) * 0.5f, y = (min.y + max.y) * 0.5f;
  const ImU32 c = u32(colour);
  const float w = 1.6f;
  auto line = [&](float x0, float y0, float x1, float y1) { dl->AddLine(ImVec2(x0, y0), ImVec2(x1, y1), c, w); };
  if (icon == 0) {
    dl->AddRect(ImVec2(x - 7.5f, y - 6.5f), ImVec2(x + 7.5f, y + 4.f), c, 2.f, 0, w);
    line(x, y + 4.f, x, y + 7.f);
    line(x - 4.f, y + 7.5f, x + 4.f, y + 7.5f);
  } else if (icon == 1) {
    line(x - 3.5f, y + 7.f, x - 3.5f, y - 6.5f);
    line(x - 7.f, y - 3.f, x - 3.5f, y - 6.5f);
    line(x, y - 3.f, x - 3.5f, y - 6.5f);
    line(x + 3.5f, y - 7.f, x + 3.5f, y + 6.5f);
    line(x, y + 3.f, x + 3.5f, y + 6.5f);
    line(x + 7.f, y + 3.f, x + 3.5f, y + 6.5f);
  } else {
    const float knobs[3] = {x + 3.f, x - 3.f, x + 1.5f};
    for (int i = 0; i < 3; ++i) {
      const float ly = y - 5.f + 5.f * float(i);
      line(x - 7.5f, ly, x + 7.5f, ly);
      dl->AddCircleFilled(ImVec2(knobs[i], ly), 2.2f, u32(SIDEBAR), 16);
      dl->AddCircle(ImVec2(knobs[i], ly), 2.2f, c, 16, w);
    }
  }
}

void reveal(Shell& shell, const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    shell.open_folder(path);
  } else {
    shell.show_item(path);
  }
}

void setting_row(const char* id, std::string_view label, std::string_view value,
                 const std::function<void()>& actions) {
  ImGui::PushID(id);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 0));
  caption(label);
  text(one_line(value.empty() ? "—" : value, Family::Proportional, 14.f, std::max(avail - 150.f, 10.f)),
       Family::Proportional, 14.f, TEXT);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  const float row_h = ImGui::GetItemRectSize().y;
  const ImVec2 after = ImGui::GetCursorScreenPos();
  if (actions) {
    // The actions end at the row's right edge; their width is last frame's.
    ImGuiStorage* store = ImGui::GetStateStorage();
    const ImGuiID key = ImGui::GetID("actions");
    const float w = store->GetFloat(key, 0.f), h = store->GetFloat(key + 1, 0.f);
    ImGui::SetCursorScreenPos(ImVec2(start.x + avail - w, start.y + (row_h - h) * 0.5f));
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 0));
    actions();
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    const ImVec2 size = ImGui::GetItemRectSize();
    if (std::fabs(size.x - w) > 0.5f || std::fabs(size.y - h) > 0.5f) {
      store->SetFloat(key, size.x);
      store->SetFloat(key + 1, size.y);
      needs_another_frame() = true;
    }
    ImGui::SetCursorScreenPos(after);
  }
  ImGui::PopID();
}

}  // namespace vlx_desk::app
