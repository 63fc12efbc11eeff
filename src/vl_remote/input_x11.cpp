// Input injection on X11 through XTest: buttons 1/2/3/8/9, the wheel as
// buttons 4-7, keys through a keysym table, text by keysym with empty
// keycodes lent the characters the keyboard map lacks.
//
// Sections: lent keycodes shared between programs; the sink (keys and
// their repeat, the number pad, text and the keyboard state around it).

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vl_remote/input.h"
#include "vl_remote/input_rules.h"
#include "vl_remote/x11_conn.h"

// X11 after our own headers: its macros (Status, Bool, None) would break them.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

namespace vl_remote::input {

namespace {

using vl_core::AnyError;
using vl_core::fail;
using vl_proto::remote::MouseButton;
using Clock = std::chrono::steady_clock;

constexpr unsigned BUTTONS[] = {1, 3, 2, 8, 9};  // Left, Right, Middle, Back, Forward

// A program that reads key events with plain Xlib looks a press up only
// when it handles it, against the keyboard map as it is by then; with XKB,
// Xlib even fetches the map anew as soon as a notice of its change has come
// in, before it handles the presses that came in earlier. A lent keycode
// given a new character, or taken back, before that makes the earlier press
// read as the new character or as nothing. So a lent keycode changes only
// this long after its last press was delivered: long enough for a program
// on a loaded host that gets to its input late to have read it (a quarter
// of a second was not), short enough that text with many different
// characters still flows (each sink lends about ten keycodes at a time).
// Keycodes a killed sink left lent count as pressed when they are found.
constexpr auto SETTLE = std::chrono::milliseconds(1000);

// Such a program also fetches the keyboard map only when it looks up its
// first key, and asks to be told of the map's changes only after that: a
// keycode given its character between the two stays unknown to it, so the
// character typed there reads as nothing, or as the keycode's character
// before. That happens when a key of ours (Shift held for the text, Caps
// Lock) reaches a window just before text lends a keycode. So no keycode
// changes until SETTLE after this sink's keys first reached each window
// they go to: by then the program there has looked them up.

// ---- Lent keycodes shared between programs ---------------------------------
//
// Every sink on a display, in this program or another, notes the keycodes it
// lends in one root window property as (keycode, owner window, token)
// triples; the owner is an unmapped window of the sink's own connection,
// which the server destroys when the connection goes, and carries the token
// in the same property, since the server hands a dead client's window ids to
// later clients. So the keycodes of a sink whose program was killed can be
// recognised and adopted by the next sink, and no sink lends a keycode
// another live sink is using.

constexpr char LENT_PROPERTY[] = "_VORLAN_LENT_KEYCODES";

// Serialises the read-change-write of the property by the sinks of this
// program; it is taken with no other lock held and holds none while waiting
// on anything but the server.
std::mutex& lend_lock() {
  static std::mutex m;
  return m;
}

struct LentEntry {
  KeyCode kc;
  Window owner;
  unsigned long token;
};

std::vector<unsigned long> read_cardinals(Display* d, Window w, Atom prop) {
  std::vector<unsigned long> out;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 4096, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success)
    return out;
  // Format 32 comes as longs, whatever their size.
  if (data && type == XA_CARDINAL && format == 32)
    out.assign(reinterpret_cast<const unsigned long*>(data), reinterpret_cast<const unsigned long*>(data) + count);
  if (data) XFree(data);
  return out;
}

void write_cardinals(Display* d, Window w, Atom prop, const std::vector<unsigned long>& v) {
  if (v.empty()) {
    XDeleteProperty(d, w, prop);
    return;
  }
  XChangeProperty(d, w, prop, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(v.data()),
                  static_cast<int>(v.size()));
}

std::vector<LentEntry> read_lent(Display* d, Window root, Atom prop) {
  std::vector<LentEntry> out;
  auto v = read_cardinals(d, root, prop);
  for (size_t i = 0; i + 2 < v.size(); i += 3)
    if (v[i] >= 8 && v[i] <= 255) out.push_back({static_cast<KeyCode>(v[i]), static_cast<Window>(v[i + 1]), v[i + 2]});
  return out;
}

void write_lent(Display* d, Window root, Atom prop, const std::vector<LentEntry>& entries) {
  std::vector<unsigned long> v;
  for (const auto& e : entries) v.insert(v.end(), {e.kc, e.owner, e.token});
  write_cardinals(d, root, prop, v);
}

void set_keysym(Display* d, KeyCode kc, KeySym ks) {
  // Both levels: the key then types the character with or without Shift.
  KeySym syms[2] = {ks, ks};
  XChangeKeyboardMapping(d, kc, 2, syms, 1);
}

bool is_pad_digit(uint16_t vk) { return (vk >= 0x60 && vk <= 0x69) || vk == 0x6E; }

// ---- The sink ---------------------------------------------------------------

class X11Input : public InputSink {
 public:
  explicit X11Input(x11::DisplayPtr dpy) : dpy_(std::move(dpy)) {
    Display* d = dpy_.get();
    screen_ = DefaultScreen(d);
    root_ = RootWindow(d, screen_);
    int err = 0;
    randr_ = XRRQueryExtension(d, &randr_event_, &err);
    if (randr_) XRRSelectInput(d, root_, RRScreenChangeNotifyMask);
    int op = 0, ev = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    xkb_ = XkbQueryExtension(d, &op, &ev, &err, &major, &minor);
    lent_prop_ = XInternAtom(d, LENT_PROPERTY, False);
    XSetWindowAttributes a{};
    owner_ = XCreateWindow(d, root_, -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, &a);
    token_ = std::random_device{}() | 1u;
    write_cardinals(d, owner_, lent_prop_, {token_});
    adopt_abandoned();
    load_keymap();
  }
  ~X11Input() override {
    release_all();
    give_back_lent();
    XDestroyWindow(dpy_.get(), owner_);
    XSync(dpy_.get(), False);
  }

