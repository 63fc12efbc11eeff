// The Connect card (partner ID field with its recent-partners list, password,
// address, the Send/Download tabs and the action row), the starts of the
// outgoing work, and the recent-activity section under it.
#include <imgui.h>

#include <cfloat>

#include "vl_core/async/task.h"
#include "vl_core/identity.h"
#include "vlx_desk/app/pages.h"
#include "vlx_desk/app/pages_draw.h"
#include "vlx_desk/app/texts.h"
#include "vlx_desk/theme.h"
#include "vlx_desk/ui_internals.h"

namespace vlx_desk::app {

using namespace theme;

namespace {

std::optional<std::string> relay_setting(const PageServices& s) {
  std::string r(trim(s.settings->relay));
  if (r.empty()) return std::nullopt;
  return r;
}

void set_error(PageServices& s, std::optional<std::string> text) {
  auto st = s.bridge->state().lock();
  st->last_error = std::move(text);
}

// A send or download starts: the card is busy until the end of this job,
// which the job's sink marks with the number returned.
uint64_t begin_busy(PageServices& s) {
  auto st = s.bridge->state().lock();
  st->last_error.reset();
  st->last_code.reset();
  return st->start_job();
}

bool key_pressed(ImGuiKey k) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(k), true); }

// ---- partner ID field ----

// The field and its chevron.
constexpr float ID_FONT_SIZE = 15.f;
constexpr float FIELD_PAD_Y = 20.f;    // a text field's height beyond its font size
constexpr float CHEVRON_WIDTH = 38.f;  // the chevron's clickable strip at the field's right end
constexpr float CHEVRON_HALF_WIDTH = 4.5f, CHEVRON_HALF_HEIGHT = 2.6f, CHEVRON_LINE = 1.7f;

// The recent-partners list under the field.
constexpr float LIST_ROW_SPACING = 2.f;
constexpr float LIST_HEADING_SIZE = 10.5f, LIST_HEADING_GAP = 2.f;
constexpr float LIST_MIN_WIDTH = 240.f;
constexpr float LIST_ROW_HEIGHT = 44.f, LIST_ROW_ROUNDING = 6.f;
constexpr float LIST_PADDING_FALLBACK = 6.f;  // when the style has no window padding
constexpr float REMOVE_FROM_RIGHT = 18.f;              // the remove control's centre from the row's right end
constexpr float REMOVE_BOX = 26.f;                     // the remove control's clickable square
constexpr float REMOVE_ARM = 4.f, REMOVE_LINE = 1.6f;  // the cross's half size and stroke
constexpr float ROW_TEXT_LEFT = 10.f;
constexpr float ROW_TEXT_END = 36.f;  // room kept at a row's right end for the remove control
constexpr float ROW_ID_SIZE = 14.5f, ROW_ID_MIDDLE = 14.f;         // the ID's centre from the row's top
constexpr float ROW_DETAIL_SIZE = 12.f, ROW_DETAIL_MIDDLE = 12.f;  // the details' centre from the row's bottom

void draw_chevron(ImDrawList* dl, ImVec2 c, bool open, Rgba colour) {
  const float h = open ? -CHEVRON_HALF_HEIGHT : CHEVRON_HALF_HEIGHT;
  const ImVec2 pts[3] = {ImVec2(c.x - CHEVRON_HALF_WIDTH, c.y - h), ImVec2(c.x, c.y + h),
                         ImVec2(c.x + CHEVRON_HALF_WIDTH, c.y - h)};
  dl->AddPolyline(pts, 3, u32(colour), 0, CHEVRON_LINE);
}

struct Chevron {
  ImVec2 min, max;
  bool hovered = false;
};

