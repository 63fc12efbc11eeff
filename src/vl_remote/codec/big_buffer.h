#pragma once
// Storage for whole-screen pixel buffers. A 1920 × 1080 picture spans about
// two thousand 4 KiB pages, and every page's first touch is a fault; on a
// virtual machine each fault costs microseconds, so filling a fresh buffer
// took tens of milliseconds, most of the first picture's time. Buffers of
// 2 MiB and more are mapped on a 2 MiB boundary and offered to the kernel for
// transparent huge pages, which makes them a handful of faults.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace vl_remote::codec {

namespace big_buffer {
inline constexpr size_t HUGE_PAGE = size_t{2} << 20;
// Memory for n bytes: huge-page backed where the kernel allows, zeroed.
void* allocate(size_t n);
void deallocate(void* p, size_t n) noexcept;
// Bytes of the mapped buffers alive now, and the most alive at once since
// the last `reset_peak`: what a peer's pictures cost is bounded by them.
size_t mapped_bytes();
size_t mapped_peak();
void reset_peak();
}  // namespace big_buffer

template <class T>
struct BigAllocator {
  using value_type = T;
  BigAllocator() = default;
  template <class U>
  BigAllocator(const BigAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(big_buffer::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { big_buffer::deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const BigAllocator<U>&) const noexcept {
    return true;
  }
};

using BigBytes = std::vector<uint8_t, BigAllocator<uint8_t>>;

}  // namespace vl_remote::codec
