#include "e2e/session.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <thread>

namespace vl_e2e {

namespace {

// Rows of the box where at least `min_run` pixels of one row have colour c.
std::vector<int> rows_with(const Picture& p, const Box& b, Rgb c, int min_run) {
  std::vector<int> rows;
  for (int y = b.y0; y < b.y1; ++y)
    if (p.count(Box{b.x0, y, b.x1, y + 1}, c) >= min_run) rows.push_back(y);
  return rows;
}

// Bands of consecutive rows.
std::vector<std::pair<int, int>> bands(const std::vector<int>& rows) {
  std::vector<std::pair<int, int>> out;
  for (int y : rows) {
    if (!out.empty() && out.back().second == y) {
      out.back().second = y + 1;
    } else {
      out.emplace_back(y, y + 1);
    }
  }
  return out;
}

const Face& mono() {
  static Face f(FONT_MONO);
  return f;
}
const Face& ui() {
  static Face f(FONT_UI);
  return f;
}
const Face& bold() {
  static Face f(FONT_BOLD);
  return f;
}

std::string digits_only(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

Rgb dominant(const Picture& p, const Box& b) {
  std::map<uint32_t, int> n;
  for (int y = std::max(0, b.y0); y < std::min(p.height(), b.y1); ++y)
    for (int x = std::max(0, b.x0); x < std::min(p.width(), b.x1); ++x) {
      const Rgb c = p.at(x, y);
      ++n[(uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b];
    }
  uint32_t best = 0;
  int most = -1;
  for (auto [c, k] : n)
    if (k > most) {
      most = k;
      best = c;
    }
  return rgb(best);
}

}  // namespace

std::optional<Box> find_label(const Picture& p, const Box& within, const std::string& text, Family family,
                              float requested_size, Rgb fg) {
  const Face& face = family == Family::Bold ? bold() : family == Family::Mono ? mono() : ui();
  const float px = drawn_size(family, requested_size);
  const Ink page = ink_of(p, within.x0, within.y0, within.x1, within.y1, fg, dominant(p, within));
  const Found f = find_text(page, face, text, px);
  if (f.score < 0.85) return std::nullopt;
  Ink t = face.render(text, px);
  int w = 0, h = 0, x0 = t.w, y0 = t.h, x1 = 0, y1 = 0;
  for (int y = 0; y < t.h; ++y)
    for (int x = 0; x < t.w; ++x)
      if (t.at(x, y) > 0.08f) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x + 1);
        y1 = std::max(y1, y + 1);
      }
  w = x1 - x0;
  h = y1 - y0;
  const int bx = std::max(0, within.x0) + f.x, by = std::max(0, within.y0) + f.y;
  return Box{bx, by, bx + w, by + h};
}

std::optional<Credentials> read_credentials(Program& host) {
  XScreen& s = host.screen();
  auto copied = [&](int x, int y, const std::regex& form) {
    std::string clip;
    // The Copy link shows "Copied" for a while; a second click is harmless.
    for (int attempt = 0; attempt < 3; ++attempt) {
      s.click(host.main_window(), x, y);
      if (eventually([&] {
            clip = s.clipboard();
            return std::regex_match(clip, form);
          }, 3s))
        return clip;
    }
    return std::string();
  };
  Credentials c;
  c.id = copied(546, 183, std::regex("[1-9][0-9]{8}"));
  c.password = copied(881, 183, std::regex("[0-9]{4}-[0-9]{4}"));
  if (c.id.empty() || c.password.empty()) return std::nullopt;
  return c;
}

std::string id_on_screen(Program& host) {
  const Picture p = host.main_shot();
  const Ink line = ink_of(p, 260, 190, 590, 235, ACCENT, FIELD);
  return digits_only(read_digits(line, mono(), drawn_size(Family::Mono, 30.f)));
}

std::optional<Approval> approval_dialog(Program& host) {
  const Picture p = host.main_shot();
  if (!p.ok()) return std::nullopt;
  // The backdrop dims the sidebar.
  if (p.at(100, 400) == SIDEBAR) return std::nullopt;
  // The buttons: Accept is a solid band of accent; Decline left of it.
  const Box lower{0, 300, p.width(), p.height()};
  const auto accept_rows = bands(rows_with(p, lower, ACCENT, 120));
  if (accept_rows.empty()) return std::nullopt;
  const auto [by0, by1] = accept_rows.back();
  if (by1 - by0 < 20) return std::nullopt;
  Approval a;
  a.accept = p.bounds_of(Box{0, by0, p.width(), by1}, ACCENT);
  a.decline = Box{2 * a.accept.x0 - a.accept.x1 - 10, a.accept.y0, a.accept.x0 - 10, a.accept.y1};
  // The code: the accent text between the dialog's top and its buttons, the
  // lowest band of accent ink above them.
  const auto text_rows = bands(rows_with(p, Box{a.decline.x0, 150, a.accept.x1, by0 - 4}, ACCENT, 2));
  for (auto it = text_rows.rbegin(); it != text_rows.rend(); ++it) {
    if (it->second - it->first < 15) continue;  // the code is 30 pixels high
    const Ink line = ink_of(p, a.decline.x0, it->first - 3, a.accept.x1, it->second + 3, ACCENT, CARD);
    a.code = digits_only(read_digits(line, mono(), drawn_size(Family::Mono, 34.f)));
    break;
  }
  return a;
}

std::optional<Approval> steady_approval_dialog(Program& host, std::chrono::milliseconds limit) {
  std::optional<Approval> ap, last;
  const bool steady = eventually([&] {
    last = ap;
    ap = approval_dialog(host);
    return ap && last && ap->accept.x0 == last->accept.x0 && ap->accept.y0 == last->accept.y0 &&
           ap->accept.y1 == last->accept.y1;
  }, limit, std::chrono::milliseconds(150));
  if (!steady) return std::nullopt;
  return ap;
}

Box remote_control_button(Program& ctrl) {
  const Picture p = ctrl.main_shot();
  // The action row's left button, filled with accent while enabled: the
  // lowest solid band of accent in the card's left half.
  const Box left{240, 300, 595, p.height()};
  const auto rows = bands(rows_with(p, left, ACCENT, 100));
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (it->second - it->first < 20) continue;
    return p.bounds_of(Box{left.x0, it->first, left.x1, it->second}, ACCENT);
  }
  return {};
}

