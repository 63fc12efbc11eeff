#pragma once
// What the program's OS threads share with the tasks that start them: the one
// way to start a thread under the name a process list shows ("screen-capture",
// "input-inject", "clipboard-sync", "file-send", ...), the stop flag a task
// and its threads look at, and the raise of a shared mark. How a thread hands
// work to a task and back is written down in docs/ASYNC.md.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "vl_core/error.h"
#include "vl_core/result.h"

namespace vl_core {

// Set once to tell a session's tasks and threads to end; shared by all of them.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Raises `mark` to `value` when that is higher; a mark only ever grows, even
// with several threads raising it at once. True when this call raised it.
inline bool raise_to(std::atomic<uint64_t>& mark, uint64_t value) {
  uint64_t cur = mark.load();
  while (value > cur)
    if (mark.compare_exchange_weak(cur, value)) return true;
  return false;
}

// Names the calling thread (at most 15 bytes are kept).
void name_this_thread(const char* name);

// Starts `body` on a new thread named `name`, or gives the system's reason.
template <typename F>
Result<std::thread, AnyError> start_thread(const char* name, F&& body) {
  try {
    return std::thread([name, body = std::forward<F>(body)]() mutable {
      name_this_thread(name);
      body();
    });
  } catch (const std::system_error& e) {
    return fail(AnyError(e.code().message()));
  }
}

// A joinable thread with a stack of its own size, for the codec's many
// workers, which need little stack. Joined by `join` or when it goes; it must
// not move while its thread runs.
class WorkerThread {
 public:
  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread() { join(); }

  // Starts `body` on a thread named `name`; false when the system gives none.
  bool start(const char* name, size_t stack_bytes, std::function<void()> body);
  void join();

 private:
  static void* run(void* self);
  const char* name_ = "";
  std::function<void()> body_;
  unsigned long handle_ = 0;  // the system's thread id
  bool started_ = false;
};

}  // namespace vl_core
