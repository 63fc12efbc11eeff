// Injected input as a client window on a private Xvfb receives it.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "support/x_animator.h"
#include "support/x_key_reader.h"
#include "support/x_probe.h"
#include "support/xvfb.h"
#include "vl_remote/input.h"

// X11 after our own headers: its macros (Status, Bool, None) would break them.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using namespace vl_remote::input;
using vl_proto::remote::MouseButton;
using vl_test::ProbeEvent;
using In = vl_proto::remote::InputEvent;

std::unique_ptr<InputSink> make_sink() {
  auto made = platform();
  if (!made.ok()) throw std::runtime_error(made.error().full_text());
  return std::move(made).value();
}

class InputX11 : public ::testing::Test {
 protected:
  vl_test::Xvfb x{640, 480};
  vl_test::XProbe probe{0, 0, 640, 480};
  std::unique_ptr<InputSink> sink = make_sink();

  // The key events received, as (down, keysym) pairs.
  std::vector<std::pair<bool, unsigned long>> keys() {
    std::vector<std::pair<bool, unsigned long>> out;
    for (const auto& e : probe.events())
      if (e.kind == ProbeEvent::KeyDown || e.kind == ProbeEvent::KeyUp) out.emplace_back(e.kind == ProbeEvent::KeyDown, e.keysym);
    return out;
  }
  std::vector<std::pair<bool, unsigned>> buttons() {
    std::vector<std::pair<bool, unsigned>> out;
    for (const auto& e : probe.events())
      if (e.kind == ProbeEvent::ButtonDown || e.kind == ProbeEvent::ButtonUp) out.emplace_back(e.kind == ProbeEvent::ButtonDown, e.button);
    return out;
  }
  bool wait_keys(size_t n) {
    return probe.wait_for([&](const auto&) { return keys().size() >= n; });
  }
  bool wait_buttons(size_t n) {
    return probe.wait_for([&](const auto&) { return buttons().size() >= n; });
  }
};

TEST_F(InputX11, MovesLandOnTheMonitorsPixels) {
  struct Row {
    int32_t x, y, ox, oy;
    int want_x, want_y;
  } rows[] = {{100, 50, 0, 0, 100, 50}, {10, 20, 320, 0, 330, 20}, {-50, 900, 0, 0, 0, 479}, {5000, 5, 0, 0, 639, 5}};
  for (const auto& r : rows) {
    probe.clear_events();
    sink->apply(In::MouseMove{r.x, r.y}, r.ox, r.oy);
    EXPECT_TRUE(probe.wait_for([&](const std::vector<ProbeEvent>& ev) {
      return !ev.empty() && ev.back().kind == ProbeEvent::Motion && ev.back().x == r.want_x && ev.back().y == r.want_y;
    })) << r.x << "," << r.y;
  }
}

TEST_F(InputX11, ButtonsAndWheelClicks) {
  sink->apply(In::MouseMove{10, 10}, 0, 0);
  for (auto b : {MouseButton::Left, MouseButton::Right, MouseButton::Middle, MouseButton::Back, MouseButton::Forward}) {
    sink->apply(In::MouseButton{b, true}, 0, 0);
    sink->apply(In::MouseButton{b, false}, 0, 0);
  }
  ASSERT_TRUE(wait_buttons(10));
  EXPECT_EQ(buttons(), (std::vector<std::pair<bool, unsigned>>{
                           {true, 1}, {false, 1}, {true, 3}, {false, 3}, {true, 2}, {false, 2},
                           {true, 8}, {false, 8}, {true, 9}, {false, 9}}));
  probe.clear_events();
  sink->apply(In::Wheel{0, 240}, 0, 0);   // two clicks up
  sink->apply(In::Wheel{-60, 0}, 0, 0);   // half a click left: carried
  sink->apply(In::Wheel{-60, -120}, 0, 0);  // one down, then the left click completes
  ASSERT_TRUE(wait_buttons(8));
  EXPECT_EQ(buttons(), (std::vector<std::pair<bool, unsigned>>{
                           {true, 4}, {false, 4}, {true, 4}, {false, 4}, {true, 5}, {false, 5}, {true, 6}, {false, 6}}));
}