  void apply(const InputEvent& event, int32_t origin_x, int32_t origin_y) override {
    if (x11::connection_lost(dpy_.get())) return;
    pump();
    target_noted_ = false;
    std::visit([&](const auto& e) { handle(e, origin_x, origin_y); }, event.v);
    XFlush(dpy_.get());
  }

  void release_all() override {
    auto keys = std::move(held_keys_);
    held_keys_.clear();
    for (auto [vk, kc] : keys)
      if (kc) press(kc, false, is_pad_digit(vk));
    auto buttons = std::move(held_buttons_);
    held_buttons_.clear();
    for (auto b : buttons) XTestFakeButtonEvent(dpy_.get(), BUTTONS[b], False, CurrentTime);
    // The server's own repeat comes back only once the keys are up.
    for (auto kc : std::exchange(repeat_off_, {})) set_repeat(kc, true);
    XFlush(dpy_.get());
  }

 private:
  using In = vl_proto::remote::InputEvent;

  // A keycode this sink lends a character, and when its last press was
  // delivered.
  struct Lent {
    KeyCode kc = 0;
    KeySym ks = NoSymbol;
    Clock::time_point used{};
  };

  // The keyboard's locks, latches and the modifiers this sink holds, taken
  // away while text is typed and put back afterwards.
  struct Saved {
    std::vector<KeyCode> released;
    unsigned locked = 0, latched = 0;
    int locked_group = 0, latched_group = 0;
  };

