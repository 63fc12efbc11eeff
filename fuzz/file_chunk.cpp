// decode_file_chunk over any bytes: an accepted payload re-encodes to the same bytes.
#include <algorithm>
#include <cstdlib>
#include <span>

#include "vl_proto/remote/frame_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> payload(data, size);
  auto c = vl_proto::remote::decode_file_chunk(payload);
  if (!c.ok()) return 0;
  auto again = vl_proto::remote::encode_file_chunk(c->transfer, c->data);
  if (!std::ranges::equal(again, payload)) std::abort();
  return 0;
}
