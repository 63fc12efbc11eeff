#include "vl_transfer/chunk.h"

#include <algorithm>
#include <string>

namespace vl_transfer {

ChunkRange chunk_range(uint32_t index, uint64_t size, uint32_t chunk_size) {
  const uint64_t offset = uint64_t{index} * chunk_size;
  if (offset >= size) return {offset, 0};
  return {offset, static_cast<uint32_t>(std::min<uint64_t>(chunk_size, size - offset))};
}

uint32_t chunk_count(uint64_t size, uint32_t chunk_size) {
  if (size == 0) return 1;
  return static_cast<uint32_t>(size / chunk_size + (size % chunk_size != 0));
}

Digest16 chunk_digest(std::span<const uint8_t> raw) {
  vl_core::crypto::Blake3 h;
  h.update(raw);
  Digest16 out;
  h.finalize_into(out);
  return out;
}

Status RootHasher::feed(uint32_t index, std::span<const uint8_t> raw) {
  if (index != fed_)
    return vl_core::fail(Error::protocol("root hash fed out of order: expected chunk " + std::to_string(fed_) +
                                         ", got " + std::to_string(index)));
  hasher_.update(raw);
  ++fed_;
  return vl_core::ok_unit;
}

}  // namespace vl_transfer
