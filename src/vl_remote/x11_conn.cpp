#include "vl_remote/x11_conn.h"

#include <mutex>
#include <set>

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
std::set<Display*> lost;

void keep_running(Display* d, void*) {
  std::lock_guard lock(lost_lock);
  lost.insert(d);
}
// Returns, so that each connection's exit handler decides: ours keep
// running, others (the default) still end the process.
int io_error(Display*) { return 0; }

}  // namespace

DisplayPtr open_display() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(ignore_error);
    XSetIOErrorHandler(io_error);
  });
  DisplayPtr d(XOpenDisplay(nullptr));
  if (d) XSetIOErrorExitHandler(d.get(), keep_running, nullptr);
  return d;
}

bool connection_lost(Display* d) {
  std::lock_guard lock(lost_lock);
  return lost.count(d) != 0;
}

void DisplayClose::operator()(Display* d) const {
  if (!d) return;
  XCloseDisplay(d);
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
