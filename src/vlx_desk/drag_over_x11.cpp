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
// queue, so GLFW still answers the drag and takes the drop as before.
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

// The hook has no argument of its own: the one watch of the process lives here.
struct Watched {
  WireToEvent xlib = nullptr;  // the converter the hook stands in front of
  Atom enter = None, position = None, leave = None, drop = None;
  std::mutex lock;           // the hook runs wherever the connection is read
  std::vector<Raw> arrived;  // under `lock`
};
Watched watched;
std::atomic<bool> running{false};

// The host takes the messages after each of GLFW's event calls, and a drag
// sends a few a frame; the bound only keeps a loop that stopped taking them
// from growing the list.
constexpr size_t MAX_ARRIVED = 1024;

Bool note_drag(Display* d, XEvent* re, xEvent* ev) {
  const Bool ok = watched.xlib(d, re, ev);
  if (!ok || re->type != ClientMessage || re->xclient.format != 32) return ok;
  const Atom t = re->xclient.message_type;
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
  // Xlib holds the connection's lock here: nothing may call into Xlib.
  Raw r{kind, re->xclient.window, {}};
  std::copy(re->xclient.data.l, re->xclient.data.l + 5, r.data);
  std::lock_guard lock(watched.lock);
  if (watched.arrived.size() < MAX_ARRIVED) watched.arrived.push_back(r);
  return ok;
}

class X11DragWatch final : public DragWatch {
 public:
  explicit X11DragWatch(Display* d) : d_(d), uri_list_(XInternAtom(d, "text/uri-list", False)),
                                      type_list_(XInternAtom(d, "XdndTypeList", False)) {}

  ~X11DragWatch() override {
    XESetWireToEvent(d_, ClientMessage, watched.xlib);
    std::lock_guard lock(watched.lock);
    watched.arrived.clear();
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

  Display* d_;
  Atom uri_list_, type_list_;
};

}  // namespace

std::unique_ptr<DragWatch> DragWatch::platform() {
  Display* d = glfwGetX11Display();
  if (!d || running.exchange(true)) return nullptr;
  {
    std::lock_guard lock(watched.lock);
    watched.enter = XInternAtom(d, "XdndEnter", False);
    watched.position = XInternAtom(d, "XdndPosition", False);
    watched.leave = XInternAtom(d, "XdndLeave", False);
    watched.drop = XInternAtom(d, "XdndDrop", False);
    watched.arrived.clear();
  }
  auto w = std::make_unique<X11DragWatch>(d);
  // Only the GUI thread reads GLFW's connection, and it is here: the hook
  // cannot run before it knows the converter it stands in front of.
  watched.xlib = XESetWireToEvent(d, ClientMessage, note_drag);
  return w;
}

}  // namespace vlx_desk
