#include "vlx_desk/remote/toolbar_rules.h"

#include <algorithm>
#include <cstdio>

#include "vlx_desk/text.h"

namespace vlx_desk::remote {

std::string stats_text(float fps, uint64_t rate, const std::optional<std::string>& code, bool input_allowed) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f fps · ", static_cast<double>(fps));
  std::string s = buf + size_text(rate) + "/s";
  if (code) s += " · code " + *code;
  if (!input_allowed) s += " · view only";
  return s;
}

Toolbar toolbar(const ToolbarFacts& f) {
  Toolbar t;
  t.dot = f.live ? Tone::Green : Tone::Amber;
  t.partner = f.partner;
  t.items.push_back({ToolAction::Disconnect, "Disconnect", true, std::nullopt});
  if (!f.live) return t;
  t.stats = stats_text(f.fps, f.rate, f.code, f.input_allowed);

  ToolItem files{ToolAction::Files, "Files", f.files_allowed, std::nullopt};
  if (f.files_open) {
    files.label = "Hide files";
  } else if (f.unfinished_rows > 0) {
    files.label = "Files · " + std::to_string(f.unfinished_rows);
  }
  if (f.files_allowed) {
    files.hover = "Send files to this computer, and see the files they send you";
  } else if (!f.grants_known) {
    // Before the host has said what it allows, nothing is known about its version.
    files.hover = "Files can be sent once the other computer is ready";
  } else {
    files.hover = "This computer needs a newer Vorlan to transfer files";
  }
  t.items.push_back(std::move(files));
  t.items.push_back({ToolAction::FullScreen, f.full_screen ? "Exit full screen" : "Full screen", true, std::nullopt});
  t.items.push_back({ToolAction::Fit, f.fit ? "Actual size" : "Fit to window", true, std::nullopt});
  if (f.input_allowed) {
    t.items.push_back({ToolAction::CtrlAltDel, "Ctrl+Alt+Del", true, "Send Ctrl+Alt+Del to the remote computer"});
    t.items.push_back({ToolAction::Win, "Win", true, "Press the Windows key on the remote computer"});
  }
  if (f.monitors.size() > 1) t.items.push_back({ToolAction::Monitor, "", true, std::nullopt});
  return t;
}

std::string monitor_label(size_t index, const MonitorInfo& m) {
  return "Screen " + std::to_string(index + 1) + (m.primary ? " (main)" : "") + " · " + std::to_string(m.width) +
         "×" + std::to_string(m.height);
}

std::string monitor_preview(const std::vector<MonitorInfo>& monitors, uint64_t current) {
  if (current >= monitors.size()) return {};
  return monitor_label(static_cast<size_t>(current), monitors[static_cast<size_t>(current)]);
}

std::optional<uint64_t> monitor_choice(uint64_t current, size_t clicked) {
  if (clicked == current) return std::nullopt;
  return clicked;
}

std::optional<StatusScreen> status_screen_for(const Phase& phase, const std::optional<std::string>& ended,
                                              const std::string& partner) {
  switch (phase.kind) {
    case Phase::Kind::Connecting:
      return StatusScreen{false, "Connecting…",
                          "Waiting for the person at " + partner + " to accept. They will see a request on their screen.",
                          phase.text};
    case Phase::Kind::Connected:
      if (!ended) return std::nullopt;
      return StatusScreen{true, "Session ended", *ended, {}};
    case Phase::Kind::Failed: break;
  }
  return StatusScreen{true, "Could not connect", phase.text, {}};
}

float status_box_width(float available_width) { return std::min(available_width - 32.0f, 420.0f); }

}  // namespace vlx_desk::remote
