// The Connect page's first card: this computer's ID and password.
#include "vl_core/identity.h"
#include "vlx_desk/app/desk_app.h"
#include "vlx_desk/app/view.h"

namespace vlx_desk::app {

using namespace theme;

namespace {

// One credential in a field-coloured frame `width` wide at the cursor; its height.
float credential(const CredentialView& v, float width, std::optional<std::pair<std::string, Clock::time_point>>& copied,
                 Clock::time_point now) {
  ImGui::PushID(v.label.c_str());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  const float inner_left = start.x + 16, inner_right = start.x + width - 16;
  ImGui::SetCursorScreenPos(ImVec2(inner_left, start.y + 12));
  caption(v.label);
  const float caption_top = ImGui::GetItemRectMin().y, caption_bottom = ImGui::GetItemRectMax().y;
  if (v.copied) {
    const ImVec2 ts = text_size("Copied", Family::Bold, 13.f);
    ImGui::SetCursorScreenPos(ImVec2(inner_right - ts.x, caption_top));
    text("Copied", Family::Bold, 13.f, GREEN);
  } else if (v.value) {
    const ImVec2 ts = text_size("Copy", Family::Bold, 13.f);
    ImGui::SetCursorScreenPos(ImVec2(inner_right - ts.x - 16, caption_top - 5));
    if (link_button("Copy").clicked) {
      ImGui::SetClipboardText(clipboard_text(v).c_str());
      copied = std::pair{v.short_label, now};
    }
  }
  const float row_top = caption_bottom + 8 - 4;
  const bool has = v.display.has_value();
  const std::string shown_text = has ? *v.display : "— — —";
  const ImVec2 ts = text_size(shown_text, Family::Monospace, v.size);
  ImGui::SetCursorScreenPos(ImVec2(inner_left, row_top + (40 - ts.y) * 0.5f));
  text(shown_text, Family::Monospace, v.size, has ? v.colour : HINT);
  if (has) {
    // Strong: drawn a second time one pixel to the right.
    ImFont* f = font(Family::Monospace, v.size);
    dl->AddText(f, f->FontSize, ImVec2(ImGui::GetItemRectMin().x + 1, ImGui::GetItemRectMin().y), u32(v.colour),
                shown_text.c_str());
  }
  const float bottom = row_top + 40 + 12;
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(start, ImVec2(start.x + width, bottom), u32(FIELD), 8.f);
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, bottom - start.y));
  ImGui::PopID();
  return bottom - start.y;
}

}  // namespace

void DeskApp::this_computer() {
  std::optional<std::string> id_text, password_text, agent_error, discovery_error;
  {
    auto s = bridge->state().lock();
    if (s->device_id) id_text = vl_core::DeviceId::display(*s->device_id);
    password_text = s->password;
    agent_error = s->agent_error;
    discovery_error = s->discovery_error;
  }
  const auto t = now();
  const CredentialView id = id_credential(id_text, copied, t);
  const CredentialView pw = password_credential(password_text, id_text.has_value(), copied, t);
  const float avail = ImGui::GetContentRegionAvail().x;
  if (avail >= CREDENTIAL_COLUMNS_MIN) {
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float w = (avail - spacing) * 0.5f;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float h1 = credential(id, w, copied, t);
    ImGui::SetCursorScreenPos(ImVec2(start.x + w + spacing, start.y));
    const float h2 = credential(pw, w, copied, t);
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(avail, std::max(h1, h2)));
  } else {
    credential(id, avail, copied, t);
    gap(6.f);
    credential(pw, avail, copied, t);
  }
  if (agent_error) {
    gap(8.f);
    notice(*agent_error, RED);
  }
  if (discovery_error) {
    gap(8.f);
    notice("Automatic discovery is off (" + *discovery_error +
               "). Partners can still connect using this PC's IP address.",
           AMBER);
  }
}

}  // namespace vlx_desk::app
