#pragma once
// An ImGui context without a window or GL: frames are built and rendered to
// draw lists only, with the mouse and keys driven by the test.
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <optional>
#include <vector>

#include "vlx_desk/theme.h"

namespace vl_test {

class Headless {
 public:
  explicit Headless(ImVec2 size = ImVec2(1100, 900)) {
    ctx_ = ImGui::CreateContext(&atlas());
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = size;
    io.DeltaTime = 1.0f / 60;
    for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
    vlx_desk::theme::install_style(ImGui::GetStyle());
  }
  ~Headless() { ImGui::DestroyContext(ctx_); }

  // The fonts of every headless context of the process, built once: every
  // glyph of the fonts takes a while.
  static ImFontAtlas& atlas() {
    static ImFontAtlas* shared = [] {
      auto* a = new ImFontAtlas;
      vlx_desk::theme::install_fonts(*a);
      a->SetTexID(reinterpret_cast<ImTextureID>(intptr_t(1)));
      return a;
    }();
    return *shared;
  }

  // One frame: `page` inside a full-window main panel, then `overlays`.
  void frame(const std::function<void()>& page, const std::function<void()>& overlays = {}) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
    page();
    ImGui::End();
    if (overlays) overlays();
    ImGui::Render();
    ImGuiIO& io = ImGui::GetIO();
    for (auto& c : keys_) io.KeysDown[c] = false;
    keys_.clear();
  }

  void move(ImVec2 at) { ImGui::GetIO().MousePos = at; }
  void mouse(bool down) { ImGui::GetIO().MouseDown[0] = down; }
  void key(ImGuiKey k) {
    ImGui::GetIO().KeysDown[k] = true;
    keys_.push_back(k);
  }
  void type(const char* s) { ImGui::GetIO().AddInputCharactersUTF8(s); }

  // Hover, press and release over `at`: three frames.
  void click(ImVec2 at, const std::function<void()>& page, const std::function<void()>& overlays = {}) {
    move(at);
    frame(page, overlays);
    mouse(true);
    frame(page, overlays);
    mouse(false);
    frame(page, overlays);
  }

  // The first point from `from` towards `to` (steps of `step` in x, then y)
  // where the frame's mouse cursor is `cursor`: finds a control by its feel.
  std::optional<ImVec2> find(ImVec2 from, ImVec2 to, float step, ImGuiMouseCursor cursor,
                             const std::function<void()>& page, const std::function<void()>& overlays = {}) {
    for (float y = from.y; from.y <= to.y ? y <= to.y : y >= to.y; y += from.y <= to.y ? step : -step)
      for (float x = from.x; from.x <= to.x ? x <= to.x : x >= to.x; x += from.x <= to.x ? step : -step) {
        move(ImVec2(x, y));
        frame(page, overlays);
        if (ImGui::GetMouseCursor() == cursor) return ImVec2(x, y);
      }
    return std::nullopt;
  }

  static ImGuiWindow* window(const char* name) {
    ImGuiWindow* w = ImGui::FindWindowByName(name);
    return w && w->Active ? w : nullptr;
  }

 private:
  ImGuiContext* ctx_;
  std::vector<int> keys_;
};

}  // namespace vl_test
