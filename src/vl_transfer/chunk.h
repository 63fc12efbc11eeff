#pragma once
// Chunk geometry, chunk digests and the whole-file root hash.
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vl_core/crypto.h"
#include "vl_transfer/error.h"
#include "vl_transfer/fingerprint.h"

namespace vl_transfer {

using Digest16 = std::array<uint8_t, 16>;

struct ChunkRange {
  uint64_t offset = 0;
  uint32_t length = 0;
};

// Offset and length of chunk `index`; past the end the length is 0.
ChunkRange chunk_range(uint32_t index, uint64_t size, uint32_t chunk_size);
// 1 for an empty file, else size / chunk_size rounded up (chunk_size > 0).
uint32_t chunk_count(uint64_t size, uint32_t chunk_size);
// The first 16 bytes of BLAKE3 of the raw bytes.
Digest16 chunk_digest(std::span<const uint8_t> raw);

// BLAKE3 over every chunk's raw bytes in index order: the whole file's hash.
class RootHasher {
 public:
  // Fails with Protocol when `index` is not the next chunk; nothing is hashed then.
  [[nodiscard]] Status feed(uint32_t index, std::span<const uint8_t> raw);
  uint32_t fed() const { return fed_; }
  Bytes32 finalize() const { return hasher_.finalize(); }

 private:
  vl_core::crypto::Blake3 hasher_;
  uint32_t fed_ = 0;
};

struct SourceChunk {
  uint32_t index = 0;
  std::vector<uint8_t> data;
  Digest16 digest{};
  bool last = false;
};

}  // namespace vl_transfer