// The chevron goes in first so that it, not the text field, owns clicks
// over the field's right end.
Chevron chevron_button(bool has_partners, PopupInput& in) {
  ImFont* mono = font(Family::Monospace, ID_FONT_SIZE);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float height = mono->FontSize + FIELD_PAD_Y;
  Chevron c{ImVec2(top.x + width - CHEVRON_WIDTH, top.y), ImVec2(top.x + width, top.y + height)};
  if (has_partners) {
    ImGui::SetCursorScreenPos(c.min);
    in.chevron_clicked = ImGui::InvisibleButton("##recent-chevron", ImVec2(CHEVRON_WIDTH, height));
    c.hovered = ImGui::IsItemHovered();
    if (c.hovered) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      tooltip("Recent partners");
    }
    ImGui::SetCursorScreenPos(top);
  }
  return c;
}

void read_keys(PopupInput& in) {
  in.tab = key_pressed(ImGuiKey_Tab);
  in.arrow_down = key_pressed(ImGuiKey_DownArrow);
  in.arrow_up = key_pressed(ImGuiKey_UpArrow);
  in.enter = key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter);
  in.escape = key_pressed(ImGuiKey_Escape);
}

// A press outside both the field with its chevron and the list.
bool clicked_outside(ImVec2 u_min, ImVec2 u_max) {
  const ImVec2 m = ImGui::GetMousePos();
  const bool in_union = m.x >= u_min.x && m.y >= u_min.y && m.x < u_max.x && m.y < u_max.y;
  // Drawn after this point: its rectangle is last frame's.
  const bool in_popup = ui::window_covers("##recent-partners", m);
  return !in_union && !in_popup;
}

uint64_t unix_now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The row's two text lines: the ID, and the name or address with the age.
void row_texts(ImDrawList* dl, const RecentPartner& partner, ImVec2 row_min, ImVec2 row_max, float row_w,
               uint64_t now_unix) {
  // The texts end where the remove control begins; a long name gives way.
  const float room = row_w - ROW_TEXT_LEFT - ROW_TEXT_END;
  ImFont* f1 = font(Family::Proportional, ROW_ID_SIZE);
  const std::string id = one_line(shown(partner.id), Family::Proportional, ROW_ID_SIZE, room);
  dl->AddText(f1, f1->FontSize, ImVec2(row_min.x + ROW_TEXT_LEFT, row_min.y + ROW_ID_MIDDLE - f1->FontSize / 2),
              u32(TEXT), id.c_str());
  std::vector<std::string> parts;
  if (partner.addr) parts.push_back(shown(*partner.addr));
  parts.push_back(age_text(now_unix, partner.last_used));
  const std::string rest = join_details(parts);
  const std::string line = partner.name ? one_line(NamedLine{"", shown(*partner.name), "  ·  " + rest},
                                                   Family::Proportional, ROW_DETAIL_SIZE, room)
                                        : one_line(rest, Family::Proportional, ROW_DETAIL_SIZE, room);
  ImFont* f2 = font(Family::Proportional, ROW_DETAIL_SIZE);
  dl->AddText(f2, f2->FontSize,
              ImVec2(row_min.x + ROW_TEXT_LEFT, row_max.y - ROW_DETAIL_MIDDLE - f2->FontSize / 2), u32(MUTED),
              line.c_str());
}

