// The banner shown while peers control this computer: one block per peer with
// the time, the permissions, Disconnect and the menu that sends files to them.
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "vlx_desk/app/overlay_rules.h"
#include "vlx_desk/app/pages_draw.h"
#include "vlx_desk/app/texts.h"
#include "vlx_desk/remote/files_panel.h"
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

// The peer's in-session transfer table, as the banner's rules read it.
std::vector<PushRow> push_rows(const std::vector<vl_session::files::FileTransfer>& table) {
  std::vector<PushRow> rows;
  for (const auto& r : table) rows.push_back(PushRow{static_cast<PushState>(r.state.kind), r.size, r.done});
  return rows;
}

// A row's layout, in points.
constexpr float SIDE = 16.f;  // the banner's margin at either end
constexpr float ROW_HEIGHT = 40.f;
constexpr float BUTTON_TOP = 5.f, BUTTON_HEIGHT = 30.f;
constexpr float BUTTON_PAD = 28.f;  // a button's width beyond its label
constexpr float LINK_PAD = 16.f;    // a link's width beyond its label
constexpr float GAP = 8.f;          // between the dot and the texts, and between the controls
constexpr float TEXT_END = 12.f;    // between the texts and the controls
constexpr float DETAIL_GAP = 10.f;  // between the name and the detail
// From the row's top to the dot and to each text, which centres them on the buttons.
constexpr float DOT_TOP = 15.f, NAME_TOP = 11.f, DETAIL_TOP = 12.f, NOTE_TOP = 12.f, LINK_TOP = 8.f;
constexpr float MENU_GAP = 2.f;    // between "Send files" and its menu
constexpr float LIST_ROW_GAP = 4.f, LIST_END = 8.f;  // after each listed file, and after the list

// The widths of the controls at a row's right end; 0 for a missing one.
struct ControlWidths {
  float disconnect, send, link;
  // The sending control with the gap after it, or nothing.
  float send_room() const { return send > 0 ? send + GAP : 0.f; }
};

ControlWidths control_widths(SendOffer offer, const std::string& link) {
  float send = 0;
  switch (offer) {
    case SendOffer::Menu: send = text_size("Send files", Family::Bold, 13.f).x + BUTTON_PAD; break;
    case SendOffer::CantSend: send = text_size("Can't send files", Family::Proportional, 12.5f).x; break;
    case SendOffer::None: break;
  }
  return {text_size("Disconnect", Family::Bold, 13.f).x + BUTTON_PAD, send,
          link.empty() ? 0.f : text_size(link, Family::Bold, 13.f).x + LINK_PAD + GAP};
}

// The dot, the peer's name and what it may do, ending before `right`.
void row_texts(const ControlledBy& c, ImVec2 top, float right, Clock::time_point now) {
  ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + DOT_TOP));
  dot(RED);
  ImGui::SameLine(0, GAP);
  const float texts_x = ImGui::GetCursorScreenPos().x;
  const BannerLine line = banner_line(shown(c.name), elapsed_text(now - c.since) + " · may " + c.grants.summary(),
                                      right - TEXT_END - texts_x, DETAIL_GAP, measure(Family::Bold, 13.5f),
                                      measure(Family::Proportional, 12.5f));
  ImGui::SetCursorScreenPos(ImVec2(texts_x, top.y + NAME_TOP));
  text(line.who, Family::Bold, 13.5f, TEXT);
  if (!line.detail.empty()) {
    ImGui::SameLine(0, DETAIL_GAP);
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top.y + DETAIL_TOP));
    text(line.detail, Family::Proportional, 12.5f, MUTED);
  }
}

