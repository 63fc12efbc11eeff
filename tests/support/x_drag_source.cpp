#include "support/x_drag_source.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <stdexcept>

namespace vl_test {

namespace {
constexpr long VERSION = 5;
}

struct XDragSource::State {
  Display* d = nullptr;
  Window win = 0;
  Window target = 0;
  std::vector<Atom> types;
  bool accepted = false;
  std::string data;  // the URI list while a drop waits for its request
  Atom enter, position, status, leave, drop, finished, selection, copy, type_list;

  Atom atom(const char* name) { return XInternAtom(d, name, False); }

  void send(Atom type, long l1, long l2, long l3, long l4) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = d;
    e.xclient.window = target;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(win);
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(d, target, False, NoEventMask, &e);
    XFlush(d);
  }

  // Hands out the data the target asks for.
  void answer(const XSelectionRequestEvent& r) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = d;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    reply.xselection.property = None;
    if (r.selection == selection && r.target == atom("text/uri-list") && r.property != None) {
      XChangeProperty(d, r.requestor, r.property, r.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
      reply.xselection.property = r.property;
    }
    XSendEvent(d, r.requestor, False, NoEventMask, &reply);
    XFlush(d);
  }

  // Handles events until a client message of `type` came; false after `limit`.
  bool wait_for(Atom type, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == SelectionRequest) {
          answer(e.xselectionrequest);
        } else if (e.type == ClientMessage && e.xclient.message_type == type) {
          if (type == status) accepted = (e.xclient.data.l[1] & 1) != 0;
          return true;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, int(std::min<long>(left.count(), 50)));
    }
  }
};

XDragSource::XDragSource(const std::string& display, std::vector<std::string> types)
    : s_(std::make_unique<State>()) {
  s_->d = XOpenDisplay(display.c_str());
  if (!s_->d) throw std::runtime_error("drag source: no display " + display);
  Display* d = s_->d;
  s_->win = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  s_->enter = s_->atom("XdndEnter");
  s_->position = s_->atom("XdndPosition");
  s_->status = s_->atom("XdndStatus");
  s_->leave = s_->atom("XdndLeave");
  s_->drop = s_->atom("XdndDrop");
  s_->finished = s_->atom("XdndFinished");
  s_->selection = s_->atom("XdndSelection");
  s_->copy = s_->atom("XdndActionCopy");
  s_->type_list = s_->atom("XdndTypeList");
  for (const auto& t : types) s_->types.push_back(s_->atom(t.c_str()));
  XChangeProperty(d, s_->win, s_->type_list, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(s_->types.data()), int(s_->types.size()));
  XSync(d, False);
}

XDragSource::~XDragSource() {
  if (!s_->d) return;
  if (s_->win) XDestroyWindow(s_->d, s_->win);
  XCloseDisplay(s_->d);
}

void XDragSource::vanish(Vanish how) {
  if (how == Vanish::Window) {
    XDestroyWindow(s_->d, s_->win);
    XSync(s_->d, False);
    s_->win = 0;
    return;
  }
  XCloseDisplay(s_->d);
  s_->d = nullptr;
}

bool XDragSource::enter(unsigned long target, int x, int y, std::chrono::milliseconds limit) {
  announce(target);
  return move(x, y, limit);
}

void XDragSource::announce(unsigned long target) {
  s_->target = target;
  s_->accepted = false;
  XSetSelectionOwner(s_->d, s_->selection, s_->win, CurrentTime);
  const auto& t = s_->types;
  const bool listed = t.size() > 3;
  auto first = [&](size_t i) { return !listed && i < t.size() ? long(t[i]) : long(None); };
  s_->send(s_->enter, (VERSION << 24) | (listed ? 1 : 0), first(0), first(1), first(2));
}

bool XDragSource::move(int x, int y, std::chrono::milliseconds limit) {
  Window child = 0;
  int rx = 0, ry = 0;
  XTranslateCoordinates(s_->d, s_->target, DefaultRootWindow(s_->d), x, y, &rx, &ry, &child);
  s_->send(s_->position, 0, (long(rx) << 16) | (ry & 0xFFFF), CurrentTime, long(s_->copy));
  return s_->wait_for(s_->status, limit);
}

bool XDragSource::accepted() const { return s_->accepted; }

void XDragSource::leave() { s_->send(s_->leave, 0, 0, 0, 0); }

bool XDragSource::drop(const std::vector<std::string>& paths, std::chrono::milliseconds limit) {
  s_->data.clear();
  for (const auto& p : paths) s_->data += "file://" + p + "\r\n";
  s_->send(s_->drop, 0, CurrentTime, 0, 0);
  return s_->wait_for(s_->finished, limit);
}

}  // namespace vl_test