// One row of the list; its clicks are kept for the state machine's next frame.
void recent_row(Pages& p, const RecentPartner& partner, size_t i, float min_w, uint64_t now_unix) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImGui::PushID(static_cast<int>(i));
  const ImVec2 row_min = ImGui::GetCursorScreenPos();
  const float row_w = std::max(min_w, LIST_MIN_WIDTH);
  const ImVec2 row_max(row_min.x + row_w, row_min.y + LIST_ROW_HEIGHT);
  const ImVec2 x_c(row_max.x - REMOVE_FROM_RIGHT, row_min.y + LIST_ROW_HEIGHT / 2);
  ImGui::SetCursorScreenPos(ImVec2(x_c.x - REMOVE_BOX / 2, x_c.y - REMOVE_BOX / 2));
  const bool x_clicked = ImGui::InvisibleButton("##remove", ImVec2(REMOVE_BOX, REMOVE_BOX));
  const bool x_hovered = ImGui::IsItemHovered();
  if (x_hovered) tooltip("Remove from recent");
  ImGui::SetCursorScreenPos(row_min);
  const bool row_clicked_now = ImGui::InvisibleButton("##row", ImVec2(row_w, LIST_ROW_HEIGHT));
  const bool highlighted = i == p.recent_popup.pick || ImGui::IsItemHovered() || x_hovered;
  if (highlighted) {
    dl->AddRectFilled(row_min, row_max, u32(WIDGET), LIST_ROW_ROUNDING);
    if (ImGui::IsItemHovered() || x_hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const Rgba xc = x_hovered ? RED : HINT;
    dl->AddLine(ImVec2(x_c.x - REMOVE_ARM, x_c.y - REMOVE_ARM), ImVec2(x_c.x + REMOVE_ARM, x_c.y + REMOVE_ARM),
                u32(xc), REMOVE_LINE);
    dl->AddLine(ImVec2(x_c.x - REMOVE_ARM, x_c.y + REMOVE_ARM), ImVec2(x_c.x + REMOVE_ARM, x_c.y - REMOVE_ARM),
                u32(xc), REMOVE_LINE);
  }
  row_texts(dl, partner, row_min, row_max, row_w, now_unix);
  if (x_clicked) {
    p.recent_popup.remove_clicked = i;
  } else if (row_clicked_now) {
    p.recent_popup.row_clicked = i;
  }
  ImGui::PopID();
}

// A window of our own rather than a pop-up: it must not take the keyboard
// focus from the text field while the user types.
void recent_list(Pages& p, PageServices& s, const std::vector<RecentPartner>& listed, ImVec2 u_min, ImVec2 u_max) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float min_w = (u_max.x - u_min.x) - 2 * style.WindowPadding.x;
  ImGui::SetNextWindowPos(ImVec2(u_min.x, u_max.y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, style.WindowPadding.x > 0
                                                       ? style.WindowPadding
                                                       : ImVec2(LIST_PADDING_FALLBACK, LIST_PADDING_FALLBACK));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(style.ItemSpacing.x, LIST_ROW_SPACING));
  ImGui::Begin("##recent-partners", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoScrollbar);
  ui::keep_in_front();
  window_shadow();
  text("RECENT", Family::Bold, LIST_HEADING_SIZE, HINT);
  gap(LIST_HEADING_GAP);
  const uint64_t now_unix = unix_now();
  for (size_t i = 0; i < listed.size(); ++i) recent_row(p, listed[i], i, min_w, now_unix);
  ImGui::End();
  ImGui::PopStyleVar(2);
  // A click is seen by the state machine in the frame that follows.
  if ((p.recent_popup.row_clicked || p.recent_popup.remove_clicked) && s.shell.repaint_after) {
    s.shell.repaint_after(0);
  }
}

// What the state machine decided: a partner forgotten or one chosen.
void apply_outcome(Pages& p, Recent& recent, const std::vector<RecentPartner>& listed, const PopupOutcome& out) {
  if (out.remove) {
    recent.forget(listed[*out.remove].id);
    (void)recent.save();  // stays removed for this run even when it cannot be saved
  }
  if (out.choose) {
    const auto chosen = listed[*out.choose];
    p.partner_id = chosen.id;
    p.address = chosen.addr.value_or("");
    if (chosen.addr) p.show_address = true;
    p.focus_password = true;
  }
}

