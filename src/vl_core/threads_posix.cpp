#include <pthread.h>

#include <cstring>
#include <type_traits>

#include "vl_core/threads.h"

namespace vl_core {

static_assert(std::is_same_v<pthread_t, unsigned long>, "a thread id fits WorkerThread's handle");

void name_this_thread(const char* name) {
  char shortened[16] = {};
  std::strncpy(shortened, name, sizeof shortened - 1);
  pthread_setname_np(pthread_self(), shortened);
}

void* WorkerThread::run(void* self) {
  auto* w = static_cast<WorkerThread*>(self);
  name_this_thread(w->name_);
  w->body_();
  return nullptr;
}

bool WorkerThread::start(const char* name, size_t stack_bytes, std::function<void()> body) {
  join();
  name_ = name;
  body_ = std::move(body);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread{};
  started_ = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
             pthread_create(&thread, &attr, &WorkerThread::run, this) == 0;
  pthread_attr_destroy(&attr);
  if (started_) handle_ = thread;
  return started_;
}

void WorkerThread::join() {
  if (started_) pthread_join(handle_, nullptr);
  started_ = false;
}

}  // namespace vl_core
