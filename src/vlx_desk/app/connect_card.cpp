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

constexpr const char* NO_REMOTE = "Remote control is not available yet: this version sends and fetches files.";

std::optional<std::string> relay_setting(const PageServices& s) {
  std::string r(trim(s.settings->relay));
  if (r.empty()) return std::nullopt;
  return r;
}

void set_error(PageServices& s, std::optional<std::string> text) {
  auto st = s.bridge->state().lock();
  st->last_error = std::move(text);
}

// A send or download starts: the card is busy until an event ends it.
void begin_busy(PageServices& s, bool download) {
  auto st = s.bridge->state().lock();
  st->busy = true;
  st->busy_download = download;
  st->last_error.reset();
  st->last_code.reset();
}

bool key_pressed(ImGuiKey k) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(k), true); }

// ---- partner ID field ----

void draw_chevron(ImDrawList* dl, ImVec2 c, bool open, Rgba colour) {
  const float h = open ? -2.6f : 2.6f;
  const ImVec2 pts[3] = {ImVec2(c.x - 4.5f, c.y - h), ImVec2(c.x, c.y + h), ImVec2(c.x + 4.5f, c.y - h)};
  dl->AddPolyline(pts, 3, u32(colour), 0, 1.7f);
}

void partner_id_field(Pages& p, PageServices& s) {
  caption("Partner ID");
  Recent& recent = *s.recent;
  const bool has_partners = !recent.partners.empty();

  // The chevron goes in first so that it, not the text field, owns clicks
  // over the field's right end.
  ImFont* mono = font(Family::Monospace, 15.f);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float height = mono->FontSize + 20.f;
  PopupInput in;
  in.has_partners = has_partners;
  ImVec2 chev_min(top.x + width - 38.f, top.y), chev_max(top.x + width, top.y + height);
  bool chev_hovered = false;
  if (has_partners) {
    ImGui::SetCursorScreenPos(chev_min);
    in.chevron_clicked = ImGui::InvisibleButton("##recent-chevron", ImVec2(38.f, height));
    chev_hovered = ImGui::IsItemHovered();
    if (chev_hovered) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      tooltip("Recent partners");
    }
    ImGui::SetCursorScreenPos(top);
  }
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
  in.pointer_on_chevron = chev_hovered;
  in.tab = key_pressed(ImGuiKey_Tab);
  in.arrow_down = key_pressed(ImGuiKey_DownArrow);
  in.arrow_up = key_pressed(ImGuiKey_UpArrow);
  in.enter = key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter);
  in.escape = key_pressed(ImGuiKey_Escape);

  const ImVec2 u_min(std::min(r.min.x, chev_min.x), std::min(r.min.y, chev_min.y));
  const ImVec2 u_max(std::max(r.max.x, chev_max.x), std::max(r.max.y, chev_max.y));
  if (ImGui::IsMouseClicked(0)) {
    const ImVec2 m = ImGui::GetMousePos();
    const bool in_union = m.x >= u_min.x && m.y >= u_min.y && m.x < u_max.x && m.y < u_max.y;
    // Drawn after this point: its rectangle is last frame's.
    const bool in_popup = ui::window_covers("##recent-partners", m);
    in.click_outside = !in_union && !in_popup;
  }

  // The pop-up is drawn after the state machine has run, so its clicks
  // reach the machine in the frame that follows.
  auto& row_clicked = p.recent_popup.row_clicked;
  auto& remove_clicked = p.recent_popup.remove_clicked;
  in.row_clicked = std::exchange(row_clicked, std::nullopt);
  in.remove_clicked = std::exchange(remove_clicked, std::nullopt);

  std::vector<RecentPartner> listed;
  auto out = popup_frame(p.recent_popup, in, p.partner_id, [&](std::string_view q) {
    listed = recent.matching(q);
    return listed.size();
  });
  const bool open = p.recent_popup.open;
  draw_chevron(ImGui::GetWindowDrawList(), ImVec2((chev_min.x + chev_max.x) / 2, (chev_min.y + chev_max.y) / 2),
               open, chev_hovered || open ? TEXT : MUTED);
  if (out.repaint && s.shell.repaint_after) s.shell.repaint_after(0);

  if (open) {
    // A window of our own rather than a pop-up: it must not take the
    // keyboard focus from the text field while the user types.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float min_w = (u_max.x - u_min.x) - 2 * style.WindowPadding.x;
    ImGui::SetNextWindowPos(ImVec2(u_min.x, u_max.y));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, style.WindowPadding.x > 0 ? style.WindowPadding : ImVec2(6, 6));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(style.ItemSpacing.x, 2.f));
    ImGui::Begin("##recent-partners", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                     ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoScrollbar);
    ui::keep_in_front();
    window_shadow();
    text("RECENT", Family::Bold, 10.5f, HINT);
    gap(2.f);
    const uint64_t now_unix = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (size_t i = 0; i < listed.size(); ++i) {
      const auto& partner = listed[i];
      ImGui::PushID(static_cast<int>(i));
      const ImVec2 row_min = ImGui::GetCursorScreenPos();
      const float row_w = std::max(min_w, 240.f);
      const ImVec2 row_max(row_min.x + row_w, row_min.y + 44.f);
      const ImVec2 x_c(row_max.x - 18.f, row_min.y + 22.f);
      ImGui::SetCursorScreenPos(ImVec2(x_c.x - 13.f, x_c.y - 13.f));
      const bool x_clicked = ImGui::InvisibleButton("##remove", ImVec2(26, 26));
      const bool x_hovered = ImGui::IsItemHovered();
      if (x_hovered) tooltip("Remove from recent");
      ImGui::SetCursorScreenPos(row_min);
      const bool row_clicked_now = ImGui::InvisibleButton("##row", ImVec2(row_w, 44.f));
      const bool highlighted = i == p.recent_popup.pick || ImGui::IsItemHovered() || x_hovered;
      if (highlighted) {
        dl->AddRectFilled(row_min, row_max, u32(WIDGET), 6.f);
        if (ImGui::IsItemHovered() || x_hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        const Rgba xc = x_hovered ? RED : HINT;
        dl->AddLine(ImVec2(x_c.x - 4, x_c.y - 4), ImVec2(x_c.x + 4, x_c.y + 4), u32(xc), 1.6f);
        dl->AddLine(ImVec2(x_c.x - 4, x_c.y + 4), ImVec2(x_c.x + 4, x_c.y - 4), u32(xc), 1.6f);
      }
      // The texts end where the remove control begins; a long name gives way.
      const float room = row_w - 10 - 36;
      ImFont* f1 = font(Family::Proportional, 14.5f);
      const std::string id = one_line(shown(partner.id), Family::Proportional, 14.5f, room);
      dl->AddText(f1, f1->FontSize, ImVec2(row_min.x + 10, row_min.y + 14 - f1->FontSize / 2), u32(TEXT),
                  id.c_str());
      std::vector<std::string> parts;
      if (partner.addr) parts.push_back(shown(*partner.addr));
      parts.push_back(age_text(now_unix, partner.last_used));
      const std::string rest = join_details(parts);
      const std::string line = partner.name
                                   ? one_line(NamedLine{"", shown(*partner.name), "  ·  " + rest},
                                              Family::Proportional, 12.f, room)
                                   : one_line(rest, Family::Proportional, 12.f, room);
      ImFont* f2 = font(Family::Proportional, 12.f);
      dl->AddText(f2, f2->FontSize, ImVec2(row_min.x + 10, row_max.y - 12 - f2->FontSize / 2), u32(MUTED),
                  line.c_str());
      if (x_clicked) {
        remove_clicked = i;
      } else if (row_clicked_now) {
        row_clicked = i;
      }
      ImGui::PopID();
    }
    ImGui::End();
    ImGui::PopStyleVar(2);
    // A click is seen by the state machine in the frame that follows.
    if ((row_clicked || remove_clicked) && s.shell.repaint_after) s.shell.repaint_after(0);
  }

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

