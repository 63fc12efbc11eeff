// The session window's toolbar, its status page, the drop overlay and the
// notice banner: drawing over the rules of toolbar_rules.h and session_rules.h.
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

#include "vlx_desk/app/pages_draw.h"
#include "vlx_desk/remote/remote_session.h"
#include "vlx_desk/text.h"
#include "vlx_desk/theme.h"
#include "vlx_desk/ui_internals.h"

namespace vlx_desk::remote {

using namespace theme;
using vl_proto::remote::DesktopCommand;

namespace {

constexpr Rgba BAR_FILL = hex(0x070D1B);
constexpr Rgba BUTTON_FILL = hex(0x111B2E);
constexpr ImGuiWindowFlags FIXED = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
constexpr float BUTTON_HEIGHT = 30;

// A button of the toolbar, `width` wide and 30 high with its text at 13.
bool bar_button(const char* label, float width, Rgba fill, Rgba hover, Family family, bool enabled = true) {
  ImGui::PushFont(font(family, 13.f));
  ImGui::PushStyleColor(ImGuiCol_Button, vec4(fill));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, vec4(hover));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, vec4(hover));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6.f);
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = ImGui::Button(label, ImVec2(width, BUTTON_HEIGHT));
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(3);
  ImGui::PopFont();
  return clicked && enabled;
}

float label_width(const std::string& label, Family family) { return text_size(label, family, 13.f).x + 24; }

// Lines of `s` wrapped to `width`, each centred on `centre_x`, from `y` down;
// gives the height used.
float centred_lines(std::string_view s, Family family, float size, Rgba colour, float centre_x, float y, float width) {
  ImFont* fo = font(family, size);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  auto measure = [fo](std::string_view t) {
    return fo->CalcTextSizeA(fo->FontSize, FLT_MAX, 0.f, t.data(), t.data() + t.size()).x;
  };
  float h = 0;
  // Lines of even length: a last word alone under a full line reads as cut off.
  for (const auto& line : wrap_balanced(s, std::max(width, 1.f), measure)) {
    const float w = measure(line);
    dl->AddText(fo, fo->FontSize, ImVec2(std::floor(centre_x - w / 2), y + h), u32(colour), line.c_str());
    h += fo->FontSize * 1.25f;
  }
  return h;
}

void spinner(ImVec2 centre, float radius, Rgba colour) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float t = static_cast<float>(ImGui::GetTime());
  const float a0 = t * 6.f;
  dl->PathClear();
  dl->PathArcTo(centre, radius - 2, a0, a0 + 3.f * std::numbers::pi_v<float> / 2, 24);
  dl->PathStroke(u32(colour), 0, 3.f);
}

}  // namespace