// "Send files" and its menu, or the note that the peer cannot receive files,
// with its left edge at `x`, as `offer` says.
void send_control(const ControlledBy& c, SendOffer offer, size_t index, float x, float width, float top,
                  BannerAction& action) {
  if (offer == SendOffer::None) return;
  if (offer == SendOffer::CantSend) {
    ImGui::SetCursorScreenPos(ImVec2(x, top + NOTE_TOP));
    text("Can't send files", Family::Proportional, 12.5f, HINT);
    if (ImGui::IsItemHovered()) tooltip("Their Vorlan is too old to receive files. Ask them to update it.");
    return;
  }
  ImGui::SetCursorScreenPos(ImVec2(x, top + BUTTON_TOP));
  ImGui::PushFont(font(Family::Bold, 13.f));
  if (ImGui::Button("Send files", ImVec2(width, BUTTON_HEIGHT))) ImGui::OpenPopup("##send-menu");
  ImGui::PopFont();
  if (ImGui::IsItemHovered())
    tooltip("Send files to " + shown(c.name) + ". They can't open your folders, so this is how they get files from you.");
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 8));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 4));
  // The menu hangs under its button, as wide as it at least, rather than
  // where the pointer was: there it covered the button that opened it.
  ImGui::SetNextWindowPos(ImVec2(x, top + BUTTON_TOP + BUTTON_HEIGHT + MENU_GAP));
  ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(FLT_MAX, FLT_MAX));
  if (ImGui::BeginPopup("##send-menu")) {
    // It lies over the banner's open list, which was raised above: the menu
    // goes above it again.
    ui::keep_in_front();
    window_shadow();
    if (ImGui::Selectable("Files…")) action = {BannerAction::Send, index, false, 0};
    if (ImGui::Selectable("A folder…")) action = {BannerAction::Send, index, true, 0};
    ImGui::EndPopup();
  }
  ImGui::PopStyleVar(2);
}

// The open list: the table's first rows, each with its Cancel while it runs,
// then how many rows are left out and "Clear finished". Both act on the
// peer's table within the frame.
void push_list(const ControlledBy& c, const std::vector<vl_session::files::FileTransfer>& table,
               const std::vector<PushRow>& rows, float width) {
  const BannerList list = banner_list(rows);
  const float left = ImGui::GetCursorScreenPos().x;
  std::optional<uint64_t> cancel;
  {
    ui::NarrowRegion region(left + width);
    for (size_t i = 0; i < list.shown; ++i) {
      ImGui::PushID(static_cast<int>(i));
      files_panel::transfer_row(table[i], cancel, nullptr);
      ImGui::PopID();
      gap(LIST_ROW_GAP);
    }
  }
  if (!list.more.empty() || list.clear_finished) {
    const float y = ImGui::GetCursorScreenPos().y;
    const float line = text_size("Clear finished", Family::Bold, 13.f).y + 10.f;  // a link's height
    float x = left;
    if (!list.more.empty()) {
      const float h = text_size(list.more, Family::Proportional, 12.f).y;
      ImGui::SetCursorScreenPos(ImVec2(x, y + (line - h) / 2));
      text(list.more, Family::Proportional, 12.f, HINT);
      x = ImGui::GetItemRectMax().x + GAP;
    }
    if (list.clear_finished) {
      ImGui::SetCursorScreenPos(ImVec2(x, y));
      if (link_button("Clear finished").clicked) c.sender.clear_finished();
    }
    ImGui::SetCursorScreenPos(ImVec2(left, y + line));
  }
  gap(LIST_END);
  ImGui::Dummy(ImVec2(width, 0));
  if (cancel) c.sender.cancel(*cancel);
}