namespace {

// The centre row of the first input box at column x from y on: a run of the
// field colour 28 to 44 pixels high.
std::optional<int> field_row(const Picture& p, int x, int from) {
  for (int y = from; y < p.height(); ++y) {
    if (!(p.at(x, y) == FIELD)) continue;
    int end = y;
    while (end < p.height() && p.at(x, end) == FIELD) ++end;
    if (end - y >= 28 && end - y <= 44) return (y + end) / 2;
    y = end;
  }
  return std::nullopt;
}

}  // namespace

void fill_connect_card(Program& ctrl, const Credentials& c, const std::string& address) {
  XScreen& s = ctrl.screen();
  const Window w = ctrl.main_window();
  s.focus(w);
  // The card moves down while the sessions card is shown above it.
  const auto id_y = field_row(ctrl.main_shot(), 420, 250);
  if (!id_y) return;
  // Escape inside a field would undo the typing: each field is left by a
  // click on the card's plain part (beside its subtitle), and Escape then
  // closes the recent partners' list if it opened under the ID field.
  auto leave = [&] {
    s.click(w, 800, *id_y - 64);
    s.xdo({"key", "Escape"});
    std::this_thread::sleep_for(100ms);
  };
  s.type_into(w, 420, *id_y, c.id);
  leave();
  s.type_into(w, 757, *id_y, c.password);
  leave();
  // "+ Connect by IP address instead", unless the field is open already.
  auto addr_y = field_row(ctrl.main_shot(), 590, *id_y + 25);
  if (!addr_y || *addr_y > *id_y + 90) {
    s.click(w, 370, *id_y + 38);
    eventually([&] {
      addr_y = field_row(ctrl.main_shot(), 590, *id_y + 25);
      return addr_y && *addr_y < *id_y + 90;
    }, 3s);
  }
  if (!addr_y) return;
  s.type_into(w, 590, *addr_y, address);
  leave();
}

namespace {

// Pixels of the card's red error line (red text on a red-tinted fill).
int reddish(const Picture& p, const Box& b) {
  int n = 0;
  for (int y = b.y0; y < std::min(b.y1, p.height()); ++y)
    for (int x = b.x0; x < std::min(b.x1, p.width()); ++x) {
      const Rgb c = p.at(x, y);
      if (c.r > c.g + 80 && c.r > c.b + 80) ++n;
    }
  return n;
}

}  // namespace

