#include "vlx_desk/ui_internals.h"

#include <imgui_internal.h>

namespace vlx_desk::ui {

void keep_in_front() { ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow()); }

bool still_settling() {
  ImGuiWindow* layer = ImGui::GetCurrentWindow();
  ImGuiStorage* kept = &layer->StateStorage;
  const ImVec2 now[2] = {layer->Pos, layer->Size};
  bool moved = ImGui::IsWindowAppearing() || layer->AutoFitFramesX > 0 || layer->AutoFitFramesY > 0;
  for (int i = 0; i < 4; ++i) {
    float& last = *kept->GetFloatRef(layer->GetID(i + 0x5eed), -1.f);
    const float v = i % 2 == 0 ? now[i / 2].x : now[i / 2].y;
    moved = moved || last != v;
    last = v;
  }
  return moved;
}

NarrowRegion::NarrowRegion(float right) {
  ImGuiWindow* win = ImGui::GetCurrentWindow();
  content_ = win->ContentRegionRect.Max.x;
  work_ = win->WorkRect.Max.x;
  win->ContentRegionRect.Max.x = win->WorkRect.Max.x = right;
}

NarrowRegion::~NarrowRegion() {
  ImGuiWindow* win = ImGui::GetCurrentWindow();
  win->ContentRegionRect.Max.x = content_;
  win->WorkRect.Max.x = work_;
}

bool window_covers(const char* name, ImVec2 point) {
  ImGuiWindow* w = ImGui::FindWindowByName(name);
  return w && w->WasActive && w->Rect().Contains(point);
}

void drop_keyboard_owner() { ImGui::ClearActiveID(); }

bool editing(const char* id) { return ImGui::GetActiveID() == ImGui::GetID(id); }

ImGuiID id_of(const char* name, ImGuiID seed) { return ImHashStr(name, 0, seed); }

WindowFrame window_frame() {
  const ImGuiWindow* w = ImGui::GetCurrentWindow();
  return {w->WindowRounding, w->WindowBorderSize, (w->Flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip)) != 0};
}

}  // namespace vlx_desk::ui
