// The banner shown while peers control this computer: one block per peer with
// the time, the permissions, Disconnect and the menu that sends files to them.
#include <imgui.h>

#include <algorithm>
#include <cfloat>

#include "vlx_desk/app/overlay_rules.h"
#include "vlx_desk/app/pages_draw.h"
#include "vlx_desk/app/texts.h"
#include "vlx_desk/ui_internals.h"

namespace vlx_desk::app {

using namespace theme;

namespace {

struct BannerAction {
  enum Kind { None, Send, Toggle } kind = None;
  size_t index = 0;
  bool folder = false;
  uint64_t session = 0;
};

// The peer's in-session transfer table, as the host session keeps it.
std::vector<PushRow> push_table(const vl_session::files::HostSender& sender) {
  std::vector<PushRow> rows;
  for (const auto& r : sender.transfers())
    rows.push_back(PushRow{static_cast<PushState>(r.state.kind), r.size, r.done});
  return rows;
}

}  // namespace

float controlled_banner(Pages& p, PageServices& s) {
  std::vector<ControlledBy> controllers;
  {
    auto st = s.bridge->state().lock();
    controllers = st->controllers;
  }
  if (controllers.empty()) {
    p.banner_plan.reset();  // its peer has gone
    return 0.f;
  }

  const ImGuiViewport* vp = ImGui::GetMainViewport();
  BannerAction action;
  bool running_rows = false;
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(ImVec2(vp->Size.x, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.f);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 0));
  // The banner's tint over the page colour, so that nothing shows through.
  const Rgba tint = scale(RED, 0.22f);
  auto over = [](uint8_t top, uint8_t a, uint8_t bg) { return uint8_t(top + bg * (255 - a) / 255); };
  const Rgba fill{over(tint.r, tint.a, BG.r), over(tint.g, tint.a, BG.g), over(tint.b, tint.a, BG.b), 255};
  ImGui::PushStyleColor(ImGuiCol_WindowBg, u32(fill));
  ImGui::Begin("##controlled-banner", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_AlwaysAutoResize);
  // In front of the windows drawn before it; the overlays drawn later go above.
  ui::keep_in_front();
  ImGui::PopStyleColor();
  const auto now = Clock::now();
  for (size_t i = 0; i < controllers.size(); ++i) {
    const auto& c = controllers[i];
    ImGui::PushID(static_cast<int>(c.session_id));
    const auto rows = push_table(c.sender);
    for (const auto& r : rows) running_rows |= running(r.state);
    const bool open = p.banner_open.count(c.session_id) && !rows.empty();

    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float w = vp->Size.x - 32;
    ImGui::Dummy(ImVec2(w, 40));
    // The controls at the right end take their room first; the texts end 12 before them.
    const bool can_send = c.sender.can_send();
    const std::string link = banner_link(rows, open);
    const float dw = text_size("Disconnect", Family::Bold, 13.f).x + 28;
    const float sw = can_send ? text_size("Send files", Family::Bold, 13.f).x + 28
                              : text_size("Can't send files", Family::Proportional, 12.5f).x;
    const float lw = link.empty() ? 0.f : text_size(link, Family::Bold, 13.f).x + 16 + 8;
    ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + 15));
    dot(RED);
    ImGui::SameLine(0, 8);
    const float texts_x = ImGui::GetCursorScreenPos().x;
    const BannerLine line =
        banner_line(shown(c.name), elapsed_text(now - c.since) + " · may " + c.grants.summary(),
                    top.x + w - dw - 8 - sw - lw - 12 - texts_x, 10, measure(Family::Bold, 13.5f),
                    measure(Family::Proportional, 12.5f));
    ImGui::SetCursorScreenPos(ImVec2(texts_x, top.y + 11));
    text(line.who, Family::Bold, 13.5f, TEXT);
    if (!line.detail.empty()) {
      ImGui::SameLine(0, 10);
      ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top.y + 12));
      text(line.detail, Family::Proportional, 12.5f, MUTED);
    }

    // Right end, from the edge inwards.
    float x = top.x + w - dw;
    ImGui::SetCursorScreenPos(ImVec2(x, top.y + 5));
    ImGui::PushStyleColor(ImGuiCol_Button, vec4(scale(RED, 0.8f)));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, vec4(RED));
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
    ImGui::PushFont(font(Family::Bold, 13.f));
    if (ImGui::Button("Disconnect", ImVec2(dw, 30))) c.stop->store(true);
    ImGui::PopFont();
    ImGui::PopStyleColor(3);
    if (can_send) {
      x -= sw + 8;
      ImGui::SetCursorScreenPos(ImVec2(x, top.y + 5));
      ImGui::PushFont(font(Family::Bold, 13.f));
      if (ImGui::Button("Send files", ImVec2(sw, 30))) ImGui::OpenPopup("##send-menu");
      ImGui::PopFont();
      if (ImGui::IsItemHovered())
        tooltip("Send files to " + shown(c.name) +
                ". They can't open your folders, so this is how they get files from you.");
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 8));
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 4));
      if (ImGui::BeginPopup("##send-menu")) {
        // Its first entry lies over the banner, which was raised above: the
        // menu goes above it again.
        ui::keep_in_front();
        window_shadow();
        if (ImGui::Selectable("Files…")) action = {BannerAction::Send, i, false, 0};
        if (ImGui::Selectable("A folder…")) action = {BannerAction::Send, i, true, 0};
        ImGui::EndPopup();
      }
      ImGui::PopStyleVar(2);
    } else {
      x -= sw + 8;
      ImGui::SetCursorScreenPos(ImVec2(x, top.y + 12));
      text("Can't send files", Family::Proportional, 12.5f, HINT);
      if (ImGui::IsItemHovered()) tooltip("Their Vorlan is too old to receive files. Ask them to update it.");
    }
    if (!link.empty()) {
      x -= lw;
      ImGui::SetCursorScreenPos(ImVec2(x, top.y + 8));
      if (link_button(link.c_str()).clicked) action = {BannerAction::Toggle, 0, false, c.session_id};
    }
    ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + 40));
    if (p.banner_note && p.banner_note->first == c.session_id) {
      text(p.banner_note->second, Family::Proportional, 12.5f, AMBER);
      gap(6.f);
    }
    ImGui::PopID();
  }
  const float height = ImGui::GetWindowHeight();
  ImGui::End();
  ImGui::PopStyleVar(4);

  if (action.kind == BannerAction::Toggle) {
    if (!p.banner_open.erase(action.session)) p.banner_open.insert(action.session);
  } else if (action.kind == BannerAction::Send) {
    std::optional<std::vector<fs::path>> picked;
    if (action.folder) {
      if (s.shell.pick_folder)
        if (auto d = s.shell.pick_folder()) picked = std::vector<fs::path>{*d};
    } else if (s.shell.pick_files) {
      picked = s.shell.pick_files();
    }
    // The panel's walk, on a thread of its own: a large folder never holds the window.
    if (picked)
      p.banner_plan.emplace(controllers[action.index].session_id,
                            std::make_shared<files_panel::SendPlanner>(std::move(*picked)));
  }
  if (p.banner_plan) {
    if (auto plan = p.banner_plan->second->poll()) {
      const uint64_t id = p.banner_plan->first;
      p.banner_plan.reset();
      for (const auto& c : controllers) {
        if (c.session_id != id) continue;
        for (auto& f : plan->files) (void)c.sender.send(fs::path(std::move(f.path)), std::move(f.name));
        if (plan->note) {
          p.banner_note = std::make_pair(c.session_id, *plan->note);
        } else {
          p.banner_note.reset();
        }
        p.banner_open.insert(c.session_id);
      }
    }
  }
  std::erase_if(p.banner_open, [&](uint64_t id) {
    return std::none_of(controllers.begin(), controllers.end(), [&](const ControlledBy& c) { return c.session_id == id; });
  });
  if (s.shell.repaint_after) s.shell.repaint_after(p.banner_plan ? 0.05 : running_rows ? 0.15 : 0.5);
  return height;
}

}  // namespace vlx_desk::app