// The code in the "Verify code" strip of a session window still waiting for
// its partner's answer, or nothing.
std::string code_while_waiting(XScreen& screen, Window w) {
  const Picture p = screen.shot(w);
  if (!p.ok()) return {};
  const Box status{p.width() / 2 - 230, TOOLBAR, p.width() / 2 + 230, p.height()};
  const auto label = find_label(p, status, "Verify code", Family::Ui, 13.f, MUTED);
  if (!label) return {};
  // The strip's own fill, just left of its text.
  const Rgb strip = p.at(label->x0 - 6, (label->y0 + label->y1) / 2);
  const Ink line = ink_of(p, label->x1 + 2, label->y0 - 10, label->x1 + 110, label->y1 + 8, ACCENT, strip);
  // The digits up to the first gap: the muted dash after them leans a little
  // towards the accent too.
  std::string out;
  for (char c : read_digits(line, mono(), drawn_size(Family::Mono, 18.f))) {
    if (c == ' ' && !out.empty()) break;
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

std::optional<Approval> ask_for_control(Program& ctrl, Program& host, const std::string& address, int window_x,
                                        int window_y, Connected& out) {
  XScreen& cs = ctrl.screen();
  auto creds = read_credentials(host);
  if (!creds) {
    out.failure = "no ID or password from the Copy links";
    return std::nullopt;
  }
  // The main window comes to the front over the session windows, and paints
  // what they covered.
  cs.raise(ctrl.main_window());
  eventually([&] { return field_row(ctrl.main_shot(), 420, 250).has_value(); }, 3s);
  fill_connect_card(ctrl, *creds, address);
  Box rc;
  eventually([&] { return !(rc = remote_control_button(ctrl)).empty(); }, 3s);
  if (rc.empty()) {
    out.failure = "no Remote Control button";
    return std::nullopt;
  }
  const auto before = cs.windows(ctrl.pid(), "Vorlan$");
  cs.click(ctrl.main_window(), (rc.x0 + rc.x1) / 2, (rc.y0 + rc.y1) / 2);
  bool refused = false;
  eventually([&] {
    for (Window x : cs.windows(ctrl.pid(), "Vorlan$"))
      if (std::find(before.begin(), before.end(), x) == before.end()) out.window = x;
    refused = !out.window && reddish(ctrl.main_shot(), Box{240, rc.y1 + 8, 980, ctrl.main_shot().height()}) > 100;
    return out.window || refused;
  }, 10s);
  if (!out.window) {
    out.unavailable = refused;
    out.failure = "no session window";
    return std::nullopt;
  }
  cs.xdo({"windowmove", std::to_string(*out.window), std::to_string(window_x), std::to_string(window_y)});
  // The person reads the code before pressing Accept: the dialog has stood
  // still for a moment by then.
  const std::optional<Approval> ap = steady_approval_dialog(host);
  if (!ap) {
    out.failure = "no approval dialog on the controlled screen";
    return std::nullopt;
  }
  out.host_code = ap->code;
  // What the caller compares it with, on their own screen, before the Accept.
  eventually([&] {
    out.waiting_code = code_while_waiting(cs, *out.window);
    return out.waiting_code.size() == 5;
  }, 3s);
  if (const char* d = std::getenv("VL_SHOTS")) {
    cs.shot(*out.window).save_png(std::string(d) + "/e2e-code-while-waiting.png");
    ctrl.main_shot().save_png(std::string(d) + "/e2e-card-while-waiting.png");
  }
  return ap;
}

Connected connect_people(Program& ctrl, Program& host, const std::string& address, int window_x, int window_y) {
  Connected out;
  const auto ap = ask_for_control(ctrl, host, address, window_x, window_y, out);
  if (!ap) return out;
  host.screen().click(host.main_window(), (ap->accept.x0 + ap->accept.x1) / 2, (ap->accept.y0 + ap->accept.y1) / 2);
  out.accepted = Clock::now();
  return out;
}

bool banner_shown(Program& host) {
  const Picture p = host.screen().shot(host.main_window(), Box{0, 0, 40, 30});
  if (!p.ok()) return false;
  // Red at alpha 56 over the window's background.
  const Rgb c = p.at(4, 4);
  return c.r > c.g + 10 && c.r > c.b;
}

std::optional<Box> banner_disconnect(Program& host) {
  const Picture p = host.main_shot();
  if (!p.ok()) return std::nullopt;
  // The button's fill: red at alpha 204 over the banner at rest, the full
  // red under the pointer or held down.
  const auto red = [](Rgb c) { return c.r > 170 && c.r > c.g + 80 && c.r > c.b + 80; };
  const Box strip{p.width() / 2, 0, p.width(), 44};
  int best = 0;
  Box found;
  for (int y = strip.y0; y < strip.y1; ++y) {
    int run = 0;
    for (int x = strip.x1 - 1; x >= strip.x0; --x) {
      const Rgb c = p.at(x, y);
      if (red(c)) {
        ++run;
      } else if (run > 0) {
        break;
      }
    }
    if (run > best) best = run;
  }
  if (best < 40) return std::nullopt;
  found = Box{p.width(), 44, 0, 0};
  for (int y = strip.y0; y < strip.y1; ++y)
    for (int x = strip.x0; x < strip.x1; ++x) {
      const Rgb c = p.at(x, y);
      if (red(c)) {
        found.x0 = std::min(found.x0, x);
        found.y0 = std::min(found.y0, y);
        found.x1 = std::max(found.x1, x + 1);
        found.y1 = std::max(found.y1, y + 1);
      }
    }
  return found;
}

Box SessionWindow::picture_box() {
  const Picture p = shot();
  if (!p.ok()) return {};
  Box b{p.width(), p.height(), 0, 0};
  for (int y = TOOLBAR + 1; y < p.height(); ++y)
    for (int x = 0; x < p.width(); ++x)
      if (!(p.at(x, y) == AROUND)) {
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x + 1);
        b.y1 = std::max(b.y1, y + 1);
      }
  if (b.x1 == 0) return {};
  return b;
}

std::optional<Box> SessionWindow::disconnect_button() {
  const Picture p = shot(Box{0, 0, ctrl_->screen().size(w_).first, TOOLBAR});
  if (!p.ok()) return std::nullopt;
  Box b{p.width(), TOOLBAR, 0, 0};
  for (int y = 0; y < TOOLBAR; ++y)
    for (int x = p.width() / 2; x < p.width(); ++x) {
      const Rgb c = p.at(x, y);
      if (c.r > 150 && c.g < 100 && c.b < 100) {
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x + 1);
        b.y1 = std::max(b.y1, y + 1);
      }
    }
  if (b.w() < 40 || b.h() < 15) return std::nullopt;
  return b;
}

