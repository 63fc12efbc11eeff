#pragma once
// The main window's application object: the shared handles that link the
// window to the session layer, the texts of the pages' fields, and the small
// pieces of window state that live from one frame to the next. GUI thread only.
//
// The frame loop (`update`) calls, in a fixed order, one function per piece of
// the window. Pieces of other files: the controlled banner, the session
// windows, the connect card and its neighbours, the transfers page, the
// approval dialog and toast, and the incoming card.
#include <imgui.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vlx_desk/app/pages.h"
#include "vlx_desk/recent.h"
#include "vlx_desk/runtime.h"
#include "vlx_desk/settings.h"
#include "vlx_desk/shell.h"
#include "vlx_desk/state.h"
#include "vlx_desk/window_host.h"

namespace vlx_desk {

namespace app {

inline constexpr const char* VERSION = "0.1.0";
// The maker's web site; "privacy" and "terms" are pages under it.
inline constexpr const char* SITE = "https://vorlan.invalid";

enum class Page : uint8_t { Connect, Transfers, Settings };

class DeskApp {
 public:
  // Installs fonts, style and logo in the main window and loads the recent partners.
  DeskApp(WindowHost& host, std::shared_ptr<Bridge> bridge, std::shared_ptr<Runtime> runtime,
          std::filesystem::path identity_path, std::filesystem::path settings_path, Settings settings,
          std::unique_ptr<Shell> shell);

  // One frame of the main window, inside its ImGui frame.
  void update();

  // ---- The pieces, in frame order ----
  void take_reports();
  void remember_partner();
  void take_drops();
  void pace_repaints();
  void controlled_banner_step();  // banner panel and its action
  void show_sessions();           // one native window per open session
  void sidebar();
  void body();
  void overlays();                // approval dialog or attempt toast
  void incoming_card();           // arrivals, last

  // ---- Pages and cards ----
  void connect_page();
  void keep_code_in_sight();
  void transfers_page();
  void settings_page();
  void this_computer();
  void connection_card(const std::optional<RelayState>& relay);
  // The Settings page's two changes: pick and save the receive folder, save
  // the server field; each leaves its note.
  void change_receive_folder();
  void save_relay();
  // Connect page cards drawn by other files.
  void sessions_card();
  void connect_card();
  void queue_card();
  void recent_activity(const std::vector<Transfer>& rows);
  void transfer_history(const std::vector<Transfer>& rows);
  // Queues dropped or picked paths for sending.
  void add_paths(std::vector<std::filesystem::path> paths);

  // ---- Fields (names as the rest of the window uses them) ----
  WindowHost& host;
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<Runtime> runtime;
  std::unique_ptr<Shell> shell;
  std::filesystem::path identity_path;
  std::filesystem::path settings_path;
  Settings settings;
  std::string relay_text;
  std::optional<std::string> server_note;
  std::optional<std::string> folder_note;
  Page page = Page::Connect;
  ImTextureID logo = nullptr;
  ImVec2 logo_size{};
  Recent recent;
  // The connect card's fields, the send queue, open sessions, banner and
  // arrivals state (app/pages.h).
  Pages pages;
  std::shared_ptr<std::atomic<uint64_t>> clipboard_owner = std::make_shared<std::atomic<uint64_t>>(0);
  std::optional<std::pair<std::string, Clock::time_point>> copied;
  // Height of the controlled banner in this frame; the sidebar and the page start below it.
  float banner_height = 0;
  // What the pages use of the window, refreshed each frame.
  PageServices& services();
  PageServices page_services;
  // The clock the window reads (tests move it).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// ---- Shared drawing helpers ----
void page_header(std::string_view title, std::string_view subtitle);
void divider();
void paint_icon(ImDrawList* dl, ImVec2 min, ImVec2 max, uint8_t icon, theme::Rgba colour);
// Opens a folder, or the folder of a file (or of a path that does not exist).
void reveal(Shell& shell, const std::filesystem::path& path);
// One row of the Settings page: caption and value on the left, actions at the right end.
void setting_row(const char* id, std::string_view label, std::string_view value,
                 const std::function<void()>& actions);
// The computer's name: COMPUTERNAME, else HOSTNAME, else the host's name, else "This PC".
std::string hostname();

}  // namespace app
}  // namespace vlx_desk
