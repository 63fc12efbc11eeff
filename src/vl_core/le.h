#pragma once
// Little-endian integers in byte buffers, whatever the host's byte order.
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vl_core {

template <typename T>
requires std::is_unsigned_v<T>
void put_le(uint8_t* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <typename T>
requires std::is_unsigned_v<T> T get_le(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

}  // namespace vl_core
