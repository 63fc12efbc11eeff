// The approval dialog over a dimmed window, the attempt toast and the incoming
// card.
#include <imgui.h>

#include <cfloat>

#include "vlx_desk/app/overlay_rules.h"
#include "vlx_desk/app/pages_draw.h"
#include "vlx_desk/app/texts.h"
#include "vlx_desk/open_policy.h"
#include "vlx_desk/ui_internals.h"

namespace vlx_desk::app {

using namespace theme;

namespace {

constexpr float LIFT = 130.f;

// A top-level layer of our own, kept in front of the windows drawn before it.
void begin_layer(const char* name, ImVec2 pos, ImVec2 pivot, ImVec2 padding, ImGuiWindowFlags extra = 0) {
  ImGui::SetNextWindowPos(pos, ImGuiCond_Always, pivot);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10.f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, u32(CARD));
  ImGui::PushStyleColor(ImGuiCol_Border, u32(BORDER));
  ImGui::Begin(name, nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | extra);
  ui::keep_in_front();
  window_shadow();
  // A layer that sizes itself follows its contents a frame late: until it
  // stands still the picture on screen is not where its buttons are, so the
  // next frame follows at once instead of at the idle pace.
  if (ui::still_settling()) theme::needs_another_frame() = true;
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
}

// Right-aligns the next item of width `w` on the current line.
void align_right(float w) {
  ImGui::SameLine();
  const float x = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - w;
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), x));
}

std::optional<ToastFacts> toast_facts(const std::optional<Attempt>& a) {
  if (!a) return std::nullopt;
  return ToastFacts{shown(a->name), a->outcome.has_value(), a->outcome && a->outcome->accepted, a->control,
                    a->at};
}

namespace {

// The dialog's measures, in points.
constexpr float DIALOG_WIDTH = 460.f;
constexpr float DIALOG_MARGIN = 24.f;  // inside the dialog, and its least distance from the window's edges
constexpr float PILL_PAD = 18.f;       // the "UNVERIFIED" pill's width beyond its label
// The box of requested items: its padding, the gap before a size, its corner.
constexpr float BOX_PAD_X = 12.f, BOX_PAD_Y = 10.f, SIZE_GAP = 8.f, BOX_ROUNDING = 8.f;
constexpr float BUTTON_GAP = 10.f;

// Dims everything drawn before it and swallows its clicks, while the dialog
// and the incoming card, drawn after it, stay usable.
void backdrop(const ImGuiViewport* vp) {
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 170));
  ImGui::Begin("##approval-backdrop", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoScrollWithMouse);
  ui::keep_in_front();
  ImGui::InvisibleButton("##swallow", vp->Size);
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
}

// Who asks and for what; a request for control says what accepting gives.
void request_lines(const Attempt& a, size_t waiting, float inner) {
  text(request_header(waiting), Family::Bold, 11.5f, AMBER);
  const float pill_w = text_size("UNVERIFIED", Family::Bold, 11.f).x + PILL_PAD;
  align_right(pill_w);
  pill("UNVERIFIED", MUTED);
  gap(2.f);
  text(one_line(shown(a.name), Family::Bold, 22.f, inner), Family::Bold, 22.f, TEXT);
  if (a.control) {
    text("wants to view and control this computer", Family::Proportional, 13.5f, MUTED);
    gap(8.f);
    notice("If you accept, they will see your screen, can use your mouse and keyboard, and can send files to this "
           "computer, until you disconnect them. Vorlan never shows them your folders: files only go to them when "
           "you send them.",
           AMBER);
  } else {
    text(request_line(a.purpose_label, a.action_label), Family::Proportional, 13.5f, MUTED);
  }
}

// The requested items in a box: the first DIALOG_ITEMS with their sizes at
// the right, then how many more.
void items_box(const std::vector<vl_session::TransferSummary>& items, float inner) {
  gap(8.f);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(min.x + BOX_PAD_X, min.y + BOX_PAD_Y));
  ImGui::BeginGroup();
  const float box = inner - 2 * BOX_PAD_X;
  text(items_header(items), Family::Bold, 13.f, TEXT);
  for (size_t i = 0; i < items.size() && i < DIALOG_ITEMS; ++i) {
    const std::string size = size_text(items[i].size);
    const float sw = text_size(size, Family::Proportional, 12.5f).x;
    const float y = ImGui::GetCursorPosY();
    text(one_line(shown(items[i].path, 200), Family::Proportional, 12.5f, box - sw - BOX_PAD_X),
         Family::Proportional, 12.5f, MUTED);
    ImGui::SameLine();
    ImGui::SetCursorPosY(y);
    const float used = ImGui::GetItemRectMax().x - (min.x + BOX_PAD_X);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.f, box - used - sw - SIZE_GAP));
    text(size, Family::Proportional, 12.5f, HINT);
  }
  if (items.size() > DIALOG_ITEMS)
    text("+ " + std::to_string(items.size() - DIALOG_ITEMS) + " more", Family::Proportional, 12.5f, HINT);
  ImGui::Dummy(ImVec2(box, 0));
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + BOX_PAD_Y;
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(min, ImVec2(min.x + inner, bottom), u32(FIELD), BOX_ROUNDING);
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(min.x, bottom));
  ImGui::Dummy(ImVec2(inner, 0));
}