  void handle(const In::MouseMove& e, int32_t ox, int32_t oy) {
    Display* d = dpy_.get();
    auto t = move_target(e.x, e.y, ox, oy, VirtualDesktop{0, 0, DisplayWidth(d, screen_), DisplayHeight(d, screen_)});
    XTestFakeMotionEvent(d, screen_, t.px, t.py, CurrentTime);
  }
  void handle(const In::MouseButton& e, int32_t, int32_t) {
    auto i = static_cast<uint8_t>(e.button);
    if (i >= std::size(BUTTONS)) return;
    if (e.down) {
      held_buttons_.insert(i);
    } else {
      held_buttons_.erase(i);
    }
    XTestFakeButtonEvent(dpy_.get(), BUTTONS[i], e.down ? True : False, CurrentTime);
  }
  void handle(const In::Wheel& e, int32_t, int32_t) {
    // Vertical first; positive is away from the user (up) and to the right.
    if (e.dy != 0) clicks(wheel_clicks(e.dy, carry_v_), 4, 5);
    if (e.dx != 0) clicks(wheel_clicks(e.dx, carry_h_), 7, 6);
  }
  void handle(const In::Key& e, int32_t, int32_t) {
    if (!is_key(e.vk)) return;
    if (keymap_dirty_) load_keymap();
    KeyEvent k = key_event(e.vk, e.down);
    KeyCode kc = key_for(e.vk, k.keysym);
    auto it = held_keys_.find(e.vk);
    if (it != held_keys_.end() && it->second) kc = it->second;  // the key that went down, even if the map changed
    bool repeat = e.down && kc && held(kc);
    if (e.down) {
      held_keys_[e.vk] = kc;
    } else if (it != held_keys_.end()) {
      held_keys_.erase(it);
    }
    if (kc == 0) return;  // this keyboard has no such key
    bool pad = is_pad_digit(e.vk);
    if (e.down) {
      // The viewer repeats a held key itself by sending more presses; the
      // server's own repeat of the key would double it, so it is off while
      // the key is down. The server then drops a press of a key that is
      // down, so a repeat goes as the server's own would: up, then down.
      stop_repeat(kc);
      if (repeat) {
        if (modifier_keys_.count(kc)) return;  // a modifier does not repeat
        press(kc, false, pad);
      }
      press(kc, true, pad);
      return;
    }
    press(kc, false, pad);
    if (!held(kc) && repeat_off_.erase(kc)) set_repeat(kc, true);
  }
  void handle(const In::Text& e, int32_t, int32_t) {
    auto syms = text_keysyms(e.text);
    if (syms.empty()) return;
    if (keymap_dirty_) load_keymap();
    claims_left_ = true;
    Saved saved = neutral_state();
    type_all(syms);
    restore_state(saved);
  }

  void clicks(int32_t n, unsigned positive, unsigned negative) {
    unsigned b = n > 0 ? positive : negative;
    for (int32_t i = 0; i < (n > 0 ? n : -n); ++i) {
      XTestFakeButtonEvent(dpy_.get(), b, True, CurrentTime);
      XTestFakeButtonEvent(dpy_.get(), b, False, CurrentTime);
    }
  }

  // The key a virtual key presses. A letter, digit or punctuation key
  // presses a key that types its symbol without Shift, in the keyboard's
  // active group first; where the layout has none, the key at the symbol's
  // place on a US keyboard, which then types what the layout puts there, as
  // a press of that key on the host's own keyboard would. Where the active
  // group has no Latin letters at all (Russian, Greek), every such key goes
  // by its place: the keyboards these codes come from give each key the
  // code of its US place, punctuation included, so the key that types "/"
  // elsewhere on a Russian keyboard is not the one meant. Lent keycodes
  // never count: they type characters of text, not keys.
  KeyCode key_for(uint16_t vk, KeySym ks) {
    KeyPosition place = key_position(vk);
    if (!place.name) return ks ? XKeysymToKeycode(dpy_.get(), ks) : 0;
    size_t active = xkb_ && !base_keys_.empty() ? state().group % base_keys_.size() : 0;
    if (!base_keys_.empty() && !latin_groups_[active])
      if (KeyCode kc = place_key(place)) return kc;
    if (!base_keys_.empty()) {
      for (size_t i = 0; i < base_keys_.size(); ++i) {
        const auto& keys = base_keys_[(active + i) % base_keys_.size()];
        if (auto it = keys.find(ks); it != keys.end()) return it->second;
      }
    }
    return place_key(place);
  }