// The two-half tab selector; true when the selection changed.
bool tab_selector(Pages& p) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  const ImVec2 max(min.x + w, min.y + 38.f);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(min, max, u32(FIELD), 8.f);
  dl->AddRect(min, max, u32(BORDER), 8.f, 0, 1.f);
  bool changed = false;
  const char* labels[2] = {"Send files", "Download a file"};
  for (int half = 0; half < 2; ++half) {
    const ImVec2 a(min.x + half * w / 2 + 3, min.y + 3);
    const ImVec2 b(min.x + (half + 1) * w / 2 - 3, max.y - 3);
    ImGui::SetCursorScreenPos(a);
    const bool clicked = ImGui::InvisibleButton(labels[half], ImVec2(b.x - a.x, b.y - a.y));
    const bool hovered = ImGui::IsItemHovered();
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const bool selected = p.download_mode == (half == 1);
    ImFont* f = font(selected ? Family::Bold : Family::Proportional, 13.5f);
    if (selected) {
      dl->AddRectFilled(a, b, u32(WIDGET), 6.f);
      dl->AddRect(a, b, u32(BORDER_HOVER), 6.f, 0, 1.f);
    } else if (hovered) {
      dl->AddRectFilled(a, b, u32(scale(CARD, 0.7f)), 6.f);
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

void code_strip(const std::string& code) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(min.x + 14, min.y + 10));
  ImGui::BeginGroup();
  text("Verify code", Family::Proportional, 13.f, MUTED);
  ImGui::SameLine();
  text(code, Family::Monospace, 18.f, ACCENT);
  ImGui::SameLine();
  text("— should match what their screen shows", Family::Proportional, 13.f, MUTED);
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + 10;
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(min, ImVec2(min.x + w, bottom), u32(scale(ACCENT, 0.08f)), 8.f);
  dl->AddRect(min, ImVec2(min.x + w, bottom), u32(scale(ACCENT, 0.3f)), 8.f, 0, 1.f);
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(min.x, bottom));
  ImGui::Dummy(ImVec2(w, 0));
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
  if (!s.start_session) return set_error(s, std::string(NO_REMOTE));
  const auto start = std::get<StartSession>(plan);
  set_error(s, std::nullopt);
  auto sink = begin_attempt(p, s, start.id);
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

