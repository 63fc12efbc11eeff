#pragma once
// The files panel of a session window without the window: its state, when it
// opens by itself, what each transfer row and the section heading show, and
// the panel's fixed texts. Rows are the in-session transfer rows the viewer
// loop keeps; the main window's controlled banner draws its rows the same way.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vl_session/files/board.h"
#include "vlx_desk/app/overlay_rules.h"
#include "vlx_desk/remote/plan_send.h"

namespace vlx_desk::files_panel {

using app::Tone;
using vl_session::files::FileTransfer;
using vl_session::files::RowState;

// The panel's state inside one session window.
struct FilesPanel {
  std::filesystem::path folder;     // where files from the partner are saved
  std::optional<std::string> note;  // of the last send selection
  uint64_t seen_incoming = 0;       // incoming rows counted at the last frame
  bool open = false;
};

// Opens the panel when the partner has started sending another file (the
// number of incoming rows grew), and remembers the number, also when it fell,
// so that the next file after "Clear finished" opens it again. Never closes it.
void auto_open(FilesPanel& panel, const std::vector<FileTransfer>& rows);

// A send selection's note replaces the earlier one; a plan without a note clears it.
inline void take_note(FilesPanel& panel, const SendPlan& plan) { panel.note = plan.note; }

inline bool unfinished(const FileTransfer& r) { return !r.state.is_final(); }
size_t unfinished_count(const std::vector<FileTransfer>& rows);

// One transfer row as drawn. Texts that came from the partner (names, its
// failure messages) are made safe to draw on one line.
struct RowView {
  std::string name;
  const char* arrow = "↑";  // "↑" outgoing (accent), "↓" incoming (green)
  Tone arrow_tone = Tone::Accent;
  bool cancel = false;                     // unfinished: a Cancel button
  std::optional<std::filesystem::path> show;  // a received file's path: a Show button
  std::optional<float> progress;           // Waiting or Active: done / size, 0 for size 0
  std::string status;
  Tone status_tone = Tone::Muted;
};
RowView row_view(const FileTransfer& row);

// The heading of the transfer section (drawn only with rows).
struct TransfersHeading {
  std::optional<std::string> in_progress;  // "{} in progress" with unfinished rows
  bool clear_finished = false;             // offered with finished rows
};
TransfersHeading transfers_heading(const std::vector<FileTransfer>& rows);

// "Clear finished": the unfinished rows, in their order.
void clear_finished(std::vector<FileTransfer>& rows);

// Under "Get from them": how files from the partner arrive.
std::string privacy_text(bool host_sends);

inline constexpr const char* SEND_CAPTION =
    "They go to the Downloads/Vorlan folder on their computer. You can also drop files onto this window.";

}  // namespace vlx_desk::files_panel
