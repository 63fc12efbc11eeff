#include "vl_remote/x11_conn.h"

#include <mutex>

namespace vl_remote::x11 {

namespace {

std::mutex trap_lock;
int trapped_code = 0;

int record_error(Display*, XErrorEvent* e) {
  if (trapped_code == 0) trapped_code = e->error_code;
  return 0;
}

}  // namespace

DisplayPtr open_display() {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
  return DisplayPtr(XOpenDisplay(nullptr));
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
