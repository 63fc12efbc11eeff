// The files panel of a session window: sending files and folders to the
// partner and the session's transfers in both directions, drawn over the
// rules of files_panel_rules.h.
#include <imgui.h>

#include <algorithm>
#include <cfloat>

#include "vlx_desk/app/pages_draw.h"
#include "vlx_desk/remote/remote_session.h"
#include "vlx_desk/text.h"
#include "vlx_desk/theme.h"

namespace vlx_desk::files_panel {

using namespace theme;

namespace {

constexpr Rgba PANEL_FILL = hex(0x070D1B);
constexpr Rgba ROW_FILL = hex(0x111B2E);
constexpr Rgba TRACK = hex(0x1F2B42);

void wrapped(std::string_view s, Family f, float size, Rgba colour) {
  ImGui::PushTextWrapPos(0.f);
  text(s, f, size, colour);
  ImGui::PopTextWrapPos();
}

// A small plain button at the right end of the line; its left edge.
bool small_button_at(const char* label, float& right, float y) {
  ImGui::PushFont(font(Family::Proportional, 12.f));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 2));
  const float w = ImGui::CalcTextSize(label).x + 16;
  right -= w;
  ImGui::SetCursorScreenPos(ImVec2(right, y));
  const bool clicked = ImGui::Button(label);
  right -= 6;
  ImGui::PopStyleVar();
  ImGui::PopFont();
  return clicked;
}

}  // namespace

void transfer_row(const FileTransfer& row, std::optional<uint64_t>& cancel, Shell* shell) {
  const RowView v = row_view(row);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float inner = std::max(width - 20, 1.f);
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  const float x0 = top.x + 10;
  float y = top.y + 8;

  // Top line: arrow, name, and the row's buttons at the right end.
  ImGui::SetCursorScreenPos(ImVec2(x0, y));
  text(v.arrow, Family::Bold, 14.f, app::tone_colour(v.arrow_tone));
  const float line_h = ImGui::GetItemRectSize().y;
  const float name_x = ImGui::GetItemRectMax().x + 8;
  float right = x0 + inner;
  if (v.cancel && small_button_at("Cancel", right, y)) cancel = row.id;
  if (v.show && small_button_at("Show", right, y) && shell) shell->show_item(*v.show);
  ImGui::SetCursorScreenPos(ImVec2(name_x, y + 1));
  text(app::one_line(v.name, Family::Proportional, 13.f, std::max(right - name_x, 10.f)), Family::Proportional, 13.f,
       TEXT);
  y += std::max(line_h, 18.f) + 6;

  if (v.progress) {
    const ImVec2 a(x0, y), b(x0 + inner, y + 6);
    dl->AddRectFilled(a, b, u32(TRACK), 3.f);
    if (auto w = progress_bar_width(*v.progress, inner)) dl->AddRectFilled(a, ImVec2(x0 + *w, b.y), u32(ACCENT), 3.f);
    y += 6 + 6;
  }
  ImGui::SetCursorScreenPos(ImVec2(x0, y));
  text(app::one_line(v.status, Family::Proportional, 12.f, inner), Family::Proportional, 12.f,
       app::tone_colour(v.status_tone));
  const float bottom = ImGui::GetItemRectMax().y + 8;

  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(top, ImVec2(top.x + width, bottom), u32(ROW_FILL), 8.f);
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(top);
  ImGui::Dummy(ImVec2(width, bottom - top.y));
}

}  // namespace vlx_desk::files_panel

