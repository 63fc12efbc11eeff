#pragma once
// The program's asynchronous run time: one worker thread per logical
// processor, each with an io_context of its own (vl_core/async/runtime.h).
#include <asio/any_io_executor.hpp>

#include <thread>

#include "vl_core/async/runtime.h"

namespace vlx_desk {

class Runtime {
 public:
  // One worker per logical processor.
  explicit Runtime(unsigned threads = std::thread::hardware_concurrency()) : rt_(threads) {}
  // Stops the workers; every task still on the run time is dropped with it.
  ~Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // The next worker in turn; a task started on it stays on that worker.
  asio::any_io_executor executor() { return rt_.executor(); }

 private:
  vl_core::async::Runtime rt_;
};

}  // namespace vlx_desk