// The code both screens show, centred, with the device key under it.
void verify_code(const Attempt& a, float inner) {
  auto centred = [&](const std::string& t, Family f, float size, Rgba c) {
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.f, (inner - text_size(t, f, size).x) / 2));
    text(t, f, size, c);
  };
  centred("Verify code", Family::Proportional, 12.5f, MUTED);
  centred(shown(a.code, 16), Family::Monospace, 34.f, ACCENT);
  centred("Only accept if the same code is on their screen.", Family::Proportional, 12.5f, AMBER);
  centred("Device key " + shown(a.fingerprint, 40), Family::Proportional, 11.5f, HINT);
}

}  // namespace

void approval_dialog(const Attempt& a, size_t waiting, PageServices& s) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  backdrop(vp);
  const float outer = std::min(vp->Size.x - 2 * DIALOG_MARGIN, DIALOG_WIDTH);
  const float inner = outer - 2 * DIALOG_MARGIN;
  begin_layer("##approval-dialog", ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImVec2(0.5f, 0.5f),
              ImVec2(DIALOG_MARGIN, DIALOG_MARGIN));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner);
  ImGui::Dummy(ImVec2(inner, 0));
  request_lines(a, waiting, inner);
  if (!a.items.empty()) items_box(a.items, inner);
  gap(12.f);
  verify_code(a, inner);
  gap(14.f);
  ImGui::PopTextWrapPos();
  if (a.approval_id) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(BUTTON_GAP, ImGui::GetStyle().ItemSpacing.y));
    const float bw = (inner - BUTTON_GAP) / 2;
    const bool decline = secondary_button("Decline", bw).clicked;
    ImGui::SameLine();
    const bool accept = primary_button("Accept", bw, true).clicked;
    ImGui::PopStyleVar();
    ImGui::End();
    if (decline || accept) s.bridge->answer_approval(*a.approval_id, accept);
    return;
  }
  ImGui::End();
}

void attempt_toast(const Attempt& a, const Toast& t) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  begin_layer("##attempt-toast", ImVec2(vp->Pos.x + vp->Size.x - 20, vp->Pos.y + vp->Size.y - 20), ImVec2(1, 1),
              ImVec2(16, 12), ImGuiWindowFlags_NoInputs);
  ImGui::Dummy(ImVec2(300, 0));
  dot(tone_colour(t.tone));
  ImGui::SameLine();
  // The dot and the item spacing go before the headline.
  text(one_line(t.headline, Family::Bold, 14.f, 300 - 10 - ImGui::GetStyle().ItemSpacing.x), Family::Bold, 14.f,
       TEXT);
  text("Verify code", Family::Proportional, 12.5f, MUTED);
  ImGui::SameLine();
  text(shown(a.code, 16), Family::Monospace, 14.f, tone_colour(t.tone));
  if (a.outcome) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 300);
    text(shown(a.outcome->text, 200), Family::Proportional, 12.5f, MUTED);
    ImGui::PopTextWrapPos();
  }
  ImGui::End();
}

ArrivalFacts arrival(const Transfer& t, Clock::time_point now) {
  ArrivalFacts f;
  f.name = shown(t.name, 120);
  switch (t.state.kind) {
    case TransferState::InProgress: f.state = ArrivalState::InProgress; break;
    case TransferState::Interrupted: f.state = ArrivalState::Interrupted; break;
    case TransferState::Verified: f.state = ArrivalState::Verified; break;
    case TransferState::Failed: f.state = ArrivalState::Failed; break;
  }
  f.received = t.received;
  f.started = t.started;
  f.finished = t.finished;
  f.done = t.done;
  f.total = t.total;
  f.rate = recent_rate(t.recent, now);
  f.path = t.path;
  f.message = shown(t.state.message, 200);
  f.resumed = t.resumed;
  return f;
}

}  // namespace

