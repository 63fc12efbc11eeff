// The clipboard on X11. X keeps no clipboard contents: whoever owns the
// CLIPBOARD selection must stay and answer requests, so each clipboard
// thread owns a hidden window that serves its text while it holds the
// selection (INCR for large texts). The change counter counts XFixes
// selection-owner notifications.
#include <poll.h>

#include <chrono>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "vl_remote/clipboard.h"
#include "vl_core/utf8.h"
#include "vl_remote/x11_conn.h"

// X11 after our own headers: its macros (Status, Bool, None) would break them.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

namespace vl_remote::clipboard {

namespace {

using Clock = std::chrono::steady_clock;

// Texts larger than this go out in chunks of this size (INCR).
constexpr size_t INCR_CHUNK = 256 * 1024;
// How long a read of another program's text may take, per step.
constexpr auto READ_STEP = std::chrono::milliseconds(1000);
// An INCR transfer whose reader stops taking chunks is dropped; each holds a
// copy of the text, so only so many run at once.
constexpr auto TRANSFER_IDLE = std::chrono::seconds(5);
constexpr size_t MAX_TRANSFERS = 16;

// Valid UTF-8 (malformed bytes become U+FFFD) and its length in UTF-16
// units.
std::string clean_utf8(std::string_view in, size_t& units) {
  std::string out;
  out.reserve(in.size());
  units = 0;
  for (size_t i = 0; i < in.size();) {
    size_t at = i;
    uint32_t cp = vl_core::next_utf8(in, i);
    if (cp == 0xFFFD && i == at + 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(in.substr(at, i - at));
    }
    units += cp >= 0x10000 ? 2 : 1;
  }
  return out;
}

std::string latin1_to_utf8(std::string_view in) {
  std::string out;
  for (char ch : in) {
    auto b = static_cast<uint8_t>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::string utf8_to_latin1(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size();) {
    auto b = static_cast<uint8_t>(in[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      i += 1;
    } else if ((b == 0xC2 || b == 0xC3) && i + 1 < in.size()) {
      out.push_back(static_cast<char>(((b & 0x03) << 6) | (static_cast<uint8_t>(in[i + 1]) & 0x3F)));
      i += 2;
    } else {
      out.push_back('?');
      i += b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    }
  }
  return out;
}

struct Outgoing {  // one INCR transfer to a reader
  Window requestor;
  Atom property;
  Atom type;
  std::string data;
  size_t offset = 0;
  Clock::time_point touched;
};

class X11Clipboard : public Clipboard {
 public:
  explicit X11Clipboard(x11::DisplayPtr dpy) : dpy_(std::move(dpy)) {
    Display* d = dpy_.get();
    win_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, win_, PropertyChangeMask);
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    targets_ = XInternAtom(d, "TARGETS", False);
    utf8_ = XInternAtom(d, "UTF8_STRING", False);
    text_plain_ = XInternAtom(d, "text/plain;charset=utf-8", False);
    incr_ = XInternAtom(d, "INCR", False);
    prop_ = XInternAtom(d, "VL_CLIPBOARD", False);
    int err = 0;
    if (XFixesQueryExtension(d, &fixes_event_, &err)) {
      fixes_ = true;
      XFixesSelectSelectionInput(d, win_, clipboard_,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    }
    XSync(d, False);
  }
  ~X11Clipboard() override { XDestroyWindow(dpy_.get(), win_); }

  std::optional<std::string> get_text() override {
    Display* d = dpy_.get();
    pump();
    if (own_ && XGetSelectionOwner(d, clipboard_) == win_) return checked(*own_);
    for (Atom target : {utf8_, text_plain_, XA_STRING}) {
      auto got = convert(target);
      if (!got) continue;
      return checked(target == XA_STRING ? latin1_to_utf8(*got) : *got);
    }
    return std::nullopt;
  }

  bool set_text(const std::string& text) override {
    if (text.size() > MAX_WRITE_BYTES) return false;
    Display* d = dpy_.get();
    own_ = crlf(text);
    XSetSelectionOwner(d, clipboard_, win_, CurrentTime);
    if (XGetSelectionOwner(d, clipboard_) != win_) {
      own_.reset();
      return false;
    }
    // Our own ownership event is counted now, so the caller's next look at
    // the counter already includes it.
    XSync(d, False);
    pump();
    return true;
  }

  uint32_t sequence() override {
    pump();
    return seq_;
  }

  void wait(std::chrono::milliseconds period) override {
    auto until = Clock::now() + period;
    pump();
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return;
      wait_readable(static_cast<int>(left));
      pump();
    }
  }

 private:
  std::optional<std::string> checked(const std::string& raw) {
    size_t units = 0;
    std::string text = clean_utf8(raw, units);
    if (units > MAX_READ_UNITS) return std::nullopt;
    return text;
  }

  void wait_readable(int ms) {
    Display* d = dpy_.get();
    if (XPending(d) > 0) return;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    // A lost connection would answer at once for ever: sleep out the wait.
    if (poll(&p, 1, ms) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) poll(nullptr, 0, ms);
  }

  // Handles every queued event: requests for our text, INCR progress,
  // ownership changes.
  void pump() {
    Display* d = dpy_.get();
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      handle(ev);
    }
    auto now = Clock::now();
    outgoing_.remove_if([&](const Outgoing& o) { return now - o.touched > TRANSFER_IDLE; });
  }

  void handle(XEvent& ev) {
    Display* d = dpy_.get();
    if (fixes_ && ev.type == fixes_event_ + XFixesSelectionNotify) {
      ++seq_;
    } else if (ev.type == SelectionRequest) {
      serve(ev.xselectionrequest);
    } else if (ev.type == SelectionClear && ev.xselectionclear.selection == clipboard_) {
      own_.reset();
    } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
      for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
        if (it->requestor != ev.xproperty.window || it->property != ev.xproperty.atom) continue;
        size_t n = std::min(INCR_CHUNK, it->data.size() - it->offset);
        XChangeProperty(d, it->requestor, it->property, it->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->data.data() + it->offset), static_cast<int>(n));
        it->offset += n;
        it->touched = Clock::now();
        if (n == 0) {  // the empty chunk ends the transfer
          XSelectInput(d, it->requestor, NoEventMask);
          outgoing_.erase(it);
        }
        XFlush(d);
        break;
      }
    } else if (ev.type == SelectionNotify || ev.type == PropertyNotify) {
      pending_.push_back(ev);  // a read of ours is waiting for it
    }
  }

  void serve(const XSelectionRequestEvent& req) {
    Display* d = dpy_.get();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    Atom property = req.property != None ? req.property : req.target;  // obsolete readers name none
    reply.property = None;
    if (req.selection == clipboard_ && own_) {
      if (req.target == targets_) {
        Atom list[] = {targets_, utf8_, XA_STRING, text_plain_};
        XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 4);
        reply.property = property;
      } else if (req.target == utf8_ || req.target == text_plain_ || req.target == XA_STRING) {
        std::string data = req.target == XA_STRING ? utf8_to_latin1(*own_) : *own_;
        if (data.size() <= INCR_CHUNK) {
          XChangeProperty(d, req.requestor, property, req.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
          reply.property = property;
        } else if (outgoing_.size() < MAX_TRANSFERS) {
          long size = static_cast<long>(data.size());
          XSelectInput(d, req.requestor, PropertyChangeMask);
          XChangeProperty(d, req.requestor, property, incr_, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&size), 1);
          outgoing_.push_back(Outgoing{req.requestor, property, req.target, std::move(data), 0, Clock::now()});
          reply.property = property;
        }
      }
    }
    XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }

  // Waits, serving others meanwhile, for an event that `match` accepts.
  template <typename Match>
  std::optional<XEvent> await_event(Match match) {
    auto until = Clock::now() + READ_STEP;
    for (;;) {
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (match(*it)) {
          XEvent ev = *it;
          pending_.erase(it);
          return ev;
        }
      }
      pending_.clear();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      wait_readable(static_cast<int>(left));
      pump();
    }
  }

  // The whole property, deleted as it is read; nothing when it is missing.
  std::optional<std::pair<Atom, std::string>> take_property() {
    Display* d = dpy_.get();
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, win_, prop_, 0, 0x7fffffff / 4, True, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success)
      return std::nullopt;
    std::string bytes;
    if (data && format == 8) bytes.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    if (type == None) return std::nullopt;
    return std::pair{type, std::move(bytes)};
  }

  std::optional<std::string> convert(Atom target) {
    Display* d = dpy_.get();
    pending_.clear();
    XDeleteProperty(d, win_, prop_);
    XConvertSelection(d, clipboard_, target, prop_, win_, CurrentTime);
    XFlush(d);
    auto done = await_event([&](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.requestor == win_ && e.xselection.selection == clipboard_;
    });
    if (!done || done->xselection.property == None) return std::nullopt;
    auto got = take_property();
    if (!got) return std::nullopt;
    if (got->first != incr_) return std::move(got->second);
    // In chunks: each deletion of ours asks for the next, an empty one ends it.
    std::string all;
    for (;;) {
      auto next = await_event([&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == prop_ &&
               e.xproperty.state == PropertyNewValue;
      });
      if (!next) return std::nullopt;
      auto chunk = take_property();
      if (!chunk) continue;
      if (chunk->second.empty()) return all;
      all += chunk->second;
      if (all.size() > 4 * (MAX_READ_UNITS + 1)) return std::nullopt;  // too long whatever it holds
    }
  }

  x11::DisplayPtr dpy_;
  Window win_ = 0;
  Atom clipboard_ = 0, targets_ = 0, utf8_ = 0, text_plain_ = 0, incr_ = 0, prop_ = 0;
  bool fixes_ = false;
  int fixes_event_ = 0;
  uint32_t seq_ = 0;
  std::optional<std::string> own_;
  std::list<Outgoing> outgoing_;
  std::vector<XEvent> pending_;
};

}  // namespace

std::unique_ptr<Clipboard> platform() {
  auto dpy = x11::open_display();
  if (!dpy) return nullptr;
  return std::make_unique<X11Clipboard>(std::move(dpy));
}

}  // namespace vl_remote::clipboard
