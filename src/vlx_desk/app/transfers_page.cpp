// The Transfers page, the queue card, transfer rows and the drop zone.
#include <imgui.h>

#include <cfloat>
#include <cmath>
#include <system_error>

#include "vlx_desk/app/overlay_rules.h"
#include "vlx_desk/app/pages_draw.h"
#include "vlx_desk/app/texts.h"
#include "vlx_desk/app/view.h"

namespace vlx_desk::app {

using namespace theme;

namespace {

constexpr size_t MAX_ROWS = 50;
constexpr size_t QUEUE_ROWS = 5;

void arrow_tile(ImVec2 min, Arrow arrow) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 max(min.x + 34, min.y + 34);
  dl->AddRectFilled(min, max, u32(WIDGET), 8.f);
  if (arrow == Arrow::None) return;
  const bool received = arrow == Arrow::Down;
  const float cx = min.x + 17, cy = min.y + 17;
  const float d = received ? 6.f : -6.f, e = received ? 2.f : -2.f;
  const ImU32 c = u32(ACCENT);
  dl->AddLine(ImVec2(cx, cy - d), ImVec2(cx, cy + d), c, 1.8f);
  dl->AddLine(ImVec2(cx - 4, cy + e), ImVec2(cx, cy + d), c, 1.8f);
  dl->AddLine(ImVec2(cx + 4, cy + e), ImVec2(cx, cy + d), c, 1.8f);
}

void path_icon(ImVec2 min, bool folder) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float cx = min.x + 8, cy = min.y + 8;
  const ImU32 c = u32(ACCENT);
  if (folder) {
    dl->AddRect(ImVec2(cx - 7, cy - 3.5f), ImVec2(cx + 7, cy + 5.5f), c, 1.5f, 0, 1.4f);
    const ImVec2 tab[4] = {ImVec2(cx - 7, cy - 3.5f), ImVec2(cx - 7, cy - 5.5f), ImVec2(cx - 2, cy - 5.5f),
                           ImVec2(cx, cy - 3.5f)};
    dl->AddPolyline(tab, 4, c, 0, 1.4f);
  } else {
    dl->AddRect(ImVec2(cx - 5, cy - 6.5f), ImVec2(cx + 5, cy + 6.5f), c, 1.5f, 0, 1.4f);
    dl->AddLine(ImVec2(cx - 2.5f, cy - 1), ImVec2(cx + 2.5f, cy - 1), c, 1.4f);
    dl->AddLine(ImVec2(cx - 2.5f, cy + 2.5f), ImVec2(cx + 2.5f, cy + 2.5f), c, 1.4f);
  }
}

void dashed_rect(ImDrawList* dl, ImVec2 a, ImVec2 b, ImU32 c) {
  auto dash = [&](ImVec2 from, ImVec2 to) {
    const float len = std::hypot(to.x - from.x, to.y - from.y);
    const ImVec2 dir((to.x - from.x) / len, (to.y - from.y) / len);
    for (float t = 0; t < len; t += 10.f) {
      const float e = std::min(t + 6.f, len);
      dl->AddLine(ImVec2(from.x + dir.x * t, from.y + dir.y * t), ImVec2(from.x + dir.x * e, from.y + dir.y * e), c,
                  1.2f);
    }
  };
  dash(a, ImVec2(b.x, a.y));
  dash(ImVec2(b.x, a.y), b);
  dash(b, ImVec2(a.x, b.y));
  dash(ImVec2(a.x, b.y), a);
}

}  // namespace

Measure measure(Family f, float size) {
  return [f, size](std::string_view t) { return text_size(t, f, size).x; };
}

std::string one_line(std::string_view s, Family f, float size, float width) { return fit(s, width, measure(f, size)); }

std::string one_line(const NamedLine& line, Family f, float size, float width) {
  return fit(line, width, measure(f, size));
}

Rgba state_colour(TransferState::Kind k) {
  Transfer row;
  row.state.kind = k;
  return row_look(row).colour;
}

Rgba tone_colour(Tone t) {
  switch (t) {
    case Tone::Accent: return ACCENT;
    case Tone::Amber: return AMBER;
    case Tone::Green: return GREEN;
    case Tone::Red: return RED;
    case Tone::Muted: return MUTED;
    case Tone::Hint: return HINT;
  }
  return TEXT;
}

const Pages::PathFacts& Pages::facts(const fs::path& p, Clock::time_point now) {
  if (path_facts.size() > 256) path_facts.clear();  // paths removed from the queue
  auto it = path_facts.find(p);
  if (it != path_facts.end() && now - it->second.read_at < std::chrono::seconds(1)) return it->second;
  PathFacts f;
  std::error_code ec;
  f.is_dir = fs::is_directory(p, ec);
  if (!f.is_dir) {
    const auto n = fs::file_size(p, ec);
    if (!ec) f.size = n;
  }
  f.read_at = now;
  return path_facts[p] = f;
}