TEST_F(InputX11, KeysByCodeAndTextWithShiftAndSpareKeycodes) {
  sink->apply(In::Key{0x10, true}, 0, 0);   // Shift
  sink->apply(In::Key{0x41, true}, 0, 0);   // A
  sink->apply(In::Key{0x41, false}, 0, 0);
  sink->apply(In::Key{0x10, false}, 0, 0);
  sink->apply(In::Key{0, true}, 0, 0);      // not a key
  sink->apply(In::Key{255, true}, 0, 0);
  ASSERT_TRUE(wait_keys(4));
  EXPECT_EQ(keys(), (std::vector<std::pair<bool, unsigned long>>{
                        {true, XK_Shift_L}, {true, XK_A}, {false, XK_A}, {false, XK_Shift_L}}));
  probe.clear_events();
  sink->apply(In::Text{"aZ!€"}, 0, 0);
  // a; Shift Z; Shift 1 -> !; € on a borrowed keycode.
  ASSERT_TRUE(wait_keys(12));
  std::vector<unsigned long> typed;
  for (auto [down, ks] : keys())
    if (down && ks != XK_Shift_L) typed.push_back(ks);
  EXPECT_EQ(typed, (std::vector<unsigned long>{XK_a, XK_Z, XK_exclam, 0x010020AC}));
}

TEST_F(InputX11, ReleaseAllLetsGoOfWhatIsHeld) {
  sink->apply(In::MouseMove{10, 10}, 0, 0);
  sink->apply(In::Key{0x11, true}, 0, 0);  // Ctrl
  sink->apply(In::MouseButton{MouseButton::Left, true}, 0, 0);
  ASSERT_TRUE(wait_keys(1));
  ASSERT_TRUE(wait_buttons(1));
  probe.clear_events();
  sink->release_all();
  ASSERT_TRUE(wait_keys(1));
  ASSERT_TRUE(wait_buttons(1));
  EXPECT_EQ(keys(), (std::vector<std::pair<bool, unsigned long>>{{false, XK_Control_L}}));
  EXPECT_EQ(buttons(), (std::vector<std::pair<bool, unsigned>>{{false, 1}}));
  probe.clear_events();
  sink->release_all();  // nothing held any more
  sink->apply(In::Key{0x12, true}, 0, 0);  // Alt, held when the sink goes
  ASSERT_TRUE(wait_keys(1));
  sink.reset();
  ASSERT_TRUE(wait_keys(2));
  EXPECT_EQ(keys(), (std::vector<std::pair<bool, unsigned long>>{{true, XK_Alt_L}, {false, XK_Alt_L}}));
  EXPECT_TRUE(buttons().empty());
  EXPECT_FALSE(send_ctrl_alt_del());
}

// A connection of the test's own that looks at the keyboard's state and map.
struct Observer {
  Display* d = XOpenDisplay(nullptr);
  ~Observer() {
    if (d) XCloseDisplay(d);
  }
  // Each keycode with what it types, as "keycode: keysym keysym ...".
  std::vector<std::string> keymap() {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* m = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<std::string> out;
    for (int kc = min; kc <= max; ++kc) {
      std::string row = std::to_string(kc) + ":";
      for (int i = 0; i < per; ++i) row += " " + std::to_string(m[(kc - min) * per + i]);
      out.push_back(row);
    }
    XFree(m);
    return out;
  }
  // The keyboard's modifier and group state, locks and latches included.
  std::vector<int> state() {
    XkbStateRec s{};
    XkbGetState(d, XkbUseCoreKbd, &s);
    return {s.group, s.locked_group, s.base_mods, s.latched_mods, s.locked_mods, s.mods};
  }
  // The state once it equals `want`, or as it is after two seconds: the
  // sink's last events (modifiers put back after typed text) may still be on
  // their way through the server when the reader has seen the text itself.
  std::vector<int> state_once(const std::vector<int>& want) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto now = state();
    while (now != want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      now = state();
    }
    return now;
  }
  std::vector<char> repeat_settings() {
    XKeyboardState k{};
    XGetKeyboardControl(d, &k);
    std::vector<char> out(k.auto_repeats, k.auto_repeats + 32);
    out.push_back(static_cast<char>(k.global_auto_repeat));
    return out;
  }
};