void partner_id_field(Pages& p, PageServices& s) {
  caption("Partner ID");
  Recent& recent = *s.recent;
  const bool has_partners = !recent.partners.empty();

  PopupInput in;
  in.has_partners = has_partners;
  const Chevron chev = chevron_button(has_partners, in);
  if (in.chevron_clicked && !p.recent_popup.open) ImGui::SetKeyboardFocusHere();
  const auto r = input("##partner-id", p.partner_id, "123 456 789", true);
  in.text_changed = r.changed;
  in.field_gained_focus = ImGui::IsItemActivated();
  in.field_lost_focus = ImGui::IsItemDeactivated();
  in.field_has_focus = r.focused;
  if (!has_partners) {
    p.recent_popup.open = false;
    return;
  }
  in.pointer_on_chevron = chev.hovered;
  read_keys(in);

  const ImVec2 u_min(std::min(r.min.x, chev.min.x), std::min(r.min.y, chev.min.y));
  const ImVec2 u_max(std::max(r.max.x, chev.max.x), std::max(r.max.y, chev.max.y));
  if (ImGui::IsMouseClicked(0)) in.click_outside = clicked_outside(u_min, u_max);

  // The pop-up is drawn after the state machine has run, so its clicks
  // reach the machine in the frame that follows.
  in.row_clicked = std::exchange(p.recent_popup.row_clicked, std::nullopt);
  in.remove_clicked = std::exchange(p.recent_popup.remove_clicked, std::nullopt);

  std::vector<RecentPartner> listed;
  auto out = popup_frame(p.recent_popup, in, p.partner_id, [&](std::string_view q) {
    listed = recent.matching(q);
    return listed.size();
  });
  const bool open = p.recent_popup.open;
  draw_chevron(ImGui::GetWindowDrawList(), ImVec2((chev.min.x + chev.max.x) / 2, (chev.min.y + chev.max.y) / 2),
               open, chev.hovered || open ? TEXT : MUTED);
  if (out.repaint && s.shell.repaint_after) s.shell.repaint_after(0);
  if (open) recent_list(p, s, listed, u_min, u_max);
  apply_outcome(p, recent, listed, out);
}

bool password_field(Pages& p) {
  caption("Password");
  if (p.focus_password) {
    p.focus_password = false;
    ImGui::SetKeyboardFocusHere();
  }
  input("##password", p.password, "1234-5678", true);
  const bool lost = ImGui::IsItemDeactivated();
  return lost && (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                  ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false));
}

// The tab selector.
constexpr float TABS_HEIGHT = 38.f, TABS_ROUNDING = 8.f;
constexpr float TAB_INSET = 3.f, TAB_ROUNDING = 6.f;  // a half's highlight inside the selector's outline
constexpr float TAB_FONT_SIZE = 13.5f;

// The two-half tab selector; true when the selection changed.
bool tab_selector(Pages& p) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  const ImVec2 max(min.x + w, min.y + TABS_HEIGHT);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(min, max, u32(FIELD), TABS_ROUNDING);
  dl->AddRect(min, max, u32(BORDER), TABS_ROUNDING, 0, 1.f);
  bool changed = false;
  const char* labels[2] = {"Send files", "Download a file"};
  for (int half = 0; half < 2; ++half) {
    const ImVec2 a(min.x + half * w / 2 + TAB_INSET, min.y + TAB_INSET);
    const ImVec2 b(min.x + (half + 1) * w / 2 - TAB_INSET, max.y - TAB_INSET);
    ImGui::SetCursorScreenPos(a);
    const bool clicked = ImGui::InvisibleButton(labels[half], ImVec2(b.x - a.x, b.y - a.y));
    const bool hovered = ImGui::IsItemHovered();
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const bool selected = p.download_mode == (half == 1);
    ImFont* f = font(selected ? Family::Bold : Family::Proportional, TAB_FONT_SIZE);
    if (selected) {
      dl->AddRectFilled(a, b, u32(WIDGET), TAB_ROUNDING);
      dl->AddRect(a, b, u32(BORDER_HOVER), TAB_ROUNDING, 0, 1.f);
    } else if (hovered) {
      dl->AddRectFilled(a, b, u32(scale(CARD, 0.7f)), TAB_ROUNDING);
    }
    const ImVec2 ts = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, labels[half]);
    dl->AddText(f, f->FontSize, ImVec2((a.x + b.x - ts.x) / 2, (a.y + b.y - ts.y) / 2), u32(selected ? TEXT : MUTED),
                labels[half]);
    if (clicked && !selected) {
      p.download_mode = half == 1;
      changed = true;
    }
  }
  ImGui::SetCursorScreenPos(ImVec2(min.x, max.y));
  ImGui::Dummy(ImVec2(w, 0));
  return changed;
}

