#pragma once
// What the session window's toolbar, status screen and notice show, as texts
// and lists the drawing code walks. Pure.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vl_proto/remote/messages.h"
#include "vlx_desk/app/overlay_rules.h"
#include "vlx_desk/remote/session_rules.h"

namespace vlx_desk::remote {

using app::Tone;
using vl_proto::remote::MonitorInfo;

// ---- toolbar ----

// What the toolbar is drawn from, copied once per frame.
struct ToolbarFacts {
  bool live = false;
  std::string partner;
  float fps = 0;
  uint64_t rate = 0;                // bytes per second
  std::optional<std::string> code;  // the connection's verification code
  bool input_allowed = false;
  bool grants_known = false;  // the host's Hello has arrived
  bool files_allowed = false;
  bool files_open = false;
  size_t unfinished_rows = 0;  // transfer rows Waiting or Active
  bool full_screen = false;
  bool fit = true;
  std::vector<MonitorInfo> monitors;
  uint64_t monitor = 0;
};

// "{:.0} fps · {}/s" with the size text of the rate, then " · code {}" with a
// code and " · view only" without input.
std::string stats_text(float fps, uint64_t rate, const std::optional<std::string>& code, bool input_allowed);

enum class ToolAction : uint8_t { Disconnect, Files, FullScreen, Fit, CtrlAltDel, Win, Monitor };

struct ToolItem {
  ToolAction action = ToolAction::Disconnect;
  std::string label;  // empty for the monitor picker (it shows monitor_preview)
  bool enabled = true;
  std::optional<std::string> hover;
  bool operator==(const ToolItem&) const = default;
};

struct Toolbar {
  Tone dot = Tone::Amber;  // green while live
  std::string partner;
  std::optional<std::string> stats;  // only while live
  // The command group in the order its items are added from the right edge
  // leftwards: Disconnect first (rightmost), the monitor picker last.
  std::vector<ToolItem> items;
};
Toolbar toolbar(const ToolbarFacts& f);

// "Screen {}{} · {}×{}": number from 1, " (main)" for the primary monitor.
std::string monitor_label(size_t index, const MonitorInfo& m);
// The closed picker's text: the current monitor's label, empty when the index is outside the list.
std::string monitor_preview(const std::vector<MonitorInfo>& monitors, uint64_t current);
// The monitor to ask the host for when line `clicked` is chosen; none for the current one.
std::optional<uint64_t> monitor_choice(uint64_t current, size_t clicked);

// ---- status screen ----

struct StatusScreen {
  bool ended = false;  // false: busy indicator and Cancel; true: Back
  std::string title;
  std::string detail;
  std::string code;  // the verification code while the partner decides; empty when not known yet
  bool operator==(const StatusScreen&) const = default;
};
// The status screen the central panel shows instead of the picture, or none
// while the session is live.
std::optional<StatusScreen> status_screen_for(const Phase& phase, const std::optional<std::string>& ended,
                                              const std::string& partner);
inline const char* status_button(bool ended) { return ended ? "Back" : "Cancel"; }
// The status box: min(available − 32, 420) wide, 220 high.
float status_box_width(float available_width);
inline constexpr float STATUS_BOX_HEIGHT = 220;

inline constexpr const char* WAITING_FOR_PICTURE = "Waiting for the first picture…";

// ---- notice ----

inline constexpr float NOTICE_WIDTH = 520;

}  // namespace vlx_desk::remote