void transfer_row(const Transfer& row, bool show_digest, PageServices& s) {
  const RowLook lk = row_look(row);
  gap(4.f);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  arrow_tile(top, row_arrow(row));
  // The right side first, so that the name knows how much room is left.
  const ImVec2 pill_size = text_size(lk.pill, Family::Bold, 11.f);
  float right = top.x + w - (pill_size.x + 18.f);
  ImGui::SetCursorScreenPos(ImVec2(right, top.y + (34 - pill_size.y - 8) / 2));
  pill(lk.pill.c_str(), lk.colour);
  const bool show_link = row.state.kind == TransferState::Verified && row.path;
  if (show_link) {
    const float lw = text_size("Show", Family::Bold, 13.f).x + 16.f;
    right -= lw + 8.f;
    ImGui::SetCursorScreenPos(ImVec2(right, top.y + 4));
    ImGui::PushID(row.path->c_str());
    if (link_button("Show").clicked && s.shell.reveal) s.shell.reveal(*row.path);
    ImGui::PopID();
  }
  ImGui::SetCursorScreenPos(ImVec2(top.x + 34 + 8, top.y));
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 2));
  text(one_line(shown(row.name, 200), Family::Bold, 14.f, right - (top.x + 42) - 8), Family::Bold, 14.f, TEXT);
  text(row_details(row_facts(row, Clock::now()), show_digest), Family::Proportional, 12.5f, MUTED);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  const float bottom = std::max(ImGui::GetItemRectMax().y, top.y + 34);
  ImGui::SetCursorScreenPos(ImVec2(top.x, bottom));
  ImGui::Dummy(ImVec2(w, 0));
  // A row without a bar (one of unknown size) still says what its state says.
  if (lk.bar || !lk.lines.empty()) {
    gap(2.f);
    if (lk.bar) progress(row_fraction(row.done, row.total), lk.colour);
    ImGui::PushTextWrapPos(0);
    for (const auto& line : lk.lines) text(line.text, Family::Proportional, 12.5f, line.colour);
    ImGui::PopTextWrapPos();
  }
  gap(4.f);
}

void queue_card(Pages& p) {
  const QueueCardView v = queue_card_view(p.queue_run.get());
  if (v.drop) p.queue_run.reset();
  if (!v.visible) return;
  card_in("queue-card", "", std::nullopt, [&] {
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float w = ImGui::GetContentRegionAvail().x;
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 2));
    text(v.title, Family::Bold, 16.f, TEXT);
    text(std::to_string(v.shown) + " of " + std::to_string(v.total) + " files done", Family::Proportional, 13.f,
         MUTED);
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    const float bottom = ImGui::GetItemRectMax().y;
    if (v.buttons) {
      ImGui::SetCursorScreenPos(ImVec2(top.x + w - 84 - 8 - 84, top.y));
      if (secondary_button(v.paused ? "Resume" : "Pause", 84.f).clicked)
        p.queue_run->control.set_paused(!p.queue_run->control.is_paused());
      ImGui::SameLine(0, 8.f);
      if (secondary_button("Cancel", 84.f).clicked) p.queue_run->control.cancel();
    }
    ImGui::SetCursorScreenPos(ImVec2(top.x, std::max(bottom, ImGui::GetItemRectMax().y)));
    gap(8.f);
    progress(v.fraction, tone_colour(v.tone));
    if (!v.note.empty()) text(v.note, Family::Proportional, 12.5f, tone_colour(v.note_tone));
  });
  gap(8.f);
}

void transfer_history(PageServices& s, const std::vector<Transfer>& rows) {
  {
    if (rows.empty()) {
      const float w = ImGui::GetContentRegionAvail().x;
      gap(24.f);
      const ImVec2 top = ImGui::GetCursorScreenPos();
      const ImVec2 c(top.x + w / 2, top.y + 20);
      ImDrawList* dl = ImGui::GetWindowDrawList();
      dl->AddCircleFilled(c, 20.f, u32(WIDGET));
      // The navigation's transfer arrows, drawn in place.
      const ImU32 m = u32(MUTED);
      const float x = c.x, y = c.y;
      dl->AddLine(ImVec2(x - 3.5f, y + 7), ImVec2(x - 3.5f, y - 6.5f), m, 1.6f);
      dl->AddLine(ImVec2(x - 7, y - 3), ImVec2(x - 3.5f, y - 6.5f), m, 1.6f);
      dl->AddLine(ImVec2(x, y - 3), ImVec2(x - 3.5f, y - 6.5f), m, 1.6f);
      dl->AddLine(ImVec2(x + 3.5f, y - 7), ImVec2(x + 3.5f, y + 6.5f), m, 1.6f);
      dl->AddLine(ImVec2(x, y + 3), ImVec2(x + 3.5f, y + 6.5f), m, 1.6f);
      dl->AddLine(ImVec2(x + 7, y + 3), ImVec2(x + 3.5f, y + 6.5f), m, 1.6f);
      ImGui::Dummy(ImVec2(w, 40));
      gap(6.f);
      auto centred = [&](const char* t, Family f, float size, Rgba col) {
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (w - text_size(t, f, size).x) / 2);
        text(t, f, size, col);
      };
      centred("No transfers yet", Family::Bold, 15.f, TEXT);
      centred("Files you send or receive will show up here.", Family::Proportional, 13.f, MUTED);
      gap(24.f);
      return;
    }
    for (size_t i = 0; i < rows.size() && i < MAX_ROWS; ++i) {
      if (i > 0) divider();
      ImGui::PushID(static_cast<int>(i));
      transfer_row(rows[i], true, s);
      ImGui::PopID();
    }
  }
}