namespace vlx_desk::remote {

using namespace theme;
using files_panel::FileTransfer;

float RemoteSession::files_panel(SessionWindow& win, Frame& f) {
  if (!(files_.open && f.live && remote::files_allowed(f.host_sends, f.grants))) return 0;
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  files_width_ = std::clamp(files_width_, FILES_MIN_WIDTH, FILES_MAX_WIDTH);
  const float x0 = size.x - files_width_;
  ImGui::SetNextWindowPos(ImVec2(x0, TOOLBAR_HEIGHT));
  ImGui::SetNextWindowSize(ImVec2(files_width_, std::max(size.y - TOOLBAR_HEIGHT, 1.f)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 14));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.f);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, u32(files_panel::PANEL_FILL));
  ImGui::Begin("##remote-files", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleColor();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();

  // The left edge resizes the panel.
  ImGui::SetCursorScreenPos(ImVec2(x0, TOOLBAR_HEIGHT));
  ImGui::InvisibleButton("##remote-files-edge", ImVec2(5, std::max(size.y - TOOLBAR_HEIGHT, 1.f)));
  if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  if (ImGui::IsItemActive()) files_width_ = std::clamp(files_width_ - ImGui::GetIO().MouseDelta.x, FILES_MIN_WIDTH,
                                                       FILES_MAX_WIDTH);
  dl->AddLine(ImVec2(x0 + 0.5f, TOOLBAR_HEIGHT), ImVec2(x0 + 0.5f, size.y), u32(BORDER));
  ImGui::SetCursorScreenPos(start);
  Shell& shell = win.shell();

  // Header.
  text("Files", Family::Bold, 16.f, TEXT);
  ImGui::SameLine(0, 8);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 3);
  text("with " + partner_, Family::Proportional, 12.5f, MUTED);
  ImGui::SameLine();
  {
    const float w = ImGui::CalcTextSize("Close").x + ImGui::GetStyle().FramePadding.x * 2;
    ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - w);
    ImGui::SetCursorPosY(start.y - ImGui::GetWindowPos().y - 2);
    if (ImGui::Button("Close")) files_.open = false;
  }
  gap(4);

  text("Send to them", Family::Bold, 13.5f, TEXT);
  const float half = (ImGui::GetContentRegionAvail().x - 8) / 2;
  if (secondary_button("Send files…", half).clicked) {
    if (auto picked = shell.pick_files(); picked && !picked->empty()) upload_paths(std::move(*picked));
  }
  ImGui::SameLine(0, 8);
  if (secondary_button("Send a folder…", half).clicked) {
    if (auto dir = shell.pick_folder()) upload_paths({*dir});
  }
  files_panel::wrapped(files_panel::SEND_CAPTION, Family::Proportional, 12.f, HINT);
  if (files_.note) files_panel::wrapped(*files_.note, Family::Proportional, 12.5f, AMBER);
  gap(8);

  text("Get from them", Family::Bold, 13.5f, TEXT);
  files_panel::wrapped(files_panel::privacy_text(f.host_sends), Family::Proportional, 12.5f, MUTED);
  text(app::one_line(files_.folder.string(), Family::Proportional, 12.f, ImGui::GetContentRegionAvail().x),
       Family::Proportional, 12.f, HINT);
  if (link_button("Open this folder").clicked) {
    std::error_code ec;
    std::filesystem::create_directories(files_.folder, ec);
    shell.open_folder(files_.folder);
  }

  if (!rows_.empty()) {
    gap(8);
    const auto heading = files_panel::transfers_heading(rows_);
    const float y = ImGui::GetCursorPosY();
    text("Transfers", Family::Bold, 14.f, TEXT);
    if (heading.in_progress) {
      ImGui::SameLine(0, 8);
      ImGui::SetCursorPosY(y + 2);
      text(*heading.in_progress, Family::Proportional, 12.5f, MUTED);
    }
    if (heading.clear_finished) {
      ImGui::SameLine();
      const float w = text_size("Clear finished", Family::Bold, 13.f).x + 16;
      ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - w);
      ImGui::SetCursorPosY(y - 4);
      if (link_button("Clear finished").clicked) view_->with([](vl_session::files::Rows& rows) { rows.erase_finished(); });
    }
    ImGui::BeginChild("##remote-files-transfers", ImVec2(0, std::max(ImGui::GetContentRegionAvail().y, 64.f)), false);
    std::optional<uint64_t> cancel;
    for (size_t i = rows_.size(); i-- > 0;) {
      ImGui::PushID(static_cast<int>(i));
      files_panel::transfer_row(rows_[i], cancel, &shell);
      ImGui::PopID();
      gap(4 - ImGui::GetStyle().ItemSpacing.y);
    }
    ImGui::EndChild();
    if (cancel) control_.cancel(*cancel);
  }
  ImGui::End();
  ImGui::PopStyleVar(4);
  return files_width_;
}

}  // namespace vlx_desk::remote
