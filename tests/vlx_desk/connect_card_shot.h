#pragma once
// The connect card as a person at the program's main window sees it: whether
// the whole verification code strip is in sight, and where the action row's
// buttons are once the page shows them; and the partner's particulars, as
// the test peer prints them, typed into it.
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "theme_colours.h"

namespace vl_test::connect_card {

using namespace theme_colours;

// The strip's fill and outline over the card, as the screen shows them.
inline constexpr Rgb STRIP_FILL = rgb(0x10273E), STRIP_EDGE = rgb(0x0B5078);
inline constexpr int STRIP_MIN_FILL = 30;  // rows of fill between its two outlines

// The whole strip is in the window: a column near the window's right end,
// beyond the strip's text, crosses its fill from the top outline to the
// bottom one, both inside the window, and the code's digits show in accent
// between them.
inline bool whole_strip(const Shot& s) {
  const int x = s.width() - 80;
  for (int y = 1; y < s.height(); ++y) {
    if (s.at(x, y) != STRIP_FILL || s.at(x, y - 1) != STRIP_EDGE) continue;
    int end = y;
    while (end < s.height() && s.at(x, end) == STRIP_FILL) ++end;
    if (end - y >= STRIP_MIN_FILL && end < s.height() && s.at(x, end) == STRIP_EDGE) {
      int code = 0;  // the digits' strokes, drawn in accent over the fill
      for (int cy = y; cy < end; ++cy)
        for (int cx = 260; cx < x; ++cx) {
          const Rgb p = s.at(cx, cy);
          code += p.r < 40 && p.g > 150 && p.b > 200;
        }
      return code > 40;
    }
  }
  return false;
}

// The middle row of the first enabled button (accent fill) that covers the
// columns x0 to x1 for at least 20 rows; none while the page shows none there.
inline std::optional<int> button_row(const Shot& s, int x0, int x1) {
  int run = 0;
  for (int y = 0; y < s.height(); ++y) {
    run = s.count(x0, y, x1, y + 1, ACCENT) == x1 - x0 ? run + 1 : 0;
    if (run >= 20 && (y + 1 == s.height() || s.count(x0, y + 1, x1, y + 2, ACCENT) != x1 - x0)) return y - run / 2;
  }
  return std::nullopt;
}

// Columns of the action row's buttons, away from their labels, at any width
// the window allows: Remote Control's left end, and the second button's
// right end.
inline std::pair<int, int> remote_control_columns(const Shot&) { return {265, 300}; }
inline std::pair<int, int> second_button_columns(const Shot& s) { return {s.width() - 100, s.width() - 75}; }

// Clicks a button of the action row as a person would: where it shows, or
// after scrolling the page down to it when the window is too short for it.
inline bool press(const XUser& user, Window w, std::pair<int, int> (*columns)(const Shot&)) {
  Shot s = user.shot(w);
  const auto [x0, x1] = columns(s);
  auto y = button_row(s, x0, x1);
  if (!y) {
    user.xdo({"mousemove", "--window", std::to_string(w), "600", "300"});
    user.xdo({"click", "--repeat", "40", "--delay", "10", "5"});
    bool shown = eventually([&, x0 = x0, x1 = x1] {
      s = user.shot(w);
      y = button_row(s, x0, x1);
      return y.has_value();
    }, std::chrono::seconds(5));
    if (!shown) return false;
  }
  user.click(w, (x0 + x1) / 2, *y);
  return true;
}

// What a person needs to reach the test peer by its address.
struct Partner {
  std::string id, password, port;
};

// The particulars the peer prints to `peer_out` once its agent is ready;
// none if it has not printed them within the wait.
inline std::optional<Partner> partner_of(const std::filesystem::path& peer_out) {
  std::smatch m;
  std::string out;
  const bool printed = eventually([&] {
    std::ifstream in(peer_out);
    std::stringstream all;
    all << in.rdbuf();
    out = all.str();
    return std::regex_search(out, m, std::regex("ID (\\d+) PASSWORD (\\S+) PORT (\\d+)"));
  });
  if (!printed) return std::nullopt;
  return Partner{m[1], m[2], m[3]};
}

// Types the partner's ID and password into the card, and its address after
// opening the address field, on a main window tall enough to show them all.
inline void type_partner(const XUser& user, Window w, const Partner& p) {
  user.type(w, 420, 392, p.id);
  user.type(w, 757, 392, p.password);
  user.click(w, 370, 430);  // "+ Connect by IP address instead"
  user.type(w, 590, 459, "127.0.0.1:" + p.port);
}

}  // namespace vl_test::connect_card
