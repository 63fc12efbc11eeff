// Input injection on X11 through XTest: buttons 1/2/3/8/9, the wheel as
// buttons 4-7, keys through a keysym table, text by keysym with a spare
// keycode remapped for characters the keyboard map lacks.

#include <unordered_set>
#include <vector>

#include "vl_remote/input.h"
#include "vl_remote/input_rules.h"
#include "vl_remote/x11_conn.h"

// X11 after our own headers: its macros (Status, Bool, None) would break them.
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

namespace vl_remote::input {

namespace {

using vl_core::AnyError;
using vl_core::fail;
using vl_proto::remote::MouseButton;

constexpr unsigned BUTTONS[] = {1, 3, 2, 8, 9};  // Left, Right, Middle, Back, Forward

class X11Input : public InputSink {
 public:
  explicit X11Input(x11::DisplayPtr dpy) : dpy_(std::move(dpy)) {
    Display* d = dpy_.get();
    screen_ = DefaultScreen(d);
    root_ = RootWindow(d, screen_);
    int err = 0;
    randr_ = XRRQueryExtension(d, &randr_event_, &err);
    if (randr_) XRRSelectInput(d, root_, RRScreenChangeNotifyMask);
    load_keymap();
  }
  ~X11Input() override {
    release_all();
    for (auto kc : used_spares_) set_keysym(kc, NoSymbol);
    XSync(dpy_.get(), False);
  }

  void apply(const InputEvent& event, int32_t origin_x, int32_t origin_y) override {
    if (x11::connection_lost(dpy_.get())) return;
    pump();
    std::visit([&](const auto& e) { handle(e, origin_x, origin_y); }, event.v);
    XFlush(dpy_.get());
  }

  void release_all() override {
    auto keys = std::move(held_keys_);
    held_keys_.clear();
    for (auto vk : keys) send_key(key_event(vk, false));
    auto buttons = std::move(held_buttons_);
    held_buttons_.clear();
    for (auto b : buttons) XTestFakeButtonEvent(dpy_.get(), BUTTONS[b], False, CurrentTime);
    XFlush(dpy_.get());
  }

 private:
  using In = vl_proto::remote::InputEvent;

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
    if (e.down) {
      held_keys_.insert(e.vk);
    } else {
      held_keys_.erase(e.vk);
    }
    send_key(key_event(e.vk, e.down));
  }
  void handle(const In::Text& e, int32_t, int32_t) {
    for (uint32_t ks : text_keysyms(e.text)) type(ks);
  }

  void clicks(int32_t n, unsigned positive, unsigned negative) {
    unsigned b = n > 0 ? positive : negative;
    for (int32_t i = 0; i < (n > 0 ? n : -n); ++i) {
      XTestFakeButtonEvent(dpy_.get(), b, True, CurrentTime);
      XTestFakeButtonEvent(dpy_.get(), b, False, CurrentTime);
    }
  }

  void send_key(const KeyEvent& k) {
    if (k.keysym == 0) return;
    KeyCode kc = XKeysymToKeycode(dpy_.get(), k.keysym);
    if (kc == 0) return;  // this keyboard has no such key
    XTestFakeKeyEvent(dpy_.get(), kc, k.down ? True : False, CurrentTime);
  }

  void tap(KeyCode kc) {
    XTestFakeKeyEvent(dpy_.get(), kc, True, CurrentTime);
    XTestFakeKeyEvent(dpy_.get(), kc, False, CurrentTime);
  }

  void type(uint32_t ks) {
    Display* d = dpy_.get();
    for (int kc = min_kc_; kc <= max_kc_; ++kc) {
      const KeySym* syms = &map_[static_cast<size_t>(kc - min_kc_) * per_];
      if (syms[0] == ks) {
        tap(static_cast<KeyCode>(kc));
        return;
      }
      if (per_ > 1 && syms[1] == ks) {
        KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
        if (shift) XTestFakeKeyEvent(d, shift, True, CurrentTime);
        tap(static_cast<KeyCode>(kc));
        if (shift) XTestFakeKeyEvent(d, shift, False, CurrentTime);
        return;
      }
    }
    if (spares_.empty()) return;
    // No key types it: lend a spare keycode the character for a while. The
    // spares take turns, so a client still reading an earlier press sees
    // the mapping it was sent with.
    KeyCode kc = spares_[next_spare_++ % spares_.size()];
    set_keysym(kc, ks);
    used_spares_.insert(kc);
    XSync(d, False);
    tap(kc);
  }

  void set_keysym(KeyCode kc, KeySym ks) {
    KeySym syms[2] = {ks, ks};
    XChangeKeyboardMapping(dpy_.get(), kc, 2, syms, 1);
    if (per_ >= 2) {
      KeySym* row = &map_[static_cast<size_t>(kc - min_kc_) * per_];
      row[0] = row[1] = ks;
    }
  }

  void load_keymap() {
    Display* d = dpy_.get();
    XDisplayKeycodes(d, &min_kc_, &max_kc_);
    int per = 0;
    KeySym* m = XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc_), max_kc_ - min_kc_ + 1, &per);
    per_ = per > 0 ? per : 1;
    map_.assign(m, m + static_cast<size_t>(max_kc_ - min_kc_ + 1) * per_);
    if (m) XFree(m);
    spares_.clear();
    for (int kc = min_kc_; kc <= max_kc_; ++kc) {
      const KeySym* syms = &map_[static_cast<size_t>(kc - min_kc_) * per_];
      bool empty = true;
      for (int i = 0; i < per_; ++i) empty = empty && syms[i] == NoSymbol;
      if (empty || used_spares_.count(static_cast<KeyCode>(kc))) spares_.push_back(static_cast<KeyCode>(kc));
    }
    // Keep the highest few: low keycodes are the ones keyboards really have.
    if (spares_.size() > 8) spares_.erase(spares_.begin(), spares_.end() - 8);
  }

  void pump() {
    Display* d = dpy_.get();
    while (XEventsQueued(d, QueuedAfterReading) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (randr_ && ev.type == randr_event_ + RRScreenChangeNotify) XRRUpdateConfiguration(&ev);
    }
  }

  x11::DisplayPtr dpy_;
  int screen_ = 0;
  Window root_ = 0;
  bool randr_ = false;
  int randr_event_ = 0;
  std::unordered_set<uint16_t> held_keys_;
  std::unordered_set<uint8_t> held_buttons_;
  int32_t carry_v_ = 0, carry_h_ = 0;
  int min_kc_ = 8, max_kc_ = 255, per_ = 1;
  std::vector<KeySym> map_;
  std::vector<KeyCode> spares_;
  std::unordered_set<KeyCode> used_spares_;
  size_t next_spare_ = 0;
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
