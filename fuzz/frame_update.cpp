// FrameUpdate::decode over any bytes: an accepted record re-encodes to the same bytes.
#include "vl_proto/remote/frame_update.h"

#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> rec(data, size);
  auto u = vl_proto::remote::FrameUpdate::decode(rec);
  if (!u.ok()) return 0;
  auto again = u->encode();
  // The keyframe byte is normalised to 0 or 1 when written back.
  if (again.size() != size) std::abort();
  for (size_t i = 0; i < size; ++i)
    if (i != 16 && again[i] != data[i]) std::abort();
  return 0;
}
