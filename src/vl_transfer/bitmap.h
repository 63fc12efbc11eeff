#pragma once
// Which chunks of one file are present on the receiving side.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vl_core/json.h"
#include "vl_transfer/fingerprint.h"

namespace vl_transfer {

class ChunkBitmap {
 public:
  ChunkBitmap() = default;
  // Every bit clear.
  explicit ChunkBitmap(uint32_t chunks) : chunks_(chunks), words_((uint64_t{chunks} + 63) / 64, 0) {}

  uint32_t chunks() const { return chunks_; }
  const std::vector<uint64_t>& words() const { return words_; }

  // Indices at or past chunks() read as clear and are never set.
  bool is_set(uint32_t i) const;
  void set(uint32_t i);
  uint32_t count_set() const;
  // Lowest clear index below chunks(), or none.
  std::optional<uint32_t> first_missing() const;
  // True when the set chunks are exactly 0..k-1 for some k.
  bool is_prefix() const;
  Bytes32 digest() const;

  // {"chunks":N,"words":[...]}
  void write_json(vl_core::json::Writer& w) const;
  // The object or array form; a word list that does not fit `chunks`, or a
  // bit set at or past it, is refused.
  [[nodiscard]] static vl_core::json::JResult<ChunkBitmap> read_json(vl_core::json::Value& v);

  bool operator==(const ChunkBitmap&) const = default;

 private:
  uint32_t chunks_ = 0;
  std::vector<uint64_t> words_;
};

}  // namespace vl_transfer