// The rows of a keyboard map that differ from another, as "now (was ...)".
std::vector<std::string> changed_rows(const std::vector<std::string>& now, const std::vector<std::string>& was) {
  std::vector<std::string> out;
  for (size_t i = 0; i < now.size() && i < was.size(); ++i)
    if (now[i] != was[i]) out.push_back(now[i] + " (was " + was[i] + ")");
  return out;
}

std::string utf8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// `n` letters drawn from U+0410..U+044F (the Russian alphabet without Ё/ё).
std::string random_cyrillic(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> pick(0x410, 0x44F);
  std::string out;
  for (size_t i = 0; i < n; ++i) out += utf8(pick(rng));
  return out;
}

// Typing as an independent program on the host sees it: each press looked up
// with Xutf8LookupString by a client of its own.
class Typing : public ::testing::Test {
 protected:
  vl_test::Xvfb x{320, 240};
  vl_test::XKeyReader reader;
  Observer own;
  std::unique_ptr<InputSink> sink = make_sink();

  // Types `text` and gives what the reader saw once as many characters
  // arrived (or the wait ran out).
  std::string type(const std::string& text, InputSink* through = nullptr) {
    reader.clear();
    (through ? through : sink.get())->apply(In::Text{text}, 0, 0);
    reader.wait_chars(vl_test::utf8_chars(text));
    return reader.text();
  }
  // One key transition, once the reader has seen it. Matched by its
  // direction too: the last events of typed text (its final release, held
  // modifiers put back) can reach the reader after the text itself, and a
  // late one would otherwise stand for this key's own while it is still on
  // its way.
  void key(uint16_t vk, bool down) {
    const size_t seen = reader.keys().size();
    sink->apply(In::Key{vk, down}, 0, 0);
    ASSERT_TRUE(reader.wait_for([&](const std::vector<vl_test::KeyRecord>& k) {
      return std::any_of(k.begin() + std::ptrdiff_t(std::min(seen, k.size())), k.end(),
                         [&](const vl_test::KeyRecord& r) { return r.down == down; });
    })) << vk;
  }
  void tap(uint16_t vk) {
    key(vk, true);
    key(vk, false);
  }
  // What one tap of `vk` types, as the reader sees it.
  std::string typed_by(uint16_t vk) {
    reader.clear();
    tap(vk);
    return reader.text();
  }
};

TEST_F(Typing, TextOfAnyLengthAndScriptArrivesAsSent) {
  std::string cjk;  // more different characters than there are spare keycodes, several times over
  for (uint32_t cp = 0x4E00; cp < 0x4E00 + 60; ++cp) cjk += utf8(cp);
  const std::string texts[] = {
      "Ελληνικά Русский 日本語",
      random_cyrillic(100, 7),
      "naïve café, Grüße; 1+1=2 ½ € — “quotes” ✓ 😀",
      cjk,
      "Ελληνικά Русский 日本語",  // again: what was lent before is lent again
  };
  for (const auto& t : texts) EXPECT_EQ(type(t), t);
}