void pickers(Pages& p, PageServices& s) {
  if (link_button("Choose files").clicked && s.shell.pick_files) {
    if (auto files = s.shell.pick_files()) add_paths(p.queue, std::move(*files));
  }
  ImGui::SameLine();
  if (link_button("Choose folder").clicked && s.shell.pick_folder) {
    if (auto dir = s.shell.pick_folder()) add_paths(p.queue, {std::move(*dir)});
  }
}

void drop_zone(Pages& p, PageServices& s) {
  const bool hovering = s.shell.files_dragged_over && s.shell.files_dragged_over();
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(min.x + 14, min.y + 14));
  ImGui::BeginGroup();
  ImGui::PushItemWidth(w - 28);
  const float inner = w - 28;
  std::optional<fs::path> remove;
  if (p.queue.empty()) {
    gap(6.f);
    const char* hint = hovering ? "Release to add" : "Drop files or folders here";
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (inner - text_size(hint, Family::Proportional, 14.f).x) / 2);
    text(hint, Family::Proportional, 14.f, hovering ? ACCENT : TEXT);
    gap(2.f);
    const float row = std::min(inner, 260.f);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (inner - row) / 2);
    // Centred on the links, whose boxes are 10 higher than their text.
    const float y = ImGui::GetCursorPosY();
    const float link_h = text_size("Choose files", Family::Bold, 13.f).y + 10.f;
    ImGui::SetCursorPosY(y + (link_h - text_size("or", Family::Proportional, 13.f).y) / 2);
    text("or", Family::Proportional, 13.f, HINT);
    ImGui::SameLine();
    ImGui::SetCursorPosY(y);
    pickers(p, s);
    gap(4.f);
  } else {
    const auto now = Clock::now();
    for (size_t i = 0; i < p.queue.size() && i < QUEUE_ROWS; ++i) {
      const fs::path& path = p.queue[i];
      const auto& f = p.facts(path, now);
      ImGui::PushID(static_cast<int>(i));
      const ImVec2 row = ImGui::GetCursorScreenPos();
      ImGui::Dummy(ImVec2(16, 16));
      path_icon(row, f.is_dir);
      ImGui::SameLine();
      std::string name = path.filename().empty() ? path.string() : path.filename().string();
      text(name, Family::Proportional, 13.5f, TEXT);
      ImGui::SameLine();
      if (f.is_dir) {
        text("folder", Family::Proportional, 12.f, HINT);
      } else if (f.size) {
        text(size_text(*f.size), Family::Proportional, 12.f, HINT);
      }
      ImGui::SameLine();
      ImGui::SetCursorScreenPos(ImVec2(row.x + inner - 20, row.y - 2));
      ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
      ImGui::PushStyleColor(ImGuiCol_Text, u32(MUTED));
      ImGui::PushFont(font(Family::Proportional, 15.f));
      if (ImGui::SmallButton("×")) remove = path;
      ImGui::PopFont();
      ImGui::PopStyleColor(2);
      if (ImGui::IsItemHovered()) tooltip("Remove");
      ImGui::PopID();
    }
    if (p.queue.size() > QUEUE_ROWS)
      text("+ " + std::to_string(p.queue.size() - QUEUE_ROWS) + " more", Family::Proportional, 12.5f, MUTED);
    if (remove) std::erase(p.queue, *remove);
    gap(2.f);
    const float y = ImGui::GetCursorPosY();
    pickers(p, s);
    const float lw = text_size("Clear all", Family::Bold, 13.f).x + 16.f;
    ImGui::SameLine();
    ImGui::SetCursorPosY(y);
    ImGui::SetCursorScreenPos(ImVec2(min.x + 14 + inner - lw, ImGui::GetCursorScreenPos().y));
    if (link_button("Clear all").clicked) p.queue.clear();
  }
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + 14;
  dl->ChannelsSetCurrent(0);
  const ImVec2 max(min.x + w, bottom);
  dl->AddRectFilled(min, max, hovering ? IM_COL32(0, 178, 255, 15) : u32(FIELD), 8.f);
  dashed_rect(dl, min, max, u32(hovering ? ACCENT : BORDER));
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(min.x, bottom));
  ImGui::Dummy(ImVec2(w, 0));
}

}  // namespace vlx_desk::app
