// A discovery datagram from anyone on the network: decoding never fails
// unsafely, and what decodes is written back to a datagram that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vl_session/discovery/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace d = vl_session::discovery;
  if (size > d::DISCOVERY_BUFFER) return 0;
  auto b = d::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!b.ok()) return 0;
  const std::string once = d::encode(b.value());
  auto again = d::decode(once);
  if (!again.ok() || d::encode(again.value()) != once) __builtin_trap();
  return 0;
}