void RemoteSession::toolbar(SessionWindow& win, Frame& f, bool& keep_open) {
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(size.x, TOOLBAR_HEIGHT));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, u32(BAR_FILL));
  ImGui::Begin("##remote-toolbar", nullptr, FIXED | ImGuiWindowFlags_NoScrollbar);
  ImGui::PopStyleColor();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddLine(ImVec2(0, TOOLBAR_HEIGHT - 0.5f), ImVec2(size.x, TOOLBAR_HEIGHT - 0.5f), u32(BORDER));

  ToolbarFacts facts;
  facts.live = f.live;
  facts.partner = partner_;
  facts.fps = stats_.fps;
  facts.rate = stats_.rate;
  facts.code = f.code;
  facts.input_allowed = f.input_allowed;
  facts.grants_known = f.grants.has_value();
  facts.files_allowed = remote::files_allowed(f.host_sends, f.grants);
  facts.files_open = files_.open;
  facts.unfinished_rows = files_panel::unfinished_count(rows_);
  facts.full_screen = full_screen_;
  facts.fit = fit_;
  facts.monitors = f.monitors;
  facts.monitor = f.monitor;
  const Toolbar bar = remote::toolbar(facts);

  const float cy = TOOLBAR_HEIGHT / 2;
  // Left: status dot, partner, statistics.
  ImGui::SetCursorScreenPos(ImVec2(14, cy - 5));
  dot(app::tone_colour(bar.dot));
  float x = 14 + 10 + 10;
  const ImVec2 ps = text_size(bar.partner, Family::Bold, 14.5f);
  ImGui::SetCursorScreenPos(ImVec2(x, std::floor(cy - ps.y / 2)));
  text(bar.partner, Family::Bold, 14.5f, TEXT);
  x += ps.x + 10;
  if (bar.stats) {
    const ImVec2 ss = text_size(*bar.stats, Family::Proportional, 12.f);
    ImGui::SetCursorScreenPos(ImVec2(x, std::floor(cy - ss.y / 2)));
    text(*bar.stats, Family::Proportional, 12.f, HINT);
  }

  // Right: the command group, the first item at the right edge.
  float right = size.x - 14;
  auto place = [&](float width) {
    right -= width;
    ImGui::SetCursorScreenPos(ImVec2(right, cy - BUTTON_HEIGHT / 2));
    right -= 8;
  };
  auto hover_text = [](const ToolItem& item) {
    if (item.hover && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
      ImGui::SetTooltip("%s", item.hover->c_str());
  };
  for (const auto& item : bar.items) {
    ImGui::PushID(static_cast<int>(item.action));
    switch (item.action) {
      case ToolAction::Disconnect: {
        place(std::max(104.f, label_width(item.label, Family::Bold)));
        if (bar_button(item.label.c_str(), std::max(104.f, label_width(item.label, Family::Bold)), scale(RED, 0.8f),
                       RED, Family::Bold))
          keep_open = false;
        break;
      }
      case ToolAction::Files: {
        const float w = label_width(item.label, Family::Proportional);
        place(w);
        const ImVec4 c = ImGui::GetStyle().Colors[ImGuiCol_Button];
        const Rgba fill{uint8_t(c.x * c.w * 255), uint8_t(c.y * c.w * 255), uint8_t(c.z * c.w * 255),
                        uint8_t(c.w * 255)};
        const ImVec4 h = ImGui::GetStyle().Colors[ImGuiCol_ButtonHovered];
        const Rgba hov{uint8_t(h.x * h.w * 255), uint8_t(h.y * h.w * 255), uint8_t(h.z * h.w * 255),
                       uint8_t(h.w * 255)};
        if (bar_button(item.label.c_str(), w, fill, hov, Family::Proportional, item.enabled)) files_.open = !files_.open;
        hover_text(item);
        break;
      }
      case ToolAction::FullScreen:
      case ToolAction::Fit:
      case ToolAction::CtrlAltDel:
      case ToolAction::Win: {
        const float w = label_width(item.label, Family::Proportional);
        place(w);
        if (bar_button(item.label.c_str(), w, BUTTON_FILL, BORDER, Family::Proportional)) {
          if (item.action == ToolAction::FullScreen) {
            full_screen_ = !full_screen_;
            win.set_full_screen(full_screen_);
          } else if (item.action == ToolAction::Fit) {
            fit_ = !fit_;
          } else if (item.action == ToolAction::CtrlAltDel) {
            control_.send(DesktopCommand::CtrlAltDel{});
          } else {
            send(win_key());
          }
        }
        hover_text(item);
        break;
      }
      case ToolAction::Monitor: {
        float w = 0;
        for (size_t i = 0; i < f.monitors.size(); ++i)
          w = std::max(w, text_size(monitor_label(i, f.monitors[i]), Family::Proportional, 13.f).x);
        w += 44;
        place(w);
        ImGui::PushFont(font(Family::Proportional, 13.f));
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, (BUTTON_HEIGHT - ImGui::GetFontSize()) / 2));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 8));
        ImGui::SetNextItemWidth(w);
        const std::string preview = monitor_preview(f.monitors, f.monitor);
        if (ImGui::BeginCombo("##remote-monitor", preview.c_str())) {
          // The toolkit's lists close on Escape only with its keyboard
          // navigation, which this window leaves off: its keys are the
          // partner's.
          if (f.popup_open && while_list_open(f.events).close) ImGui::CloseCurrentPopup();
          // The theme leaves a selected line's fill clear (lists elsewhere
          // draw their own); here the fill is what marks the current screen.
          ImGui::PushStyleColor(ImGuiCol_Header, u32(SELECTION));
          for (size_t i = 0; i < f.monitors.size(); ++i) {
            ImGui::PushID(static_cast<int>(i));
            if (ImGui::Selectable(monitor_label(i, f.monitors[i]).c_str(), i == f.monitor)) {
              if (auto pick = monitor_choice(f.monitor, i)) control_.send(DesktopCommand::SelectMonitor{*pick});
            }
            ImGui::PopID();
          }
          ImGui::PopStyleColor();
          ImGui::EndCombo();
        }
        ImGui::PopStyleVar(2);
        ImGui::PopFont();
        break;
      }
    }
    ImGui::PopID();
  }
  ImGui::End();
  ImGui::PopStyleVar(3);
}

