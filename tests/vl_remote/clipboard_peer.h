#pragma once
// Another X client for the clipboard tests, on a connection of its own:
// asks the clipboard's owner for targets the way readers and clipboard
// managers do (transfers in chunks included), or owns a selection itself.
// One thread uses it at a time.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace vl_test {

class ClipboardPeer {
 public:
  using ms = std::chrono::milliseconds;

  struct Prop {
    Atom type = None;
    int format = 0;
    std::string bytes;       // format 8
    std::vector<long> longs;  // format 32
  };

  explicit ClipboardPeer(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (d_) win = window();
  }
  ~ClipboardPeer() {
    if (d_) XCloseDisplay(d_);
  }
  ClipboardPeer(const ClipboardPeer&) = delete;
  ClipboardPeer& operator=(const ClipboardPeer&) = delete;

  Display* d() const { return d_; }
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  // A further window whose property changes the peer sees.
  Window window() {
    Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d_, w, PropertyChangeMask);
    return w;
  }

  // Asks the owner of `selection` for `target` into `property` of `w`: the
  // property its answer names (None when refused), or nothing when no answer
  // came within `limit`.
  std::optional<Atom> ask(Window w, Atom target, Atom property, Time time = CurrentTime, ms limit = ms(3000),
                          const char* selection = "CLIPBOARD") {
    Atom sel = atom(selection);
    XConvertSelection(d_, sel, target, property, w, time);
    XFlush(d_);
    auto ev = wait_for(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == w && e.xselection.selection == sel &&
                 e.xselection.target == target;
        },
        limit);
    if (!ev) return std::nullopt;
    return ev->xselection.property;
  }

  std::optional<Prop> get(Window w, Atom property, bool remove) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, property, 0, 0x7fffffff / 4, remove ? True : False, AnyPropertyType, &type,
                           &format, &count, &after, &data) != Success)
      return std::nullopt;
    Prop p;
    p.type = type;
    p.format = format;
    if (data && format == 8) p.bytes.assign(reinterpret_cast<char*>(data), count);
    if (data && format == 32) p.longs.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
    if (data) XFree(data);
    if (type == None) return std::nullopt;
    return p;
  }

  // Reads what an answer put into `property`, following a transfer in
  // chunks to its empty end; nothing when a chunk does not come in `limit`.
  std::optional<Prop> take(Window w, Atom property, ms limit = ms(3000)) {
    auto first = get(w, property, true);
    if (!first || first->type != atom("INCR")) return first;
    return chunks(w, property, limit);
  }

  // The chunks of a transfer whose INCR property has been deleted.
  std::optional<Prop> chunks(Window w, Atom property, ms limit = ms(3000)) {
    Prop all;
    all.format = 8;
    for (;;) {
      auto chunk = get(w, property, true);
      if (!chunk) {
        if (!wait_for(
                [&](const XEvent& e) {
                  return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == property &&
                         e.xproperty.state == PropertyNewValue;
                },
                limit))
          return std::nullopt;
        continue;
      }
      all.type = chunk->type;
      if (chunk->bytes.empty()) return all;
      all.bytes += chunk->bytes;
    }
  }

  // The next event that `match` accepts, events that it does not kept for
  // later waits; nothing within `limit`.
  template <typename Match>
  std::optional<XEvent> wait_for(Match match, ms limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) continue;
        events_.push_back(ev);
      }
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (match(*it)) {
          XEvent ev = *it;
          events_.erase(it);
          return ev;
        }
      }
      auto left = std::chrono::duration_cast<ms>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    }
  }

  void answer(const XSelectionRequestEvent& req, Atom property) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.property = property;
    reply.time = req.time;
    XSendEvent(d_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d_);
  }

  Window win = 0;

 private:
  Display* d_;
  std::deque<XEvent> events_;
};

}  // namespace vl_test