EventSink begin_attempt(Pages& p, PageServices& s, uint32_t id) {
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
  auto sink = watched_sink(s.bridge->sink(), attempt.watch);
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
  begin_busy(s, false);
  SendJob job;
  job.sink = begin_attempt(p, s, plan->id);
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
  begin_busy(s, true);
  DownloadJob job;
  job.sink = begin_attempt(p, s, plan->id);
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

void connect_card(Pages& p, PageServices& s) {
  bool busy = false;
  std::optional<std::string> last_code, last_error;
  {
    auto st = s.bridge->state().lock();
    busy = st->busy;
    last_code = st->last_code;
    last_error = st->last_error;
  }
  {
    bool enter = false;
    if (ImGui::GetContentRegionAvail().x >= 520.f) {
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
      gap(4.f);
      enter = password_field(p);
    }
    if (p.show_address || !p.address.empty()) {
      gap(4.f);
      caption("IP address — only needed if their ID can't be found");
      input("##address", p.address, "192.168.1.25", true);
    } else if (link_button("+ Connect by IP address instead").clicked) {
      p.show_address = true;
    }
    gap(10.f);
    if (tab_selector(p)) set_error(s, std::nullopt);
    gap(6.f);
    if (p.download_mode) {
      caption("File on their computer (inside their shared folder)");
      input("##remote-path", p.remote_path, "logs\\support.log", false);
      gap(4.f);
      caption("Save to");
      const float row_w = ImGui::GetContentRegionAvail().x;
      ImGui::PushItemWidth(row_w - 104.f);
      ImGui::BeginGroup();
      ImGui::SetNextItemWidth(row_w - 104.f);
      ImGui::BeginChild("##save-to-box", ImVec2(row_w - 104.f, font(Family::Proportional, 14.f)->FontSize + 20.f),
                        false, ImGuiWindowFlags_NoScrollbar);
      input("##save-to", p.save_to, "Folder", false);
      ImGui::EndChild();
      ImGui::EndGroup();
      ImGui::PopItemWidth();
      ImGui::SameLine(0, 8.f);
      if (secondary_button("Browse…", 96.f).clicked && s.shell.pick_folder) {
        if (auto dir = s.shell.pick_folder()) p.save_to = dir->string();
      }
    } else {
      drop_zone(p, s);
    }
    gap(12.f);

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
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10.f, ImGui::GetStyle().ItemSpacing.y));
    const float bw = (ImGui::GetContentRegionAvail().x - 10.f) / 2;
    const auto rc = primary_button("Remote Control", bw, row.remote_enabled);
    if (rc.hovered) {
      tooltip(!s.start_session ? NO_REMOTE
              : row.remote_enabled ? "See their screen and use their mouse and keyboard"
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

    if (last_code && (busy || (p.queue_run && p.queue_run->running.load()))) {
      gap(10.f);
      code_strip(*last_code);
    }
    if (last_error) {
      gap(10.f);
      notice(*last_error, RED);
    }
  }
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
