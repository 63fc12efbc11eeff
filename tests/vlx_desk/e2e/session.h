#pragma once
// Two copies of the program as two people use them: one controls, the other
// is controlled. This header knows where the windows keep their controls and
// how to read what they show; the tests say what must happen.
#include <optional>
#include <string>

#include "e2e/screen_text.h"
#include "e2e/world.h"
#include "theme_colours.h"

namespace vl_e2e {

using namespace vl_test::theme_colours;
// The session window: toolbar fill, the fill around the picture.
inline constexpr Rgb BAR = rgb(0x070D1B), AROUND = rgb(0x050709);
inline constexpr int TOOLBAR = 48;

struct Credentials {
  std::string id;        // nine digits
  std::string password;  // "1234-5678"
};

// The controlled program's ID and one-time password, through its Copy links
// and the clipboard.
std::optional<Credentials> read_credentials(Program& host);

// The ID in the this-computer card, read off the screen; the reader's own
// check against the copied ID.
std::string id_on_screen(Program& host);

// The approval dialog of an incoming request, while it shows.
struct Approval {
  Box accept;        // the Accept button, in the window
  Box decline;       // the Decline button
  std::string code;  // the verification code as the dialog shows it
};
std::optional<Approval> approval_dialog(Program& host);
// The approval dialog once it has stood still for a moment, as when a person
// has read the code and presses Accept; none when it did not within `limit`.
std::optional<Approval> steady_approval_dialog(Program& host,
                                               std::chrono::milliseconds limit = std::chrono::seconds(20));

// Where the Connect card's Remote Control button is in the main window.
Box remote_control_button(Program& ctrl);

// Fills the Connect card: partner ID, password and address.
void fill_connect_card(Program& ctrl, const Credentials& c, const std::string& address);

// The controlling person presses Remote Control for the partner whose
// credentials are read off the controlled program's window; the controlled
// person waits for the dialog to stand still and accepts.
struct Connected {
  std::optional<Window> window;  // the new session window
  std::string host_code;         // the code in the approval dialog
  std::string waiting_code;      // the code on the session window while the partner decided
  Clock::time_point accepted;
  bool unavailable = false;  // no window but the card's error line: this build has none
  std::string failure;       // what did not happen
};
Connected connect_people(Program& ctrl, Program& host, const std::string& address, int window_x, int window_y);

// As far as `connect_people` goes before the Accept: the session window is
// open and connecting, and the partner's dialog has stood still. The
// dialog's place, when it showed.
std::optional<Approval> ask_for_control(Program& ctrl, Program& host, const std::string& address, int window_x,
                                        int window_y, Connected& out);

// The banner of a controlled program: whether it shows, and its Disconnect
// button.
bool banner_shown(Program& host);
std::optional<Box> banner_disconnect(Program& host);

// Where a label in `fg` is drawn inside `within` of a window's picture, on
// whatever fill is most common there; the box of its ink, or nothing when no
// place matches well.
std::optional<Box> find_label(const Picture& p, const Box& within, const std::string& text, Family family,
                              float requested_size, Rgb fg = TEXT);

// One session window of the controlling program.
class SessionWindow {
 public:
  SessionWindow(Program& ctrl, Window w) : ctrl_(&ctrl), w_(w) {}
  Window id() const { return w_; }
  Picture shot() { return ctrl_->screen().shot(w_); }
  Picture shot(const Box& b) { return ctrl_->screen().shot(w_, b); }
  // The picture's rectangle in the window, as drawn (empty before the first
  // picture).
  Box picture_box();
  // The toolbar's buttons, found by their fills: Disconnect at the right
  // edge, the others left of it in the toolbar's order.
  std::optional<Box> disconnect_button();
  std::vector<Box> tool_buttons();
  // The code shown in the toolbar's statistics text.
  std::string code_in_toolbar();
  // The Cancel button of the screen shown while connecting.
  std::optional<Box> cancel_button();
  // The status page's detail text contains `text`.
  bool status_says(const std::string& title, const std::string& detail_prefix, double* score = nullptr);

 private:
  Program* ctrl_;
  Window w_;
};

}  // namespace vl_e2e
