// Drag messages on X11: the XDND protocol's XdndEnter, XdndPosition,
// XdndLeave and XdndDrop, seen on GLFW's own connection.
//
// GLFW reads its connection inside glfwWaitEvents and handles every event it
// read before it returns, so a look at the queue between its calls would
// miss whatever arrived while it waited, which during a drag is everything.
// Xlib lets a library convert each event type itself as it comes off the
// wire, whoever reads it (XESetWireToEvent, the hook that extension
// libraries use). The hook here hands client messages to Xlib's own
// converter, notes the drag messages among them and leaves them in the
// queue, so GLFW still answers the drag and takes the drop as before. A
// second hook does the same for DestroyNotify, to see the source's window go
// when its program ends without XdndLeave.
#include "vlx_desk/drag_over.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "vl_remote/x11_conn.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

// Last: Xlib's header for extension libraries, the home of XESetWireToEvent,
// defines many short macros.
#include <X11/Xatom.h>
#include <X11/Xlibint.h>

namespace vlx_desk {

namespace {

// The protocol version GLFW 3.3 speaks; it ignores drags of newer sources.
constexpr long XDND_VERSION = 5;
// A source offers more kinds of data than fit in XdndEnter: the list is on
// its window.
constexpr long MORE_TYPES = 1;

using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);

struct Raw {
  DragMessage::Kind kind;
  Window window;
  long data[5];
};

// One event type the hook stands in front of. Another library may hook the
// same type after us and call ours as the converter it stands in front of:
// then ours stays in the chain when the watch ends, passing events on, and
// `before` must stay valid for as long as that display lives.
struct Hook {
  int type;
  WireToEvent ours;
  WireToEvent before = nullptr;  // written under the display's lock, which every call of the hook holds
  Display* left_in = nullptr;    // the display whose chain still holds ours behind another hook
};

// The hook has no argument of its own: the one watch of the process lives here.
struct Watched {
  Atom enter = None, position = None, leave = None, drop = None;
  std::mutex lock;           // the hook runs wherever the connection is read
  bool noting = false;       // under `lock`: a watch runs and takes what the hooks note
  Window source = None;      // under `lock`: the source window whose end is watched
  std::vector<Raw> arrived;  // under `lock`
};
Watched watched;
std::atomic<bool> running{false};

// The host takes the messages after each of GLFW's event calls, and a drag
// sends a few a frame; the bound only keeps a loop that stopped taking them
// from growing the list.
constexpr size_t MAX_ARRIVED = 1024;

Bool note_drag(Display* d, XEvent* re, xEvent* ev);
Bool note_end(Display* d, XEvent* re, xEvent* ev);
Hook hooks[] = {{ClientMessage, note_drag}, {DestroyNotify, note_end}};

Bool note_drag(Display* d, XEvent* re, xEvent* ev) {
  const Bool ok = hooks[0].before(d, re, ev);
  if (!ok || re->type != ClientMessage || re->xclient.format != 32) return ok;
  // Xlib holds the connection's lock here: nothing may call into Xlib.
  const Atom t = re->xclient.message_type;
  std::lock_guard lock(watched.lock);
  if (!watched.noting || t == None) return ok;
  DragMessage::Kind kind;
  if (t == watched.enter) {
    kind = DragMessage::Enter;
  } else if (t == watched.position) {
    kind = DragMessage::Position;
  } else if (t == watched.leave) {
    kind = DragMessage::Leave;
  } else if (t == watched.drop) {
    kind = DragMessage::Drop;
  } else {
    return ok;
  }
  if (watched.arrived.size() >= MAX_ARRIVED) return ok;
  Raw r{kind, re->xclient.window, {}};
  std::copy(re->xclient.data.l, re->xclient.data.l + 5, r.data);
  watched.arrived.push_back(r);
  return ok;
}

// The watched source's window was destroyed: by its program, or by the server
// when the program's connection ended.
Bool note_end(Display* d, XEvent* re, xEvent* ev) {
  const Bool ok = hooks[1].before(d, re, ev);
  if (!ok || re->type != DestroyNotify) return ok;
  const Window gone = re->xdestroywindow.window;
  std::lock_guard lock(watched.lock);
  if (!watched.noting || gone == None || gone != watched.source || watched.arrived.size() >= MAX_ARRIVED) return ok;
  watched.arrived.push_back(Raw{DragMessage::Gone, None, {long(gone)}});
  return ok;
}

// Puts the hooks in front of the display's converters, in one step with
// noting what they stand in front of, so that no event meets a hook that does
// not know it yet. A hook a previous watch had to leave in the chain is there
// still and is not put in twice (it would then call itself through the other
// library's hook).
void install(Display* d) {
  LockDisplay(d);
  for (Hook& h : hooks) {
    if (h.left_in == d && d->event_vec[h.type] != _XWireToEvent) continue;
    h.before = d->event_vec[h.type];
    d->event_vec[h.type] = h.ours;
    h.left_in = nullptr;
  }
  UnlockDisplay(d);
}

// Puts back what each hook stands in front of, but only while the hook is the
// one installed: one another library put in since calls ours, and removing it
// would remove theirs.
void uninstall(Display* d) {
  LockDisplay(d);
  for (Hook& h : hooks) {
    if (d->event_vec[h.type] == h.ours) {
      d->event_vec[h.type] = h.before;
    } else {
      h.left_in = d;
    }
  }
  UnlockDisplay(d);
}

class X11DragWatch final : public DragWatch {
 public:
  explicit X11DragWatch(Display* d) : d_(d), uri_list_(XInternAtom(d, "text/uri-list", False)),
                                      type_list_(XInternAtom(d, "XdndTypeList", False)) {}

