// ChunkHeader::decode on arbitrary bytes; a decoded header encodes to the
// same 40 bytes apart from the reserved ones.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vl_proto/chunk_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vl_proto::chunk_header::ChunkHeader;
  auto h = ChunkHeader::decode(std::span(data, size));
  if (!h.ok()) return 0;
  (void)h->debug();
  const auto enc = h->encode();
  if (std::memcmp(enc.data(), data, 22) != 0 || std::memcmp(enc.data() + 24, data + 24, 16) != 0) __builtin_trap();
  return 0;
}
