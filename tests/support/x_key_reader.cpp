#include "support/x_key_reader.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <atomic>
#include <clocale>
#include <mutex>
#include <stdexcept>

namespace vl_test {

struct XKeyReader::State {
  Display* d = nullptr;
  XIM im = nullptr;
  XIC ic = nullptr;
  Window win = 0;
  std::mutex m;
  std::vector<KeyRecord> keys;
  std::atomic<bool> stop{false};
  std::atomic<bool> mapped{false};
  std::chrono::milliseconds busy{0};
  size_t ready = 0;  // events taken off the connection and not yet handled
};

size_t utf8_chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

XKeyReader::XKeyReader(std::chrono::milliseconds busy) : s_(std::make_unique<State>()) {
  s_->busy = busy;
  XInitThreads();
  s_->d = XOpenDisplay(nullptr);
  if (!s_->d) throw std::runtime_error("key reader: no display");
  Display* d = s_->d;
  // The input method converts to the locale's encoding; the built-in one
  // ("none") needs no server of its own. The locale only matters while the
  // method is opened: the context keeps its converters.
  std::string old_locale = setlocale(LC_CTYPE, nullptr);
  setlocale(LC_CTYPE, "C.UTF-8");
  XSetLocaleModifiers("@im=none");
  s_->im = XOpenIM(d, nullptr, nullptr, nullptr);
  setlocale(LC_CTYPE, old_locale.c_str());
  if (!s_->im) {
    XCloseDisplay(d);
    throw std::runtime_error("key reader: no input method");
  }
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.event_mask = KeyPressMask | KeyReleaseMask | StructureNotifyMask;
  s_->win = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 64, 64, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWEventMask, &a);
  s_->ic = XCreateIC(s_->im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, s_->win,
                     XNFocusWindow, s_->win, nullptr);
  if (!s_->ic) {
    XDestroyWindow(d, s_->win);
    XCloseIM(s_->im);
    XCloseDisplay(d);
    throw std::runtime_error("key reader: no input context");
  }
  XSetICFocus(s_->ic);
  XMapRaised(d, s_->win);
  XSync(d, False);
  loop_ = std::thread([this] { run(); });
  for (int i = 0; i < 300 && !s_->mapped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  XSetInputFocus(d, s_->win, RevertToParent, CurrentTime);
  XSync(d, False);
}

XKeyReader::~XKeyReader() {
  s_->stop = true;
  loop_.join();
  XDestroyIC(s_->ic);
  XCloseIM(s_->im);
  XDestroyWindow(s_->d, s_->win);
  XCloseDisplay(s_->d);
}

void XKeyReader::run() {
  Display* d = s_->d;
  while (!s_->stop) {
    // Like a program's main loop: sleep until something arrives, then take
    // everything that has arrived and handle it event by event.
    if (s_->ready == 0) {
      if (XEventsQueued(d, QueuedAlready) == 0) {  // idle: wait for input, then finish the other work first
        XFlush(d);
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        if (s_->busy.count() > 0) std::this_thread::sleep_for(s_->busy);
      }
      s_->ready = static_cast<size_t>(XPending(d));
      continue;
    }
    --s_->ready;
    XEvent ev;
    XNextEvent(d, &ev);
    if (XFilterEvent(&ev, None)) continue;
    if (ev.type == MapNotify) {
      s_->mapped = true;
      continue;
    }
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      continue;
    }
    if (ev.type != KeyPress && ev.type != KeyRelease) continue;
    KeyRecord r;
    r.down = ev.type == KeyPress;
    r.keycode = ev.xkey.keycode;
    r.state = ev.xkey.state;
    KeySym ks = NoSymbol;
    if (r.down) {
      char buf[64];
      Status status = 0;
      int n = Xutf8LookupString(s_->ic, &ev.xkey, buf, sizeof buf, &ks, &status);
      if ((status == XLookupChars || status == XLookupBoth) && n > 0) r.text.assign(buf, static_cast<size_t>(n));
      if (status != XLookupKeySym && status != XLookupBoth) ks = NoSymbol;
    } else {
      char buf[64];
      XLookupString(&ev.xkey, buf, sizeof buf, &ks, nullptr);
    }
    r.keysym = ks;
    std::lock_guard lock(s_->m);
    s_->keys.push_back(std::move(r));
  }
}

std::vector<KeyRecord> XKeyReader::keys() {
  std::lock_guard lock(s_->m);
  return s_->keys;
}

std::string XKeyReader::text() {
  std::lock_guard lock(s_->m);
  std::string out;
  for (const auto& k : s_->keys) out += k.text;
  return out;
}

void XKeyReader::clear() {
  std::lock_guard lock(s_->m);
  s_->keys.clear();
}

bool XKeyReader::wait_for(const std::function<bool(const std::vector<KeyRecord>&)>& done,
                          std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done(keys())) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool XKeyReader::wait_chars(size_t chars, std::chrono::milliseconds limit) {
  return wait_for(
      [&](const std::vector<KeyRecord>& keys) {
        size_t n = 0;
        for (const auto& k : keys) n += utf8_chars(k.text);
        return n >= chars;
      },
      limit);
}

}  // namespace vl_test
