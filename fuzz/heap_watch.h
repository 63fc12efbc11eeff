#pragma once
// Counts the heap bytes in use and their peak through the sanitizer's malloc
// hooks, so a target can bound what one input makes the code allocate.
#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstddef>

namespace heap_watch {

inline std::atomic<size_t> in_use{0};
inline std::atomic<size_t> peak{0};

inline void on_malloc(const volatile void*, size_t size) {
  const size_t now = in_use.fetch_add(size) + size;
  size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}
inline void on_free(const volatile void* p) {
  in_use.fetch_sub(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
}

// Call once; then `start` before the work and `grown` after it.
inline void install() { __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free); }
inline size_t start() {
  peak = in_use.load();
  return peak;
}
inline size_t grown(size_t since) { return peak.load() - since; }

}  // namespace heap_watch
