#pragma once
// Counts heap allocations made through C++ new, so a benchmark can show that
// a path allocates nothing. Include in exactly one file of a program.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

static std::atomic<uint64_t> g_allocs{0};
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Where GCC 12 inlines this free but not the replaced new, it wrongly calls the pair mismatched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }  // pairs with the malloc above
#pragma GCC diagnostic pop
