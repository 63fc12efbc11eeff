#include "vl_remote/codec/big_buffer.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>

namespace vl_remote::codec::big_buffer {

namespace {

// Small buffers stay on the heap; the mapping's rounding would waste more.
bool mapped(size_t n) { return n >= HUGE_PAGE; }

size_t mapped_len(size_t n) { return (n + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE; }

std::atomic<size_t> g_mapped{0};
std::atomic<size_t> g_peak{0};

void count_mapped(size_t len) {
  const size_t now = g_mapped.fetch_add(len, std::memory_order_relaxed) + len;
  size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

void* allocate(size_t n) {
  if (!mapped(n)) return ::operator new(n);
  const size_t len = mapped_len(n);
  // Over-mapped by one huge page so that an aligned start can be cut out.
  void* raw = ::mmap(nullptr, len + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + HUGE_PAGE - 1) & ~(uintptr_t{HUGE_PAGE} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + len + HUGE_PAGE;
  if (end > aligned + len) ::munmap(reinterpret_cast<void*>(aligned + len), end - (aligned + len));
  // Only advice: without huge pages the buffer works as well, just slower.
  (void)::madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
  count_mapped(len);
  return reinterpret_cast<void*>(aligned);
}

void deallocate(void* p, size_t n) noexcept {
  if (!p) return;
  if (!mapped(n)) {
    ::operator delete(p);
    return;
  }
  ::munmap(p, mapped_len(n));
  g_mapped.fetch_sub(mapped_len(n), std::memory_order_relaxed);
}

size_t mapped_bytes() { return g_mapped.load(std::memory_order_relaxed); }
size_t mapped_peak() { return g_peak.load(std::memory_order_relaxed); }
void reset_peak() { g_peak.store(g_mapped.load(std::memory_order_relaxed), std::memory_order_relaxed); }

}  // namespace vl_remote::codec::big_buffer