void remote_control(Pages& p, PageServices& s) {
  auto plan = check_remote_control(p.partner_id, p.address, p.sessions.size(),
                                   [&](uint32_t id) { return session_for(p.sessions, id) != nullptr; });
  if (auto* err = std::get_if<std::string>(&plan)) return set_error(s, *err);
  if (std::holds_alternative<FocusSession>(plan)) {
    const auto* live = session_for(p.sessions, *parse_partner(p.partner_id));
    if (live && s.focus_session) s.focus_session(*live);
    return;
  }
  const auto start = std::get<StartSession>(plan);
  set_error(s, std::nullopt);
  // Not a job of the card's own: the session's answer and errors never end a
  // send or download that runs meanwhile.
  auto sink = begin_attempt(p, s, start.id, NO_JOB);
  vl_session::connect::Target target{p.password, s.hostname(), relay_setting(s), start.addr,
                                     vl_core::DeviceId{start.id}, false};
  auto session = s.start_session(target, std::move(sink));
  OpenSession open;
  const uint64_t uid = session->uid();
  open.session = std::make_shared<Locked<std::unique_ptr<RemoteSession>>>(std::move(session));
  open.viewport = ui::id_of("remote-session", static_cast<ImGuiID>(uid));
  p.sessions.push_back(std::move(open));
}

}  // namespace

EventSink begin_attempt(Pages& p, PageServices& s, uint32_t id, uint64_t job) {
  const std::string addr(trim(p.address));
  uint64_t baseline = 0;
  {
    auto st = s.bridge->state().lock();
    st->found_name.reset();
    baseline = st->connections;
  }
  PendingAttempt attempt;
  attempt.id = vl_core::DeviceId::display(id);
  if (!addr.empty()) attempt.addr = addr;
  attempt.baseline = baseline;
  auto sink = watched_sink(s.bridge->sink(job), attempt.watch);
  p.pending_attempt = std::move(attempt);
  return sink;
}

bool record_attempt(Pages& p, PageServices& s, uint64_t now_unix) {
  if (!p.pending_attempt) return false;
  std::optional<std::string> found;
  uint64_t connections = 0;
  {
    auto st = s.bridge->state().lock();
    connections = st->connections;
    found = st->found_name;
  }
  // The counter alone would also count another window's session, a
  // concurrent incoming job or a connection whose authentication failed.
  if (connections <= p.pending_attempt->baseline || !p.pending_attempt->watch->admitted.load()) return false;
  auto attempt = std::move(*p.pending_attempt);
  p.pending_attempt.reset();
  s.recent->remember(attempt.id, found, attempt.addr, now_unix);
  (void)s.recent->save();
  return true;
}

void start_transfer(Pages& p, PageServices& s) {
  auto plan = check_send(p.partner_id, p.queue, p.address);
  if (!plan) return set_error(s, plan.error());
  const uint64_t number = begin_busy(s);
  SendJob job;
  job.sink = begin_attempt(p, s, plan->id, number);
  job.identity_path = s.identity_path;
  job.files = std::move(plan->files);
  job.password = p.password;
  job.display_name = s.hostname();
  job.relay = relay_setting(s);
  job.addr = plan->addr;
  job.id = plan->id;
  job.run = std::make_shared<QueueRun>(job.files.size());
  job.around = s.around;
  p.queue_run = job.run;
  vl_core::async::spawn(s.runtime, send_task(std::move(job)));
}