TEST_F(Typing, TextIgnoresLocksAndHeldModifiers) {
  struct Row {
    const char* name;
    std::vector<uint16_t> taps, holds;
    std::string key_a_after;  // what the key A types afterwards: the state is back
  } rows[] = {
      {"caps lock", {0x14}, {}, "A"},
      {"shift held", {}, {0x10}, "A"},
      {"ctrl held", {}, {0x11}, "\x01"},
      {"caps lock and shift held", {0x14}, {0xA0}, "a"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    for (auto vk : r.taps) tap(vk);
    for (auto vk : r.holds) key(vk, true);
    auto before = own.state();
    EXPECT_EQ(type("abc é 1"), "abc é 1");
    EXPECT_EQ(own.state_once(before), before);
    EXPECT_EQ(typed_by(0x41), r.key_a_after);
    for (auto vk : r.holds) key(vk, false);
    for (auto vk : r.taps) tap(vk);
    EXPECT_EQ(typed_by(0x41), "a");
  }
}

TEST_F(Typing, HeldKeyRepeatsAtTheViewersPaceOnly) {
  // The server's own repeat would start within 100 ms and run at 50 a second.
  XkbSetAutoRepeatRate(own.d, XkbUseCoreKbd, 100, 20);
  XSync(own.d, False);
  auto before = own.repeat_settings();
  auto presses_of_c = [&] {
    size_t n = 0;
    for (const auto& k : reader.keys()) n += k.down && k.keysym == XK_c;
    return n;
  };
  reader.clear();
  key(0x43, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  for (int i = 0; i < 3; ++i) {  // the viewer's own repeats
    key(0x43, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  key(0x43, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(presses_of_c(), 4u);
  EXPECT_EQ(own.repeat_settings(), before);

  // Held when the session ends: the host's settings are back all the same.
  key(0x44, true);
  sink.reset();
  XSync(own.d, False);
  EXPECT_EQ(own.repeat_settings(), before);
}

TEST_F(Typing, PadDigitsGiveDigitsWhateverNumLock) {
  std::string digits = "0123456789.";
  for (bool num_lock : {false, true}) {
    SCOPED_TRACE(num_lock ? "num lock on" : "num lock off");
    if (num_lock) tap(0x90);
    auto before = own.state();
    reader.clear();
    for (uint16_t vk = 0x60; vk <= 0x69; ++vk) tap(vk);
    tap(0x6E);  // the pad's decimal point
    reader.wait_chars(digits.size());
    EXPECT_EQ(reader.text(), digits);
    EXPECT_EQ(own.state_once(before), before);
  }
}

TEST_F(Typing, SinksSideBySideKeepTheirOwnCharacters) {
  auto other = make_sink();
  const std::string a = random_cyrillic(40, 11), b = "Ελληνικά αβγδεζηθ ξπρστυφχψω";
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(type(a), a);
    EXPECT_EQ(type(b, other.get()), b);
  }
  other.reset();  // its keycodes go back to empty; ours stay ours
  EXPECT_EQ(type(a), a);
  sink.reset();
}

// A session's sink typing `text`, in a process of its own that is killed as
// soon as the text is typed, the way a host ends that is stopped. The sink
// runs in a program started afresh: a forked copy of this process, whose X
// and reader threads may hold a lock at the fork, could wait for it for ever.
void type_in_killed_process(const std::string& text) {
  const std::string program = VL_INPUT_KILLED_SINK;
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(text.c_str()), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(TypingAfterKill, KeycodesLentByAKilledSinkAreTakenBack) {
  vl_test::Xvfb x{320, 240};
  Observer own;
  auto original = own.keymap();
  // A sink that lends keycodes and dies without cleaning up.
  type_in_killed_process(random_cyrillic(60, 3));
  if (HasFatalFailure()) return;
  ASSERT_GE(changed_rows(own.keymap(), original).size(), 8u) << "the killed sink had lent too little";

  {
    vl_test::XKeyReader reader;
    auto sink = make_sink();
    const std::string text = random_cyrillic(60, 5);
    sink->apply(In::Text{text}, 0, 0);
    reader.wait_chars(vl_test::utf8_chars(text));
    EXPECT_EQ(reader.text(), text);
  }
  EXPECT_EQ(changed_rows(own.keymap(), original), std::vector<std::string>{});
}

}  // namespace

namespace {

// The virtual keys a person presses for `text` on a US keyboard: Shift around
// capitals and the upper symbols, each key down and up.
std::vector<std::pair<uint16_t, bool>> us_strokes(const std::string& text) {
  static const struct {
    char plain, shifted;
    uint16_t vk;
  } punctuation[] = {{' ', ' ', 0x20},  {';', ':', 0xBA}, {'=', '+', 0xBB}, {',', '<', 0xBC},
                     {'-', '_', 0xBD},  {'.', '>', 0xBE}, {'/', '?', 0xBF}, {'`', '~', 0xC0},
                     {'[', '{', 0xDB},  {'\\', '|', 0xDC}, {']', '}', 0xDD}, {'\'', '"', 0xDE}};
  std::vector<std::pair<uint16_t, bool>> out;
  for (char c : text) {
    uint16_t vk = 0;
    bool shift = c >= 'A' && c <= 'Z';
    if (shift || (c >= '0' && c <= '9')) vk = static_cast<uint16_t>(c);
    if (c >= 'a' && c <= 'z') vk = static_cast<uint16_t>(c - 'a' + 'A');
    for (auto p : punctuation) {
      if (p.plain == c) vk = p.vk;
      if (p.shifted == c && c != ' ') vk = p.vk, shift = true;
    }
    if (vk == 0) throw std::logic_error("no key for this character");
    if (shift) out.emplace_back(0x10, true);
    out.emplace_back(vk, true);
    out.emplace_back(vk, false);
    if (shift) out.emplace_back(0x10, false);
  }
  return out;
}

// What a person on a Russian keyboard presses for `text`, written as the
// characters of the same keys on a US keyboard: the viewer sends each key
// as the code of its US place.
std::string russian_keys(const std::string& text) {
  static const char* const lower[] = {"й", "ц", "у", "к", "е", "н", "г", "ш", "щ", "з", "х", "ъ", "ф", "ы", "в", "а", "п",
                                      "р", "о", "л", "д", "ж", "э", "я", "ч", "с", "м", "и", "т", "ь", "б", "ю", "ё"};
  static const char* const upper[] = {"Й", "Ц", "У", "К", "Е", "Н", "Г", "Ш", "Щ", "З", "Х", "Ъ", "Ф", "Ы", "В", "А", "П",
                                      "Р", "О", "Л", "Д", "Ж", "Э", "Я", "Ч", "С", "М", "И", "Т", "Ь", "Б", "Ю", "Ё"};
  static const char us_lower[] = "qwertyuiop[]asdfghjkl;'zxcvbnm,.`";
  static const char us_upper[] = "QWERTYUIOP{}ASDFGHJKL:\"ZXCVBNM<>~";
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool found = false;
    for (size_t k = 0; k < std::size(lower) && !found; ++k)
      for (auto [table, us] : {std::pair{lower, us_lower}, std::pair{upper, us_upper}})
        if (text.compare(i, std::strlen(table[k]), table[k]) == 0) {
          out += us[k];
          i += std::strlen(table[k]);
          found = true;
          break;
        }
    if (found) continue;
    char c = text[i++];
    out += c == '.' ? '/' : c == ',' ? '?' : c;  // the period and comma share the key at the US slash
  }
  return out;
}

// Letters in the other case, Latin and Russian: what Caps Lock does to them.
std::string other_case(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(std::isalpha(c) ? (std::islower(c) ? std::toupper(c) : std::tolower(c)) : c);
      ++i;
      continue;
    }
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    uint32_t cp = n == 2 ? ((c & 0x1F) << 6) | (text[i + 1] & 0x3F) : 0;
    if (cp >= 0x430 && cp <= 0x44F) {
      cp -= 0x20;
    } else if (cp >= 0x410 && cp <= 0x42F) {
      cp += 0x20;
    } else if (cp == 0x451 || cp == 0x401) {
      cp ^= 0x50;
    }
    out += cp ? utf8(cp) : text.substr(i, n);
    i += n;
  }
  return out;
}

TEST(TypingOnLayouts, VirtualKeysPressTheirUsPlaceWhereTheLayoutLacksTheirSymbol) {
  struct Typed {
    std::string keys, arrives;
  };
  struct Row {
    std::string layout;
    unsigned group;  // locked before typing
    std::vector<Typed> typed;
  } rows[] = {
      {"us", 0, {{"Hello1 World", "Hello1 World"}, {"[';`,./", "[';`,./"}}},
      // Russian only: no Latin letters, so every key goes by its place, the
      // punctuation too, even where the layout has the symbol elsewhere
      // (the slash beside the left Shift, the period at the US slash).
      {"ru", 0, {{"Hello1 World", "Руддщ1 Цщкдв"}, {"[';`,./-", "хэжёбю.-"}}},
      // Russian with US as the second group: the active group decides, as
      // it would for a person at the host's keyboard.
      {"ru,us", 0, {{"Hello1 World", "Руддщ1 Цщкдв"}, {"[';`,./", "хэжёбю."}}},
      {"ru,us", 1, {{"Hello1 World", "Hello1 World"}, {"[';`,./", "[';`,./"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.layout + " group " + std::to_string(r.group));
    vl_test::Xvfb x{320, 240};
    ASSERT_EQ(vl_test::run_command("setxkbmap -layout " + r.layout), 0);
    vl_test::XKeyReader reader;
    Observer own;
    if (r.group) {
      XkbLockGroup(own.d, XkbUseCoreKbd, r.group);
      XSync(own.d, False);
    }
    auto sink = make_sink();
    auto press_all = [&](const std::string& keys) {
      reader.clear();
      for (auto [vk, down] : us_strokes(keys)) {
        size_t seen = reader.keys().size();
        sink->apply(In::Key{vk, down}, 0, 0);
        ASSERT_TRUE(reader.wait_for([&](const auto& k) { return k.size() > seen; })) << vk;
      }
    };
    for (const auto& t : r.typed) {
      press_all(t.keys);
      EXPECT_EQ(reader.text(), t.arrives) << t.keys;
    }
    // Text lends keycodes the Latin letters the layout lacks; a key press
    // still types what the layout has at the key's place.
    reader.clear();
    sink->apply(In::Text{"Hello"}, 0, 0);
    reader.wait_chars(5);
    EXPECT_EQ(reader.text(), "Hello");
    press_all(r.typed[0].keys);
    EXPECT_EQ(reader.text(), r.typed[0].arrives);
  }
}

// A person types on the controller's keyboard; an independent program on the
// host reads what arrives. The viewer sends every key as the code of its US
// place, whatever the controller's layout.
TEST(TypingOnLayouts, PunctuationBetweenKeyboardsArrivesAsTheHostsLayoutTypesIt) {
  struct Row {
    std::string controller, host;
    unsigned group;  // the host's active group
    std::string typed, arrives;
  } rows[] = {
      {"us", "us", 0, "Hello, world. a/b;c", "Hello, world. a/b;c"},
      {"ru", "ru", 0, "а,б.в", "а,б.в"},
      {"ru", "ru", 0, "Привет, мир.", "Привет, мир."},
      // A Russian host types what its keys type at the places pressed.
      {"us", "ru", 0, "a,b.c/d;", "фбиюс.вж"},
      {"ru", "us,ru", 0, "Привет, мир.", "Ghbdtn? vbh/"},
      {"ru", "us,ru", 1, "Привет, мир.", "Привет, мир."},
      {"ru", "ua", 0, "а,б.в", "а,б.в"},
      // A Latin layout types the symbol the key stands for, wherever it sits.
      {"us", "de", 0, "yz,.-", "yz,.-"},
  };
  for (const auto& r : rows)
    for (bool caps : {false, true}) {
      SCOPED_TRACE(r.controller + " to " + r.host + " group " + std::to_string(r.group) + (caps ? " caps lock" : ""));
      vl_test::Xvfb x{320, 240};
      ASSERT_EQ(vl_test::run_command("setxkbmap -layout " + r.host), 0);
      vl_test::XKeyReader reader;
      Observer own;
      XkbLockGroup(own.d, XkbUseCoreKbd, r.group);
      if (caps) XkbLockModifiers(own.d, XkbUseCoreKbd, LockMask, LockMask);
      XSync(own.d, False);
      auto sink = make_sink();
      const std::string keys = r.controller == "ru" ? russian_keys(r.typed) : r.typed;
      for (auto [vk, down] : us_strokes(keys)) {
        size_t seen = reader.keys().size();
        sink->apply(In::Key{vk, down}, 0, 0);
        ASSERT_TRUE(reader.wait_for([&](const auto& k) { return k.size() > seen; })) << vk;
      }
      EXPECT_EQ(reader.text(), caps ? other_case(r.arrives) : r.arrives) << keys;
    }
}

}  // namespace

namespace {

// Sessions start sinks of their own, which lend keycodes afresh, while
// another client keeps the server busy and the program reading gets to its
// events only 400 ms after they arrive. Every character typed
// through a lent keycode must read as itself, however the sink before
// ended: at once after typing, or killed; and when a long text makes a sink
// lend its keycodes again.
TEST(TypingUnderLoad, FreshSinksInARowLoseNoCharacterTypedThroughALentKeycode) {
  vl_test::Xvfb x{320, 240};
  vl_test::XAnimator busy(100, 60, 200, 160);
  busy.start(std::chrono::milliseconds(0));
  vl_test::XKeyReader reader(std::chrono::milliseconds(400));
  // Each sink lends its keycode another character.
  const std::string lent[] = {"é", "ñ", "ø", "å", "ç", "ü", "ß", "æ"};
  enum End { AT_ONCE, KILLED };
  for (End end : {AT_ONCE, KILLED}) {
    SCOPED_TRACE(end == AT_ONCE ? "ended at once" : "killed");
    reader.clear();
    std::string all;
    for (const auto& ch : lent) {
      const std::string text = "abc " + ch + " 1";
      if (end == KILLED) {
        type_in_killed_process(text);
      } else {
        make_sink()->apply(In::Text{text}, 0, 0);
      }
      all += text;
    }
    reader.wait_chars(vl_test::utf8_chars(all), std::chrono::milliseconds(10000));
    EXPECT_EQ(reader.text(), all);
  }
  // More different characters than a sink may lend keycodes, so most are
  // lent again while the reader is still behind.
  reader.clear();
  const std::string many = random_cyrillic(60, 21);
  make_sink()->apply(In::Text{many}, 0, 0);
  reader.wait_chars(vl_test::utf8_chars(many), std::chrono::milliseconds(10000));
  EXPECT_EQ(reader.text(), many);
  busy.stop();
}

}  // namespace


namespace {

// A program that reads keys with plain Xlib fetches the keyboard map when it
// looks up its first key. A key of the viewer's that reaches it just before
// text lends a keycode (Shift held for the text, a Caps Lock toggle) must
// not leave the lent character unknown to it. Each run is a program that has
// not looked up a key yet, reading a session's fresh sink; each character is
// new to the keymap.
TEST(TypingAroundModifiers, LentCharactersReadAsThemselvesAfterShiftOrCapsLock) {
  struct Row {
    const char* name;
    std::vector<uint16_t> holds, taps;  // around each text, without waiting for the reader
  } rows[] = {
      {"shift held", {0x10}, {}},
      {"caps lock toggled", {}, {0x14}},
  };
  const std::string lent[] = {"ø", "ż", "ā", "é", "š", "ñ", "å", "ç", "ü", "ß", "æ", "œ",
                              "ł", "đ", "č", "ř", "ğ", "ı", "ş", "ţ", "ő", "ű", "ž", "ŋ"};
  constexpr size_t RUNS = 4;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    vl_test::Xvfb x{320, 240};
    // Ended sinks stay until the end: ending one waits until its keycodes
    // have settled.
    std::vector<std::unique_ptr<InputSink>> sinks;
    for (size_t run = 0; run < RUNS; ++run) {
      vl_test::XKeyReader reader;
      auto& sink = sinks.emplace_back(make_sink());
      // The first run types every character, the others a few each.
      const size_t count = run == 0 ? std::size(lent) : 3;
      std::vector<std::string> wrong;
      for (size_t i = 0; i < count; ++i) {
        const std::string text = "x" + lent[(i + run * 5) % std::size(lent)] + "y";
        reader.clear();
        for (auto vk : r.taps) {
          sink->apply(In::Key{vk, true}, 0, 0);
          sink->apply(In::Key{vk, false}, 0, 0);
        }
        for (auto vk : r.holds) sink->apply(In::Key{vk, true}, 0, 0);
        sink->apply(In::Text{text}, 0, 0);
        for (auto vk : r.holds) sink->apply(In::Key{vk, false}, 0, 0);
        reader.wait_chars(3, std::chrono::milliseconds(3000));
        if (reader.text() != text) wrong.push_back(text + " read as " + reader.text());
      }
      EXPECT_EQ(wrong, std::vector<std::string>{}) << "run " << run;
    }
  }
}

}  // namespace
