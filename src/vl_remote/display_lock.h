#pragma once
// Connections to the display server, process-wide: the display library is
// made ready for threads before anything else touches it, and connections
// are opened and closed one at a time, because the extension library keeps
// lists shared by every connection that two threads may not change at once.
// The X11 code of this module does both itself; this header is for code
// outside it that opens connections of its own (the window toolkit).
#include <mutex>

namespace vl_remote {

// Makes the display library safe for threads. Call first thing in main,
// before any thread is started; later calls do nothing.
void init_display_threads();

// Held while a connection is opened or closed outside this module, including
// a toolkit's start and end, which open and close its connection.
std::unique_lock<std::mutex> display_open_close_lock();

}  // namespace vl_remote