bool status_screen(const StatusScreen& s) {
  const ImVec2 min = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  const float width = status_box_width(size.x);
  const float cx = min.x + size.x / 2;
  float y = min.y + size.y / 2 - STATUS_BOX_HEIGHT / 2;
  if (!s.ended) {
    spinner(ImVec2(cx, y + 14), 14, ACCENT);
    y += 28 + 10;
  }
  y += centred_lines(s.title, Family::Bold, 20.f, TEXT, cx, y, width) + 2;
  y += centred_lines(s.detail, Family::Proportional, 13.5f, MUTED, cx, y, width) + 16;
  if (!s.code.empty()) {
    ImGui::SetCursorScreenPos(ImVec2(cx - width / 2, y));
    code_strip(s.code, width);
    y = ImGui::GetCursorScreenPos().y + 16;
  }
  ImGui::SetCursorScreenPos(ImVec2(cx - 70, y));
  const char* label = status_button(s.ended);
  return s.ended ? primary_button(label, 140.f, true).clicked : secondary_button(label, 140.f).clicked;
}

void RemoteSession::drop_overlay(size_t dragging, SendBlock block) {
  if (dragging == 0) return;
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  const ImVec2 a(0, 0), b = size;
  dl->AddRectFilled(a, b, IM_COL32(0, 0, 0, 170));
  dl->AddRect(ImVec2(a.x + 18, a.y + 18), ImVec2(b.x - 18, b.y - 18), u32(ACCENT), 14.f, 0, 2.f);
  const DropTexts t = drop_texts(block, partner_);
  const ImVec2 c(size.x / 2, size.y / 2);
  auto centred = [&](const std::string& s, Family fam, float px, Rgba colour, float dy) {
    ImFont* fo = font(fam, px);
    const ImVec2 ts = fo->CalcTextSizeA(fo->FontSize, FLT_MAX, 0.f, s.c_str());
    dl->AddText(fo, fo->FontSize, ImVec2(std::floor(c.x - ts.x / 2), std::floor(c.y + dy - ts.y / 2)), u32(colour),
                s.c_str());
  };
  centred(t.title, Family::Bold, 22.f, TEXT, -14);
  centred(t.subtitle, Family::Proportional, 14.f, MUTED, 18);
}

void RemoteSession::notice_banner() {
  const auto notice = view_->lock([](const desktop::RemoteViewState& s) { return s.notice; });
  if (!notice || !notice_fresh(notice->at, Clock::now())) return;
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(size.x / 2, size.y - 24), ImGuiCond_Always, ImVec2(0.5f, 1.f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 10));
  ImGui::Begin("##remote-notice", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoFocusOnAppearing |
                   ImGuiWindowFlags_NoNav);
  ui::keep_in_front();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + NOTICE_WIDTH);
  ImGui::PushFont(font(Family::Proportional, 13.f));
  ImGui::PushStyleColor(ImGuiCol_Text, u32(AMBER));
  // The host's own texts are drawn as safe, single-spaced text.
  ImGui::TextUnformatted(shown(notice->text, 400).c_str());
  ImGui::PopStyleColor();
  ImGui::Dummy(ImVec2(NOTICE_WIDTH, 0));
  ImGui::PopFont();
  ImGui::PopTextWrapPos();
  ImGui::End();
  ImGui::PopStyleVar();
}

}  // namespace vlx_desk::remote