void approval_or_toast(Pages& p, PageServices& s) {
  std::optional<Attempt> first, attempt;
  size_t waiting = 0;
  {
    auto st = s.bridge->state().lock();
    waiting = st->approvals.size();
    if (waiting) first = st->approvals.front();
    attempt = st->attempt;
  }
  if (first) return approval_dialog(*first, waiting, s);
  if (auto t = choose_toast(false, toast_facts(attempt), Clock::now())) attempt_toast(*attempt, *t);
}

void incoming_card(Pages& p, PageServices& s, bool on_transfers_page) {
  std::vector<ArrivalFacts> rows;
  std::optional<Attempt> attempt;
  bool approvals = false;
  const auto now = Clock::now();
  {
    auto st = s.bridge->state().lock();
    for (const auto& t : st->transfers)
      if (t.received && (t.state.kind == TransferState::InProgress || t.finished)) rows.push_back(arrival(t, now));
    approvals = !st->approvals.empty();
    attempt = st->attempt;
  }
  const float lift = overlay_up(approvals, toast_facts(attempt), now) ? LIFT : 0.f;
  const Arrivals a = select_arrivals(rows, now, p.arrivals_cleared);
  if (a.newest_verified && (!p.attention_at || *p.attention_at < *a.newest_verified)) {
    p.attention_at = a.newest_verified;
    if (s.shell.window_focused && !s.shell.window_focused() && s.shell.request_attention) s.shell.request_attention();
  }
  const bool arriving = !a.arriving.empty() && !on_transfers_page;
  if (!arriving && a.verified.empty() && a.other.empty()) return;
  if (s.shell.repaint_after) s.shell.repaint_after(0.25);

  const ImGuiViewport* vp = ImGui::GetMainViewport();
  begin_layer("##incoming-card", ImVec2(vp->Pos.x + vp->Size.x - 20, vp->Pos.y + vp->Size.y - 20 - lift),
              ImVec2(1, 1), ImVec2(16, 12));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
  ImGui::Dummy(ImVec2(320, 0));
  bool view = false, close = false;
  if (arriving) {
    const ArrivingText t = arriving_text(a.arriving);
    dot(ACCENT);
    ImGui::SameLine();
    text(one_line(t.header, Family::Bold, 14.f, 300), Family::Bold, 14.f, TEXT);
    progress(t.fraction, ACCENT);
    text(t.sizes, Family::Proportional, 12.5f, MUTED);
    view = link_button("View transfers").clicked;
  } else {
    const ArrivedText t = arrived_text(a.verified, a.other);
    dot(tone_colour(t.tone));
    ImGui::SameLine();
    const float close_w = text_size("Close", Family::Bold, 13.f).x + 16.f;
    text(one_line(t.header, Family::Bold, 14.f, 320 - 18 - close_w - 8), Family::Bold, 14.f, tone_colour(t.tone));
    align_right(close_w);
    close = link_button("Close").clicked;
    if (!t.detail.empty()) {
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 320);
      text(t.detail, Family::Proportional, 12.5f, MUTED);
      ImGui::PopTextWrapPos();
    }
    if (!a.verified.empty()) {
      text(t.saved, Family::Proportional, 12.5f, MUTED);
      if (a.verified.size() == 1 && a.verified[0].path) {
        const fs::path file = *a.verified[0].path;
        if (link_button("Open").clicked) {
          // Content a peer sent is never run: a launcher, script or program
          // is shown in its folder instead of being opened.
          if (open_way(file) == OpenWay::Open && s.shell.open_file) {
            s.shell.open_file(file);
          } else if (s.shell.reveal) {
            s.shell.reveal(file);
          }
          close = true;
        }
        ImGui::SameLine();
        if (link_button("Show in folder").clicked) {
          if (s.shell.reveal) s.shell.reveal(file);
          close = true;
        }
      } else if (a.verified.size() >= 2 && link_button("Open folder").clicked) {
        // The folder the agent saves into, not a setting it has not taken yet.
        fs::path folder;
        {
          auto st = s.bridge->state().lock();
          folder = st->receive_dir;
        }
        if (folder.empty()) folder = s.settings->receive_dir;
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (s.shell.reveal) s.shell.reveal(folder);
        close = true;
      }
    }
  }
  ImGui::PopStyleVar();
  ImGui::End();
  if (view) p.link = PageLink::Transfers;
  if (close) p.arrivals_cleared = now;
}

}  // namespace vlx_desk::app