void start_download(Pages& p, PageServices& s) {
  auto plan = check_download(p.partner_id, p.remote_path, p.save_to, p.address);
  if (!plan) return set_error(s, plan.error());
  const uint64_t number = begin_busy(s);
  DownloadJob job;
  job.sink = begin_attempt(p, s, plan->id, number);
  job.identity_path = s.identity_path;
  job.password = p.password;
  job.display_name = s.hostname();
  job.remote_path = std::move(plan->remote_path);
  job.folder = std::move(plan->folder);
  job.relay = relay_setting(s);
  job.addr = plan->addr;
  job.id = plan->id;
  job.around = s.around;
  vl_core::async::spawn(s.runtime, download_task(std::move(job)));
}

namespace {

// The card's layout.
constexpr float TWO_COLUMN_MIN_WIDTH = 520.f;  // below it the ID and password fields stack
constexpr float FIELD_GAP = 4.f;               // between a field and the caption of the next
constexpr float TABS_GAP = 10.f;               // above the tab selector
constexpr float TAB_BODY_GAP = 6.f;            // between the tab selector and what it selects
constexpr float ACTIONS_GAP = 12.f;            // above the action row
constexpr float ACTION_BUTTON_GAP = 10.f;      // between the two action buttons
constexpr float STATUS_GAP = 10.f;             // above the verify code and the error
constexpr float BROWSE_WIDTH = 96.f, BROWSE_GAP = 8.f;
constexpr float SAVE_TO_FONT_SIZE = 14.f;

// What the card shows of the outgoing work, read once per frame.
struct CardStatus {
  bool busy = false;
  std::optional<std::string> last_code, last_error;
};

CardStatus card_status(PageServices& s) {
  auto st = s.bridge->state().lock();
  return CardStatus{st->busy, st->last_code, st->last_error};
}

// Partner ID and password, side by side when there is room; true when Enter
// left the password field.
bool id_and_password(Pages& p, PageServices& s) {
  bool enter = false;
  if (ImGui::GetContentRegionAvail().x >= TWO_COLUMN_MIN_WIDTH) {
    // Two equal columns: the window's work area is cut to each in turn, so
    // that the full-width fields fill exactly their column.
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float col = (ImGui::GetContentRegionAvail().x - spacing) / 2;
    float bottom = top.y;
    for (int c = 0; c < 2; ++c) {
      const float left = top.x + c * (col + spacing);
      ImGui::SetCursorScreenPos(ImVec2(left, top.y));
      const ui::NarrowRegion column(left + col);
      ImGui::BeginGroup();
      if (c == 0) {
        partner_id_field(p, s);
      } else {
        enter = password_field(p);
      }
      ImGui::EndGroup();
      bottom = std::max(bottom, ImGui::GetItemRectMax().y);
    }
    ImGui::SetCursorScreenPos(ImVec2(top.x, bottom));
    ImGui::Dummy(ImVec2(0, 0));
  } else {
    partner_id_field(p, s);
    gap(FIELD_GAP);
    enter = password_field(p);
  }
  return enter;
}

// The address field once asked for or filled, else the link that asks for it.
void address_field(Pages& p) {
  if (p.show_address || !p.address.empty()) {
    gap(FIELD_GAP);
    caption("IP address — only needed if their ID can't be found");
    input("##address", p.address, "192.168.1.25", true);
  } else if (link_button("+ Connect by IP address instead").clicked) {
    p.show_address = true;
  }
}

// The Download tab: the remote file, and the folder to save it in with its
// Browse button.
void download_fields(Pages& p, PageServices& s) {
  caption("File on their computer (inside their shared folder)");
  input("##remote-path", p.remote_path, "logs\\support.log", false);
  gap(FIELD_GAP);
  caption("Save to");
  const float row_w = ImGui::GetContentRegionAvail().x;
  const float box_w = row_w - (BROWSE_WIDTH + BROWSE_GAP);
  ImGui::PushItemWidth(box_w);
  ImGui::BeginGroup();
  ImGui::SetNextItemWidth(box_w);
  const float box_h = font(Family::Proportional, SAVE_TO_FONT_SIZE)->FontSize + FIELD_PAD_Y;
  ImGui::BeginChild("##save-to-box", ImVec2(box_w, box_h), false, ImGuiWindowFlags_NoScrollbar);
  input("##save-to", p.save_to, "Folder", false);
  ImGui::EndChild();
  ImGui::EndGroup();
  ImGui::PopItemWidth();
  ImGui::SameLine(0, BROWSE_GAP);
  if (secondary_button("Browse…", BROWSE_WIDTH).clicked && s.shell.pick_folder) {
    if (auto dir = s.shell.pick_folder()) p.save_to = dir->string();
  }
}

// Remote Control and the Send/Download button, and what their clicks start.
void action_buttons(Pages& p, PageServices& s, bool busy, bool enter) {
  ActionInputs ai;
  ai.busy = busy;
  ai.send_running = p.queue_run && p.queue_run->running.load();
  ai.download_mode = p.download_mode;
  ai.partner_id = p.partner_id;
  ai.remote_path = p.remote_path;
  ai.save_to = p.save_to;
  ai.queue_entries = p.queue.size();
  ai.open_sessions = p.sessions.size();
  if (auto id = parse_partner(p.partner_id)) ai.live_session_for_id = session_for(p.sessions, *id) != nullptr;
  const ActionRow row = action_row(ai);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ACTION_BUTTON_GAP, ImGui::GetStyle().ItemSpacing.y));
  const float bw = (ImGui::GetContentRegionAvail().x - ACTION_BUTTON_GAP) / 2;
  const auto rc = primary_button("Remote Control", bw, row.remote_enabled);
  if (rc.hovered) {
    tooltip(row.remote_enabled ? "See their screen and use their mouse and keyboard"
                               : row.remote_disabled_hover.c_str());
  }
  ImGui::SameLine();
  const auto second = primary_button(row.second_label.c_str(), bw, row.second_enabled);
  ImGui::PopStyleVar();
  if (rc.clicked) remote_control(p, s);
  if (second.clicked || (row.second_enabled && enter)) {
    if (p.download_mode) {
      start_download(p, s);
    } else {
      start_transfer(p, s);
    }
  }
}

