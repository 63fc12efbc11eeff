#pragma once
// The recent-partners pop-up of the partner ID field as a state machine over
// one frame's input: what opens and closes it, which row is highlighted, and
// what is chosen or removed. The drawing feeds it the frame's facts and draws
// what it says; nothing here touches the toolkit.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vlx_desk::app {

struct PopupState {
  bool open = false;       // kept by the window, not by the toolkit's pop-up stack
  bool show_all = false;   // opened with the chevron: every partner is listed
  size_t pick = 0;         // highlighted row
  // Clicks on the drawn pop-up, handed to the next frame's machine.
  std::optional<size_t> row_clicked;
  std::optional<size_t> remove_clicked;
};

// What happened to the field and the pop-up this frame. Keys count once per
// frame however many presses (auto-repeats included) the frame holds.
struct PopupInput {
  bool has_partners = false;
  bool chevron_clicked = false;
  bool field_gained_focus = false;
  bool pointer_on_chevron = false;
  bool text_changed = false;
  bool field_lost_focus = false;
  bool field_has_focus = false;
  bool tab = false;
  bool arrow_down = false;
  bool arrow_up = false;
  bool enter = false;
  bool escape = false;
  bool click_outside = false;  // a click outside the field, the chevron and the pop-up
  std::optional<size_t> row_clicked;
  std::optional<size_t> remove_clicked;
};

struct PopupOutcome {
  std::string query;                 // what the list is matched against
  size_t count = 0;                  // rows listed
  std::optional<size_t> choose;      // index into the listed rows
  std::optional<size_t> remove;      // index into the listed rows
  bool focus_field = false;          // give the text field the keyboard focus
  bool repaint = false;              // opened only now: show it at once
};

// One frame. `matches` gives the number of partners listed for a query.
// Returns what to draw and do; `state` carries over to the next frame.
PopupOutcome popup_frame(PopupState& state, const PopupInput& in, std::string_view typed,
                         const std::function<size_t(std::string_view)>& matches);

}  // namespace vlx_desk::app
