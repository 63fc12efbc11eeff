// The sidecar reader on arbitrary text: a state it accepts writes back to a
// text that reads as the same state.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vl_transfer/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = vl_transfer::FileState::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!s.ok()) return 0;
  (void)s->bitmap.first_missing();
  (void)s->bitmap.is_prefix();
  auto again = vl_transfer::FileState::from_json(s->to_json());
  if (!again.ok() || !(*again == *s)) __builtin_trap();
  return 0;
}