std::vector<Box> SessionWindow::tool_buttons() {
  const Picture p = shot(Box{0, 0, ctrl_->screen().size(w_).first, TOOLBAR});
  std::vector<Box> out;
  if (!p.ok()) return out;
  // Every button is a run of other colours than the toolbar's fill across
  // its middle row, far wider than any glyph; walk it from the right.
  const int y = TOOLBAR / 2;
  int x = p.width() - 1;
  while (x > 0) {
    while (x > 0 && p.at(x, y) == BAR) --x;
    const int right = x + 1;
    while (x > 0 && !(p.at(x, y) == BAR)) --x;
    const int left = x + 1;
    if (right - left > 40) out.push_back(Box{left, 9, right, 39});
  }
  return out;
}

std::string SessionWindow::code_in_toolbar() {
  const Picture p = shot(Box{0, 0, std::min(900, ctrl_->screen().size(w_).first), TOOLBAR});
  if (!p.ok()) return {};
  const Ink line = ink_of(p, 0, 10, p.width(), TOOLBAR - 8, HINT, BAR);
  const Found at = find_text(line, ui(), "code", 12.f);
  if (at.score < 0.7) return {};
  const Ink rest = ink_of(p, at.x + 26, 10, p.width(), TOOLBAR - 8, HINT, BAR);
  const std::string d = read_digits(rest, ui(), 12.f);
  // The digits up to the first gap.
  std::string out;
  for (char c : d) {
    if (c == ' ' && !out.empty()) break;
    if (c != ' ') out += c;
  }
  return out;
}

std::optional<Box> SessionWindow::cancel_button() {
  const Picture p = shot();
  if (!p.ok()) return std::nullopt;
  // The screen's one button, in the widget fill, under the middle of the page.
  const Box b = p.bounds_of(Box{p.width() / 2 - 200, TOOLBAR + (p.height() - TOOLBAR) / 2, p.width() / 2 + 200,
                                p.height()},
                            WIDGET);
  if (b.w() < 100 || b.h() < 25) return std::nullopt;
  return b;
}

bool SessionWindow::status_says(const std::string& title, const std::string& detail, double* score) {
  const Picture p = shot();
  if (!p.ok()) return false;
  const int cy = TOOLBAR + (p.height() - TOOLBAR) / 2;
  const Box box{p.width() / 2 - 230, cy - 110, p.width() / 2 + 230, cy + 110};
  const Ink t = ink_of(p, box.x0, box.y0, box.x1, box.y1, TEXT, AROUND);
  const Ink d = ink_of(p, box.x0, box.y0, box.x1, box.y1, MUTED, AROUND);
  const Found ft = find_text(t, bold(), title, drawn_size(Family::Bold, 20.f));
  const Found fd = find_text(d, ui(), detail, 13.5f);
  if (score) *score = std::min(ft.score, fd.score);
  return ft.score > 0.8 && fd.score > 0.8;
}

}  // namespace vl_e2e
