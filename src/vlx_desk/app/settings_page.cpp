// The Settings page: the receive folder, the connection server, this
// computer's key and address, and diagnostics.
#include "vlx_desk/app/desk_app.h"
#include "vlx_desk/app/view.h"
#include "vlx_desk/text.h"

namespace vlx_desk::app {

using namespace theme;
namespace fs = std::filesystem;

namespace {

std::string saved_note(const std::optional<std::string>& error, const char* ok) {
  return error ? "Could not save setting: " + *error : std::string(ok);
}

}  // namespace

void DeskApp::settings_page() {
  std::string fingerprint, listen;
  fs::path receive_dir;
  std::vector<std::string> log;
  {
    auto s = bridge->state().lock();
    fingerprint = s->fingerprint;
    listen = s->listen_addr;
    receive_dir = s->receive_dir;
    log.assign(s->log.begin(), s->log.begin() + std::min(SETTINGS_LOG_LINES, s->log.size()));
  }
  const fs::path history = beside(settings_path, "transfer-history.jsonl");

  page_header("Settings", "Where received files go and how this computer identifies itself.");

  card_in("##receiving", "Receiving", "Files people send you are saved here.", [&] {
    setting_row("save-to", "Save files to", receive_dir.string(), [&] {
      if (link_button("Open##receive").clicked) reveal(*shell, receive_dir);
      ImGui::SameLine();
      if (link_button("Change").clicked) change_receive_folder();
    });
    if (folder_note) {
      gap(4.f);
      notice(*folder_note, AMBER);
    }
  });
  gap(8.f);

  std::optional<RelayState> relay;
  {
    auto s = bridge->state().lock();
    relay = s->relay_status;
  }
  card_in("##server", "Connection server",
          "Lets computers on different networks reach each other. Every copy of the app must use the same server.",
          [&] { connection_card(relay); });
  gap(8.f);

  card_in("##security", "Security", "Partners see this key when they connect. If it ever changes unexpectedly, they are warned.",
          [&] {
            setting_row("key", "Device key", fingerprint, nullptr);
            divider();
            setting_row("network", "Network", listen, nullptr);
          });
  gap(8.f);

  card_in("##diagnostics", "Diagnostics", std::nullopt, [&] {
    setting_row("history", "Transfer history", history.string(), [&] {
      if (link_button("Open##history").clicked) reveal(*shell, history);
    });
    divider();
    setting_row("version", "Version", VERSION, [&] {
      if (link_button("Terms").clicked) shell->open_url(std::string(SITE) + "/terms");
      ImGui::SameLine();
      if (link_button("Privacy").clicked) shell->open_url(std::string(SITE) + "/privacy");
    });
    gap(6.f);
    ImGui::PushFont(font(Family::Proportional, 13.5f));
    ImGui::PushStyleColor(ImGuiCol_Text, u32(MUTED));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 4));
    const bool open = ImGui::CollapsingHeader("Event log");
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    ImGui::PopFont();
    if (open) {
      if (log.empty()) {
        text("Nothing yet", Family::Proportional, 12.5f, HINT);
      } else {
        // A long line wraps inside the card rather than running past it.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 2));
        ImGui::PushTextWrapPos(0.f);
        for (const auto& line : log) text(shown(line, 300), Family::Monospace, 12.5f, MUTED);
        ImGui::PopTextWrapPos();
        ImGui::PopStyleVar();
      }
    }
  });
}

void DeskApp::change_receive_folder() {
  auto picked = shell->pick_folder();
  if (!picked) return;
  settings.receive_dir = *picked;
  folder_note = saved_note(settings.save(settings_path), "Saved. Restart the app to start using the new folder.");
}

void DeskApp::save_relay() {
  settings.relay = std::string(trim(relay_text));
  server_note = saved_note(settings.save(settings_path),
                           "Saved. Connections you make use it now; restart the app so others can reach this "
                           "computer through it.");
}

void DeskApp::connection_card(const std::optional<RelayState>& relay) {
  caption("Server address");
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::BeginChild("##server-field", ImVec2(avail - 84 - 8, 40), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  input("##server-address", relay_text, "relay.example.com:7850", true);
  ImGui::EndChild();
  ImGui::SameLine(0, 8);
  const bool enabled = relay_save_enabled(relay_text, settings.relay);
  ImGui::BeginDisabled(!enabled);
  if (secondary_button("Save", 84).clicked && enabled) save_relay();
  ImGui::EndDisabled();
  gap(4.f);
  if (auto n = relay_notice(relay, settings.relay)) notice(n->first, n->second);
  if (server_note) {
    gap(4.f);
    notice(*server_note, MUTED);
  }
}

}  // namespace vlx_desk::app