  KeyCode place_key(KeyPosition place) const {
    if (auto it = named_keys_.find(place.name); it != named_keys_.end()) return it->second;
    // Without key names the server's keycodes are taken to be evdev's,
    // as on every current X server on Linux.
    int kc = place.evdev + 8;
    if (named_keys_.empty() && kc >= min_kc_ && kc <= max_kc_ && !known_lent_.count(static_cast<KeyCode>(kc)))
      return static_cast<KeyCode>(kc);
    return 0;
  }

  void fake_key(KeyCode kc, bool down) {
    note_key_target();
    XTestFakeKeyEvent(dpy_.get(), kc, down ? True : False, CurrentTime);
  }

  // Notes the window this event's keys go to when they are the first of
  // ours it gets, and watches for its end: a later window may get its id.
  void note_key_target() {
    if (std::exchange(target_noted_, true)) return;
    Display* d = dpy_.get();
    Window w = key_target();
    if (!w || w == root_ || !reached_.emplace(w, Clock::now()).second) return;
    XSelectInput(d, w, StructureNotifyMask);  // an error (the window just went) is ignored
  }

  // The window that gets key events: the focus window, or with the focus
  // following the pointer, the top-level window under it.
  Window key_target() {
    Display* d = dpy_.get();
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus != PointerRoot) return focus == None ? 0 : focus;
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, root_, &root, &child, &rx, &ry, &wx, &wy, &mask)) return 0;
    return child;
  }

  bool held(KeyCode kc) const {
    for (auto [vk, h] : held_keys_)
      if (h == kc) return true;
    return false;
  }

  // The pad's digit keys type digits only under Num Lock, while the
  // partner's virtual keys for them always mean digits: lock it around the
  // transition when it is off.
  void press(KeyCode kc, bool down, bool pad_digit) {
    Display* d = dpy_.get();
    bool lock = pad_digit && xkb_ && num_lock_mask_ && !(state().locked_mods & num_lock_mask_);
    if (lock) XkbLockModifiers(d, XkbUseCoreKbd, num_lock_mask_, num_lock_mask_);
    fake_key(kc, down);
    if (lock) XkbLockModifiers(d, XkbUseCoreKbd, num_lock_mask_, 0);
  }

  void stop_repeat(KeyCode kc) {
    if (repeat_off_.count(kc)) return;
    XKeyboardState ks{};
    XGetKeyboardControl(dpy_.get(), &ks);
    if (!(ks.auto_repeats[kc / 8] & (1 << (kc % 8)))) return;  // the host does not repeat it anyway
    set_repeat(kc, false);
    repeat_off_.insert(kc);
  }
  void set_repeat(KeyCode kc, bool on) {
    XKeyboardControl c{};
    c.key = kc;
    c.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
    XChangeKeyboardControl(dpy_.get(), KBKey | KBAutoRepeatMode, &c);
  }

  XkbStateRec state() {
    XkbStateRec s{};
    if (xkb_) XkbGetState(dpy_.get(), XkbUseCoreKbd, &s);
    return s;
  }

  // Text is typed as the characters it holds, so nothing may change what a
  // key types meanwhile: the modifiers this sink holds go up, and locks,
  // latches and the group are cleared (Num Lock stays: no key used here
  // depends on it).
  Saved neutral_state() {
    Display* d = dpy_.get();
    Saved s;
    // A held lock key stays down: letting it go and pressing it again
    // would toggle its lock.
    for (auto [vk, kc] : held_keys_) {
      auto m = modifier_keys_.find(kc);
      if (m != modifier_keys_.end() && (m->second & ~(LockMask | num_lock_mask_)) &&
          std::find(s.released.begin(), s.released.end(), kc) == s.released.end())
        s.released.push_back(kc);
    }
    for (auto kc : s.released) fake_key(kc, false);
    if (!xkb_) return s;
    XkbStateRec st = state();
    s.locked = st.locked_mods & ~num_lock_mask_;
    s.latched = st.latched_mods;
    s.locked_group = st.locked_group;
    s.latched_group = st.latched_group;
    if (s.locked) XkbLockModifiers(d, XkbUseCoreKbd, s.locked, 0);
    if (s.latched) XkbLatchModifiers(d, XkbUseCoreKbd, s.latched, 0);
    if (s.locked_group) XkbLockGroup(d, XkbUseCoreKbd, 0);
    if (s.latched_group) XkbLatchGroup(d, XkbUseCoreKbd, 0);
    return s;
  }
  void restore_state(const Saved& s) {
    Display* d = dpy_.get();
    for (auto kc : s.released) fake_key(kc, true);
    if (!xkb_) return;
    if (s.locked) XkbLockModifiers(d, XkbUseCoreKbd, s.locked, s.locked);
    if (s.latched) XkbLatchModifiers(d, XkbUseCoreKbd, s.latched, s.latched);
    if (s.locked_group) XkbLockGroup(d, XkbUseCoreKbd, static_cast<unsigned>(s.locked_group));
    if (s.latched_group) XkbLatchGroup(d, XkbUseCoreKbd, static_cast<unsigned>(s.latched_group));
  }

  // Types the keysyms in batches. A batch runs until a character needs a
  // keycode that is already typing another character of the same batch;
  // the keycodes it lends anew are given their characters first, once the
  // earlier presses on them have had time to be read.
  void type_all(const std::vector<uint32_t>& syms) {
    Display* d = dpy_.get();
    KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    if (!shift) shift = XKeysymToKeycode(d, XK_Shift_R);
    size_t i = 0;
    while (i < syms.size()) {
      std::vector<std::pair<KeyCode, int>> strokes;  // keycode, level
      std::vector<size_t> in_batch, remapped;        // indexes into lent_
      size_t j = i;
      for (; j < syms.size(); ++j) {
        KeySym ks = syms[j];
        if (auto it = keys_.find(ks); it != keys_.end()) {
          strokes.push_back(it->second);
          continue;
        }
        size_t l = lent_index(ks);
        if (l == lent_.size()) {
          l = pick_spare(in_batch);
          if (l == lent_.size()) break;
          lent_[l].ks = ks;
          remapped.push_back(l);
        }
        if (std::find(in_batch.begin(), in_batch.end(), l) == in_batch.end()) in_batch.push_back(l);
        strokes.push_back({lent_[l].kc, 0});
      }
      if (j == i) {  // no keycode to lend at all: this character cannot be typed
        ++i;
        continue;
      }
      Clock::time_point ready{};
      for (auto l : remapped) ready = std::max(ready, lent_[l].used + SETTLE);
      if (!remapped.empty())
        for (const auto& [w, first] : reached_) ready = std::max(ready, first + SETTLE);
      std::this_thread::sleep_until(ready);
      for (auto l : remapped) set_keysym(d, lent_[l].kc, lent_[l].ks);
      for (auto [kc, level] : strokes) {
        bool shifted = level == 1 && shift;
        if (shifted) fake_key(shift, true);
        fake_key(kc, true);
        fake_key(kc, false);
        if (shifted) fake_key(shift, false);
      }
      XSync(d, False);  // delivered: the settling time counts from here
      auto now = Clock::now();
      for (auto l : in_batch) lent_[l].used = now;
      i = j;
    }
  }

  size_t lent_index(KeySym ks) const {
    for (size_t l = 0; l < lent_.size(); ++l)
      if (lent_[l].ks == ks) return l;
    return lent_.size();
  }

  // A lent keycode not used in this batch: a new one while this sink may
  // take more, otherwise the one used longest ago. lent_.size() when none.
  size_t pick_spare(const std::vector<size_t>& in_batch) {
    if (claims_left_) {
      if (claim()) return lent_.size() - 1;
      claims_left_ = false;
    }
    size_t best = lent_.size();
    for (size_t l = 0; l < lent_.size(); ++l) {
      if (std::find(in_batch.begin(), in_batch.end(), l) != in_batch.end()) continue;
      if (best == lent_.size() || lent_[l].used < lent_[best].used) best = l;
    }
    return best;
  }

  // Takes one more empty keycode, the highest free one: low keycodes are the
  // ones keyboards really have. A sink takes at most half of what it holds
  // and what is free together, so that a session starting beside this one
  // still finds keycodes.
  bool claim() {
    Display* d = dpy_.get();
    std::lock_guard lock(lend_lock());
    auto entries = read_lent(d, root_, lent_prop_);
    int per = 0;
    KeySym* m = XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc_), max_kc_ - min_kc_ + 1, &per);
    if (!m) return false;
    std::vector<KeyCode> empty_keys;
    for (int kc = max_kc_; kc >= min_kc_; --kc) {
      const KeySym* row = &m[static_cast<size_t>(kc - min_kc_) * per];
      bool empty = std::all_of(row, row + per, [](KeySym s) { return s == NoSymbol; });
      bool taken = std::any_of(entries.begin(), entries.end(), [&](const LentEntry& p) { return p.kc == kc; });
      if (empty && !taken) empty_keys.push_back(static_cast<KeyCode>(kc));
    }
    XFree(m);
    size_t limit = std::max<size_t>(1, (lent_.size() + empty_keys.size() + 1) / 2);
    if (empty_keys.empty() || lent_.size() >= limit) return false;
    entries.push_back({empty_keys.front(), owner_, token_});
    write_lent(d, root_, lent_prop_, entries);
    lent_.push_back(Lent{empty_keys.front(), NoSymbol, {}});
    known_lent_.insert(empty_keys.front());
    return true;
  }

  // The keycodes go back to empty once their last presses have been read.
  void give_back_lent() {
    Display* d = dpy_.get();
    if (lent_.empty() || x11::connection_lost(d)) return;
    Clock::time_point ready{};
    for (const auto& l : lent_) ready = std::max(ready, l.used + SETTLE);
    std::this_thread::sleep_until(ready);
    std::lock_guard lock(lend_lock());
    for (const auto& l : lent_) set_keysym(d, l.kc, NoSymbol);
    auto entries = read_lent(d, root_, lent_prop_);
    std::erase_if(entries, [&](const LentEntry& p) { return p.owner == owner_ && p.token == token_; });
    write_lent(d, root_, lent_prop_, entries);
    lent_.clear();
  }

  // Keycodes lent by sinks whose connection is gone (their program was
  // killed) become this sink's, with the characters they hold, as if just
  // pressed: a reader may not yet have looked up the dead sink's last
  // presses on them, so they change only once settled, and go back to
  // empty when this sink ends.
  void adopt_abandoned() {
    Display* d = dpy_.get();
    std::lock_guard lock(lend_lock());
    auto entries = read_lent(d, root_, lent_prop_);
    if (entries.empty()) return;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, root_, &root, &parent, &children, &n)) return;
    std::unordered_set<Window> windows(children, children + n);
    if (children) XFree(children);
    std::unordered_map<Window, unsigned long> tokens;  // of the owners that still exist
    std::vector<LentEntry> kept;
    std::unordered_set<KeyCode> in_use;
    std::vector<KeyCode> dead;
    for (const auto& p : entries) {
      bool live = false;
      if (windows.count(p.owner)) {
        auto t = tokens.find(p.owner);
        if (t == tokens.end()) {
          auto v = read_cardinals(d, p.owner, lent_prop_);
          t = tokens.emplace(p.owner, v.empty() ? 0 : v[0]).first;
        }
        live = t->second == p.token;
      }
      if (live) {
        kept.push_back(p);
        in_use.insert(p.kc);
      } else {
        dead.push_back(p.kc);
      }
    }
    if (dead.empty()) return;
    for (KeyCode kc : dead) {
      // A keycode a live sink lists too stays that sink's.
      if (in_use.count(kc)) continue;
      in_use.insert(kc);
      kept.push_back({kc, owner_, token_});
      int per = 0;
      KeySym* row = XGetKeyboardMapping(d, kc, 1, &per);
      KeySym ks = row && per > 0 ? row[0] : NoSymbol;
      if (row) XFree(row);
      lent_.push_back(Lent{kc, ks, Clock::now()});
    }
    entries = std::move(kept);
    write_lent(d, root_, lent_prop_, entries);
    XSync(d, False);
  }

  // What each keysym is typed with: the first key with it at level one,
  // otherwise with Shift at level two. Keycodes that any sink lends do not
  // count; they may change at any moment.
  void load_keymap() {
    Display* d = dpy_.get();
    XDisplayKeycodes(d, &min_kc_, &max_kc_);
    int per = 0;
    KeySym* m = XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc_), max_kc_ - min_kc_ + 1, &per);
    std::unordered_set<KeyCode> lent;
    for (const auto& p : read_lent(d, root_, lent_prop_)) lent.insert(p.kc);
    for (const auto& l : lent_) lent.insert(l.kc);
    known_lent_ = lent;
    keys_.clear();
    if (m) {
      for (int level = 0; level < std::min(per, 2); ++level)
        for (int kc = min_kc_; kc <= max_kc_; ++kc) {
          KeySym ks = m[static_cast<size_t>(kc - min_kc_) * per + level];
          if (ks != NoSymbol && !lent.count(static_cast<KeyCode>(kc)))
            keys_.emplace(ks, std::make_pair(static_cast<KeyCode>(kc), level));
        }
    }
    load_base_keys(m, per, lent);
    if (m) XFree(m);
    modifier_keys_.clear();
    if (XModifierKeymap* mm = XGetModifierMapping(d)) {
      for (int i = 0; i < 8 * mm->max_keypermod; ++i)
        if (mm->modifiermap[i]) modifier_keys_[mm->modifiermap[i]] |= 1u << (i / mm->max_keypermod);
      XFreeModifiermap(mm);
    }
    num_lock_mask_ = xkb_ ? XkbKeysymToModifiers(d, XK_Num_Lock) : 0;
    keymap_dirty_ = false;
  }

  // The symbol each key types without Shift, group by group, and the keys
  // by their XKB names; from the core map's columns of the first two groups
  // when the server has no XKB.
  void load_base_keys(const KeySym* core, int per, const std::unordered_set<KeyCode>& lent) {
    Display* d = dpy_.get();
    base_keys_.clear();
    latin_groups_.clear();
    named_keys_.clear();
    XkbDescPtr desc = xkb_ ? XkbGetMap(d, XkbKeySymsMask, XkbUseCoreKbd) : nullptr;
    if (!desc) {
      if (!core) return;
      for (int col = 0; col < std::min(per, 3); col += 2) {
        auto& keys = base_keys_.emplace_back();
        for (int kc = min_kc_; kc <= max_kc_; ++kc) {
          KeySym ks = core[static_cast<size_t>(kc - min_kc_) * per + col];
          if (ks != NoSymbol && !lent.count(static_cast<KeyCode>(kc))) keys.emplace(ks, static_cast<KeyCode>(kc));
        }
      }
      note_latin_groups();
      return;
    }
    if (XkbGetNames(d, XkbKeyNamesMask, desc) == Success && desc->names && desc->names->keys)
      for (int kc = desc->min_key_code; kc <= desc->max_key_code; ++kc) {
        const char* name = desc->names->keys[kc].name;
        named_keys_.emplace(std::string(name, strnlen(name, XkbKeyNameLength)), static_cast<KeyCode>(kc));
      }
    int groups = 0;
    for (int kc = desc->min_key_code; kc <= desc->max_key_code; ++kc)
      groups = std::max<int>(groups, XkbKeyNumGroups(desc, kc));
    base_keys_.resize(static_cast<size_t>(groups));
    for (int g = 0; g < groups; ++g)
      for (int kc = desc->min_key_code; kc <= desc->max_key_code; ++kc) {
        int n = XkbKeyNumGroups(desc, kc);
        if (n == 0 || lent.count(static_cast<KeyCode>(kc))) continue;
        // A key with fewer groups wraps the others onto its own, as XKB does.
        KeySym ks = XkbKeySymEntry(desc, kc, 0, g % n);
        if (ks != NoSymbol) base_keys_[static_cast<size_t>(g)].emplace(ks, static_cast<KeyCode>(kc));
      }
    XkbFreeKeyboard(desc, 0, True);
    note_latin_groups();
  }

  void note_latin_groups() {
    latin_groups_.clear();
    for (const auto& keys : base_keys_) {
      bool latin = false;
      for (KeySym ks = XK_a; ks <= XK_z && !latin; ++ks) latin = keys.count(ks) > 0;
      latin_groups_.push_back(latin);
    }
  }

  void pump() {
    Display* d = dpy_.get();
    while (XEventsQueued(d, QueuedAfterReading) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (randr_ && ev.type == randr_event_ + RRScreenChangeNotify) XRRUpdateConfiguration(&ev);
      if (ev.type == DestroyNotify) reached_.erase(ev.xdestroywindow.window);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        // Lent keycodes changing hands or characters leave the rest as it was.
        if (ev.xmapping.request == MappingModifier) keymap_dirty_ = true;
        if (ev.xmapping.request == MappingKeyboard)
          for (int kc = ev.xmapping.first_keycode; kc < ev.xmapping.first_keycode + ev.xmapping.count; ++kc)
            if (!known_lent_.count(static_cast<KeyCode>(kc))) keymap_dirty_ = true;
      }
    }
  }

  x11::DisplayPtr dpy_;
  int screen_ = 0;
  Window root_ = 0;
  bool randr_ = false;
  int randr_event_ = 0;
  bool xkb_ = false;
  unsigned num_lock_mask_ = 0;
  Atom lent_prop_ = 0;
  Window owner_ = 0;
  unsigned long token_ = 0;
  std::unordered_map<uint16_t, KeyCode> held_keys_;  // virtual key -> the keycode it pressed
  std::unordered_set<uint8_t> held_buttons_;
  std::unordered_set<KeyCode> repeat_off_;  // keys whose server repeat this sink turned off
  int32_t carry_v_ = 0, carry_h_ = 0;
  int min_kc_ = 8, max_kc_ = 255;
  std::unordered_map<KeySym, std::pair<KeyCode, int>> keys_;
  std::vector<std::unordered_map<KeySym, KeyCode>> base_keys_;  // per group: symbol without Shift -> key
  std::vector<bool> latin_groups_;                                // per group: it has Latin letters
  std::unordered_map<std::string, KeyCode> named_keys_;          // XKB key name -> key
  std::unordered_map<KeyCode, unsigned> modifier_keys_;  // keycode -> the modifiers it sets
  std::unordered_set<KeyCode> known_lent_;
  bool keymap_dirty_ = false;
  std::vector<Lent> lent_;
  bool claims_left_ = true;
  std::unordered_map<Window, Clock::time_point> reached_;  // windows our keys went to -> when they first did
  bool target_noted_ = false;                               // for the event being applied
};

}  // namespace

InputResult platform() {
  auto dpy = x11::open_display();
  if (!dpy) return fail(AnyError("no display is attached"));
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy.get(), &ev, &err, &major, &minor))
    return fail(AnyError("input injection is not available"));
  return std::unique_ptr<InputSink>(std::make_unique<X11Input>(std::move(dpy)));
}

// X11 has no secure attention sequence to ask for.
bool send_ctrl_alt_del() { return false; }

}  // namespace vl_remote::input
