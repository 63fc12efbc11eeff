#pragma once
// What the X11 code of this module shares: one connection per thread that
// talks to X, and error trapping. Included only by the *_x11.cpp files.
#include <X11/Xlib.h>  // after any header that uses Status, Bool or None

#include <memory>

namespace vl_remote::x11 {

struct DisplayClose {
  void operator()(Display* d) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

// XInitThreads once for the process, then a new connection to $DISPLAY;
// null when there is none. Losing the connection later does not end the
// process: the calls that follow fail or do nothing.
//
// Opening (with the first use of every extension this module calls, which
// is done here) and closing are serialised process-wide: the extension
// library keeps lists shared by all connections, and closing any connection
// frees one of them, so neither may happen while another thread is in the
// middle of either. An extension that this module starts to use must be
// added to the ones readied here, or its first call races with a close.
DisplayPtr open_display();
// The connection to the server was lost.
bool connection_lost(Display* d);

// Catches the X errors of the requests made while it lives (the handler is
// process-wide, so traps of all threads take turns). `failed` syncs first.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  bool failed();
  int code();

 private:
  Display* d_;
  int (*old_)(Display*, XErrorEvent*) = nullptr;
};

}  // namespace vl_remote::x11
