#pragma once
// What the main window's pieces show, worked out from copies of the state;
// the drawing code only lays these out.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vlx_desk/app/texts.h"
#include "vlx_desk/state.h"
#include "vlx_desk/text.h"
#include "vlx_desk/theme.h"

namespace vlx_desk::app {

// ---- Sidebar status block ----
struct StatusView {
  std::string_view title;
  theme::Rgba colour;
  std::string_view detail;
  bool operator==(const StatusView&) const = default;
};
// An agent error means no agent runs, also when it failed after being ready.
StatusView status_of(bool id_known, bool agent_error, const std::optional<RelayState>& relay,
                     std::string_view relay_setting);

// In-progress rows: the Transfers badge.
size_t in_progress(const std::vector<Transfer>& rows);

// ---- Transfer rows ----
struct RowLine {
  std::string text;
  theme::Rgba colour;
  bool operator==(const RowLine&) const = default;
};
// What a row shows of its state: the pill, the colour of pill and bar, and
// the lines under the bar. Verified rows have no bar.
struct RowLook {
  std::string pill;
  theme::Rgba colour;
  bool bar = true;
  std::vector<RowLine> lines;
  bool operator==(const RowLook&) const = default;
};
// Whether no pause can hold a send at `stage` any more: the send tests its
// pause before each chunk, and from its last one on goes straight to the
// partner's answer. The send says so itself; what it reports as done is what
// the partner acknowledged, which on a slow line lags what was written by
// seconds, so the count cannot tell.
inline bool past_pauses(Event::Stage stage) { return stage >= Event::Stage::LastChunk; }

// What a send says of its user's pause, on its row and on the queue card
// alike: nothing while no pause is asked for; paused once the pause holds
// it; finishing while a pause is asked for but the send is into its last
// chunk; else pausing while its chunk still goes.
enum class PauseNote { None, Pausing, Paused, Finishing };
PauseNote pause_note(Event::Pause where, bool last_chunk);
// The line under the bar; empty for None.
std::string_view pause_text(PauseNote note);

// An interrupted row whose file has gone on in a later row reads as
// resumed, not as waiting for the user to connect again; an interrupted
// row that knows what ended its connection says so under the hint. A send
// whose pause was asked for says so (`pause_note`); one that has sent
// everything says what it waits for: the partner's check, or, over the
// relay, the partner's answer. A row of unknown size (an older history line)
// has no bar: an empty or a full one would claim how far it got.
RowLook row_look(const Transfer& row);
// The arrow of a row's tile: down for a received file, up for a sent one,
// none when the row cannot tell (an older history line).
enum class Arrow { Up, Down, None };
Arrow row_arrow(const Transfer& row);
// The facts of a row's details line, its rate the recent one at `now`
// (none while a pause holds the send or it waits for the partner's answer).
RowFacts row_facts(const Transfer& row, Clock::time_point now);

// ---- Page column ----
struct Column {
  float width = 0;
  float margin = 0;
};
Column column_of(float available);

// ---- Verification code strip ----
// A stretch of the screen from `top` down to `bottom`, in points.
struct Span {
  float top = 0;
  float bottom = 0;
};
// Room kept between the strip and the edge of the page's visible area.
inline constexpr float STRIP_MARGIN = 12;
// The page's scroll that shows the whole strip with STRIP_MARGIN around it,
// given the scroll now, the largest the page allows, the visible area and
// the strip on screen; none when it is in sight already or no scroll within
// the page's range brings it closer. The person who compares the codes must
// not have to look for them, whatever the window's size or the cards above
// it: the page follows the strip. An area too short for it shows its top.
std::optional<float> scroll_to_show(float scroll, float max_scroll, Span view, Span strip);

// ---- Repaint pace ----
// The main window's next paint: 100 ms while an outgoing job or a transfer
// runs, else 700 ms.
double repaint_interval(bool busy, const std::vector<Transfer>& rows);

// ---- This-computer card ----
inline constexpr std::chrono::seconds COPIED_FEEDBACK{2};
using Copied = std::optional<std::pair<std::string, Clock::time_point>>;
bool copied_active(const Copied& copied, std::string_view label, Clock::time_point now);

struct CredentialView {
  std::string label;       // "Your ID" / "Password"
  std::string short_label; // "ID" / "Password"
  bool copied = false;
  std::optional<std::string> value;    // what Copy puts on the clipboard
  std::optional<std::string> display;  // none: the placeholder
  float size = 30;
  theme::Rgba colour;
  bool operator==(const CredentialView&) const = default;
};
CredentialView id_credential(const std::optional<std::string>& id_text, const Copied& copied, Clock::time_point now);
CredentialView password_credential(const std::optional<std::string>& password, bool id_known, const Copied& copied,
                                   Clock::time_point now);
// The clipboard text of a credential: the ID's digits without spaces, the password as shown.
std::string clipboard_text(const CredentialView& c);
// Side by side from this width on, else stacked.
inline constexpr float CREDENTIAL_COLUMNS_MIN = 520;

// ---- Settings page ----
bool relay_save_enabled(std::string_view field, std::string_view saved);
// The server status notice under the field: its text and colour, or none.
std::optional<std::pair<std::string, theme::Rgba>> relay_notice(const std::optional<RelayState>& relay,
                                                                std::string_view saved);
inline constexpr size_t SETTINGS_LOG_LINES = 60;

using vlx_desk::trim;

}  // namespace vlx_desk::app
