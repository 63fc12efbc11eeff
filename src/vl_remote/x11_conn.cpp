#include "vl_remote/x11_conn.h"

#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <signal.h>

#include <mutex>
#include <set>

#include "vl_remote/display_lock.h"

namespace vl_remote::x11 {

namespace {

std::mutex trap_lock;
int trapped_code = 0;

int record_error(Display*, XErrorEvent* e) {
  if (trapped_code == 0) trapped_code = e->error_code;
  return 0;
}

// Xlib's defaults end the process on any failed request and on a lost
// connection; an agent must outlive both (the calls that follow fail).
int ignore_error(Display*, XErrorEvent*) { return 0; }
std::mutex lost_lock;
// Never destroyed: detached threads (input, clipboard) may close their
// connections while the process exits and its statics go.
std::set<Display*>& lost = *new std::set<Display*>;

void keep_running(Display* d, void*) {
  std::lock_guard lock(lost_lock);
  lost.insert(d);
}
// Returns, so that each connection's exit handler decides: ours keep
// running, others (the default) still end the process.
int io_error(Display*) { return 0; }

// libXext keeps, per extension, a list of the connections that use it, and
// the generic-event part of it frees its whole list whenever any connection
// that used an extension closes. A thread that adds its connection to a
// list (the first call of an extension on it) while another closes one reads
// freed memory. So every open with the first calls of the extensions, and
// every close, happens under this lock.
std::mutex open_close;

// The first call of each extension this module uses, so that none is first
// called later, outside the lock.
void ready_extensions(Display* d) {
  int event = 0, error = 0, major = 0, minor = 0;
  (void)XRRQueryExtension(d, &event, &error);
  (void)XDamageQueryExtension(d, &event, &error);
  (void)XFixesQueryExtension(d, &event, &error);
  (void)XShmQueryExtension(d);
  (void)XTestQueryExtension(d, &event, &error, &major, &minor);
}

// Xlib looks at the socket before it writes, but a server that goes in
// between (killed, or its session ended) makes the write raise SIGPIPE,
// whose default ends the process before Xlib can report the loss. Ignored,
// the write fails and the loss is handled like any other. A handler the
// program set itself is left in place; programs it starts get the default
// back.
void keep_running_on_broken_writes() {
  struct sigaction now {};
  if (sigaction(SIGPIPE, nullptr, &now) != 0) return;
  if ((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
}

}  // namespace

DisplayPtr open_display() {
  init_display_threads();
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(ignore_error);
    XSetIOErrorHandler(io_error);
    keep_running_on_broken_writes();
  });
  std::lock_guard lock(open_close);
  DisplayPtr d(XOpenDisplay(nullptr));
  if (!d) return d;
  XSetIOErrorExitHandler(d.get(), keep_running, nullptr);
  ready_extensions(d.get());
  return d;
}

bool connection_lost(Display* d) {
  std::lock_guard lock(lost_lock);
  return lost.count(d) != 0;
}

void DisplayClose::operator()(Display* d) const {
  if (!d) return;
  {
    std::lock_guard lock(open_close);
    XCloseDisplay(d);
  }
  std::lock_guard lock(lost_lock);
  lost.erase(d);
}

ErrorTrap::ErrorTrap(Display* d) : d_(d) {
  trap_lock.lock();
  XSync(d_, False);  // errors of earlier requests are not ours
  trapped_code = 0;
  old_ = XSetErrorHandler(record_error);
}

ErrorTrap::~ErrorTrap() {
  XSync(d_, False);
  XSetErrorHandler(old_);
  trap_lock.unlock();
}

bool ErrorTrap::failed() { return code() != 0; }

int ErrorTrap::code() {
  XSync(d_, False);
  return trapped_code;
}

}  // namespace vl_remote::x11

namespace vl_remote {

void init_display_threads() {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
}

std::unique_lock<std::mutex> display_open_close_lock() { return std::unique_lock(x11::open_close); }

}  // namespace vl_remote