// One peer's row: the texts, then the controls from the right end inwards
// (Disconnect, sending, the link to the pushes' table), then the note of its
// last send, and the open list. True when one of its pushes is under way.
bool banner_row(Pages& p, const ControlledBy& c, size_t index, float width, Clock::time_point now,
                BannerAction& action) {
  ImGui::PushID(static_cast<int>(c.session_id));
  const auto table = c.sender.transfers();
  const auto rows = push_rows(table);
  bool running_rows = false;
  for (const auto& r : rows) running_rows |= running(r.state);
  const bool open = p.banner_open.count(c.session_id) && !rows.empty();

  const ImVec2 top = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, ROW_HEIGHT));
  // The controls at the right end take their room first; the texts end before them.
  const std::string link = banner_link(rows, open);
  // Read once, so that the room kept and the control drawn agree.
  const SendOffer offer = send_offer(c.sender.can_send(), c.stop && c.stop->load());
  const ControlWidths cw = control_widths(offer, link);
  const float right = top.x + width;
  row_texts(c, top, right - cw.disconnect - cw.send_room() - cw.link, now);

  float x = right - cw.disconnect;
  ImGui::SetCursorScreenPos(ImVec2(x, top.y + BUTTON_TOP));
  ImGui::PushStyleColor(ImGuiCol_Button, vec4(scale(RED, 0.8f)));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, vec4(RED));
  // Held down it stays red, as the toolbar's Disconnect does: the style's
  // pressed colour is the blue of a selection.
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, vec4(RED));
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
  ImGui::PushFont(font(Family::Bold, 13.f));
  if (ImGui::Button("Disconnect", ImVec2(cw.disconnect, BUTTON_HEIGHT))) c.stop->store(true);
  ImGui::PopFont();
  ImGui::PopStyleColor(4);
  x -= cw.send_room();
  send_control(c, offer, index, x, cw.send, top.y, action);
  if (!link.empty()) {
    x -= cw.link;
    ImGui::SetCursorScreenPos(ImVec2(x, top.y + LINK_TOP));
    if (link_button(link.c_str()).clicked) action = {BannerAction::Toggle, 0, false, c.session_id};
  }
  ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + ROW_HEIGHT));
  if (p.banner_note && p.banner_note->first == c.session_id) {
    text(p.banner_note->second, Family::Proportional, 12.5f, AMBER);
    gap(6.f);
  }
  if (open) push_list(c, table, rows, width);
  // The block's end is an item, so that the banner's height takes in the last gap.
  ImGui::Dummy(ImVec2(0, 0));
  ImGui::PopID();
  return running_rows;
}

// A row's link opens or closes its table; a pick from the send menu starts
// the panel's walk of what was picked, on a thread of its own, so that a
// large folder never holds the window.
void take_action(Pages& p, PageServices& s, const BannerAction& action, const std::vector<ControlledBy>& controllers) {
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
    if (picked)
      p.banner_plan.emplace(controllers[action.index].session_id,
                            std::make_shared<files_panel::SendPlanner>(std::move(*picked)));
  }
}

// A finished walk's files go to their peer, in order, on a later frame; its
// note (what could not be sent) shows under the peer's row.
void hand_over_plan(Pages& p, const std::vector<ControlledBy>& controllers) {
  if (!p.banner_plan) return;
  auto plan = p.banner_plan->second->poll();
  if (!plan) return;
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
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(ImVec2(vp->Size.x, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(SIDE, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.f);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(GAP, 0));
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
  BannerAction action;
  bool running_rows = false;
  for (size_t i = 0; i < controllers.size(); ++i)
    running_rows |= banner_row(p, controllers[i], i, vp->Size.x - 2 * SIDE, now, action);
  const float height = ImGui::GetWindowHeight();
  // The banner takes its height from the last frame's contents: when they
  // grew or shrank (a list opened or closed), the next frame follows at
  // once rather than on the clock.
  if (std::fabs(ImGui::GetCursorPosY() - height) > 1.f) needs_another_frame() = true;
  {
    // The panel's separator line, its last row of pixels: outside the margin
    // the window clips its contents to.
    const ImVec2 pos = ImGui::GetWindowPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PushClipRect(pos, ImVec2(pos.x + vp->Size.x, pos.y + height), false);
    dl->AddRectFilled(ImVec2(pos.x, pos.y + height - 1), ImVec2(pos.x + vp->Size.x, pos.y + height), u32(BORDER));
    dl->PopClipRect();
  }
  ImGui::End();
  ImGui::PopStyleVar(4);

  take_action(p, s, action, controllers);
  hand_over_plan(p, controllers);
  std::erase_if(p.banner_open, [&](uint64_t id) {
    return std::none_of(controllers.begin(), controllers.end(), [&](const ControlledBy& c) { return c.session_id == id; });
  });
  if (s.shell.repaint_after) s.shell.repaint_after(p.banner_plan ? 0.05 : running_rows ? 0.15 : 0.5);
  return height;
}

}  // namespace vlx_desk::app
