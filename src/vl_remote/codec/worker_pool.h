#pragma once
// A small pool of worker threads for the tile codec.
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <semaphore>
#include <vector>

#include "vl_core/threads.h"

namespace vl_remote::codec {

// Worker threads of the encoder or the decoder, started when a frame first
// needs them and kept until their owner goes: starting and ending up to
// eight threads for every frame cost the host a tenth of its time per
// update. Each worker waits on its own semaphore, so a frame wakes only the
// workers it uses.
class WorkerPool {
 public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() {
    quit_ = true;
    for (auto& s : slots_) s->go.release();
    for (auto& s : slots_) s->thread.join();
  }

  // Makes sure that n workers are running; false when one cannot start.
  bool reserve(size_t n) {
    while (slots_.size() < n) {
      auto slot = std::make_unique<Slot>();
      Slot* raw = slot.get();
      const size_t index = slots_.size();
      auto body = [this, raw, index] {
        for (;;) {
          raw->go.acquire();
          if (quit_) return;
          (*job_)(index);
          if (remaining_.fetch_sub(1) == 1) remaining_.notify_one();
        }
      };
      if (!raw->thread.start("tile-code", STACK_BYTES, body)) return false;
      slots_.push_back(std::move(slot));
    }
    return true;
  }

  // Runs job(0) .. job(n - 1) on the first n workers, the calling thread
  // doing `meanwhile` as they work; returns when all n have finished.
  void run(size_t n, const std::function<void(size_t)>& job, const std::function<void()>& meanwhile) {
    job_ = &job;
    remaining_.store(n);
    for (size_t i = 0; i < n; ++i) slots_[i]->go.release();
    // The workers use the job until they are done, also when `meanwhile` throws.
    std::exception_ptr thrown;
    try {
      meanwhile();
    } catch (...) {
      thrown = std::current_exception();
    }
    for (size_t left = remaining_.load(); left != 0; left = remaining_.load()) remaining_.wait(left);
    job_ = nullptr;
    if (thrown) std::rethrow_exception(thrown);
  }

 private:
  // Small stacks: the C library keeps at most 40 MiB of ended threads'
  // stacks for reuse, less than eight of the default 8 MiB.
  static constexpr size_t STACK_BYTES = 512 << 10;
  struct Slot {
    vl_core::WorkerThread thread;
    std::binary_semaphore go{0};
  };
  std::vector<std::unique_ptr<Slot>> slots_;
  const std::function<void(size_t)>* job_ = nullptr;
  std::atomic<size_t> remaining_{0};
  std::atomic<bool> quit_{false};
};

}  // namespace vl_remote::codec