  ~X11DragWatch() override {
    {
      std::lock_guard lock(watched.lock);
      watched.noting = false;
      watched.arrived.clear();
    }
    unwatch_source();
    uninstall(d_);
    running.store(false);
  }

  std::vector<DragMessage> take() override {
    std::vector<Raw> raw;
    {
      std::lock_guard lock(watched.lock);
      raw.swap(watched.arrived);
    }
    // Reading a source's type list below reads the connection: messages that
    // come in meanwhile wait for the next call, in order.
    std::vector<DragMessage> out;
    out.reserve(raw.size());
    for (const Raw& r : raw) {
      DragMessage m;
      m.kind = r.kind;
      m.window = r.window;
      m.source = static_cast<uint64_t>(r.data[0]);
      if (r.kind == DragMessage::Enter) m.files = offers_files(r);
      out.push_back(m);
      if (r.kind == DragMessage::Enter && !watch_source(Window(r.data[0]))) {
        // Gone before its end could be watched.
        out.push_back(DragMessage{DragMessage::Gone, 0, m.source, false});
      } else if (r.kind == DragMessage::Gone && Window(r.data[0]) == watching_) {
        std::lock_guard lock(watched.lock);
        watched.source = None;
        watching_ = None;
      }
    }
    return out;
  }

  uint64_t native(GLFWwindow* w) override { return w ? glfwGetX11Window(w) : 0; }

 private:
  // What GLFW itself accepts: a source of a version it speaks that offers
  // text/uri-list.
  bool offers_files(const Raw& r) {
    const long version = (r.data[1] >> 24) & 0xFF;
    if (version > XDND_VERSION) return false;
    if (!(r.data[1] & MORE_TYPES))
      return std::any_of(r.data + 2, r.data + 5, [&](long a) { return Atom(a) == uri_list_; });
    // The source may be gone by now: its window's list then reads as empty.
    vl_remote::x11::ErrorTrap trap(d_);
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(d_, Window(r.data[0]), type_list_, 0, 1024, False, XA_ATOM, &type, &format, &n, &after,
                           &data) == Success &&
        data) {
      if (type == XA_ATOM && format == 32) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        found = std::find(atoms, atoms + n, uri_list_) != atoms + n;
      }
      XFree(data);
    }
    return found && !trap.failed();
  }

  // Asks for the source window's structure events, its destruction among
  // them, in place of the previous source's; false when the window is gone
  // already. What this connection asked of the window before is kept and put
  // back after; the events of a window that is not GLFW's own pass GLFW by.
  bool watch_source(Window source) {
    if (source == None) return false;
    if (source == watching_) return true;
    unwatch_source();
    {
      std::lock_guard lock(watched.lock);
      watched.source = source;
    }
    vl_remote::x11::ErrorTrap trap(d_);
    XWindowAttributes a{};
    const bool exists = XGetWindowAttributes(d_, source, &a) != 0;
    if (exists) XSelectInput(d_, source, a.your_event_mask | StructureNotifyMask);
    if (!exists || trap.failed()) {
      std::lock_guard lock(watched.lock);
      watched.source = None;
      return false;
    }
    watching_ = source;
    asked_before_ = a.your_event_mask;
    return true;
  }
  void unwatch_source() {
    if (watching_ == None) return;
    {
      std::lock_guard lock(watched.lock);
      watched.source = None;
    }
    // The window may be gone by now.
    vl_remote::x11::ErrorTrap trap(d_);
    XSelectInput(d_, watching_, asked_before_);
    (void)trap.failed();
    watching_ = None;
  }

  Display* d_;
  Atom uri_list_, type_list_;
  Window watching_ = None;  // the source whose structure events this client asked for
  long asked_before_ = 0;   // the events this client asked of `watching_` before
};

}  // namespace

std::unique_ptr<DragWatch> DragWatch::platform() {
  Display* d = glfwGetX11Display();
  if (!d || running.exchange(true)) return nullptr;
  auto w = std::make_unique<X11DragWatch>(d);
  // Everything the hooks read is in place before they can run.
  const Atom enter = XInternAtom(d, "XdndEnter", False), position = XInternAtom(d, "XdndPosition", False),
             leave = XInternAtom(d, "XdndLeave", False), drop = XInternAtom(d, "XdndDrop", False);
  {
    std::lock_guard lock(watched.lock);
    watched.enter = enter;
    watched.position = position;
    watched.leave = leave;
    watched.drop = drop;
    watched.source = None;
    watched.arrived.clear();
    watched.noting = true;
  }
  install(d);
  return w;
}

}  // namespace vlx_desk