// The verify code while a job runs, and the last error.
void status_lines(Pages& p, const CardStatus& status) {
  const bool transfer_running = status.busy || (p.queue_run && p.queue_run->running.load());
  p.code_strip_at.reset();
  if (auto code = strip_code(status.last_code, transfer_running, waiting_code(p.sessions))) {
    gap(STATUS_GAP);
    const float top = ImGui::GetCursorScreenPos().y;
    code_strip(*code);
    p.code_strip_at = Span{top, ImGui::GetItemRectMax().y};
  }
  if (status.last_error) {
    gap(STATUS_GAP);
    notice(*status.last_error, RED);
  }
}

}  // namespace

void connect_card(Pages& p, PageServices& s) {
  const CardStatus status = card_status(s);
  const bool enter = id_and_password(p, s);
  address_field(p);
  gap(TABS_GAP);
  if (tab_selector(p)) set_error(s, std::nullopt);
  gap(TAB_BODY_GAP);
  if (p.download_mode) {
    download_fields(p, s);
  } else {
    drop_zone(p, s);
  }
  gap(ACTIONS_GAP);
  action_buttons(p, s, status.busy, enter);
  status_lines(p, status);
}

void recent_activity(Pages& p, PageServices& s, const std::vector<Transfer>& rows) {
  const float y = ImGui::GetCursorPosY();
  text("Recent activity", Family::Bold, 16.f, TEXT);
  ImGui::SameLine();
  const float link_w = text_size("View all", Family::Bold, 13.f).x + 16.f;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - link_w);
  ImGui::SetCursorPosY(y - 4.f);  // the link's box centred on the title
  if (link_button("View all").clicked) p.link = PageLink::Transfers;
  gap(6.f);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) divider();
    ImGui::PushID(static_cast<int>(i));
    transfer_row(rows[i], false, s);
    ImGui::PopID();
  }
}

}  // namespace vlx_desk::app
