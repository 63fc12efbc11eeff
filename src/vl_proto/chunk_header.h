#pragma once
// The fixed 40-byte header in front of every chunk of a file on a transfer
// connection.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "vl_core/result.h"
#include "vl_proto/error.h"

namespace vl_proto::chunk_header {

inline constexpr uint8_t TAG_CONTROL = 0x01;
inline constexpr uint8_t TAG_CHUNK = 0x02;
inline constexpr size_t CHUNK_HEADER_LEN = 40;
// Largest payload_len and largest raw_len.
inline constexpr uint32_t MAX_CHUNK_LEN = 67108864;
inline constexpr uint8_t CHUNK_FLAG_LAST = 0x01;

struct ChunkHeader {
  uint64_t file_id = 0;
  uint32_t chunk_idx = 0;
  uint32_t payload_len = 0;
  uint32_t raw_len = 0;
  uint8_t codec = 0;
  uint8_t flags = 0;
  std::array<uint8_t, 16> digest{};

  // Little-endian fields; the two reserved bytes (22, 23) written as 0.
  std::array<uint8_t, CHUNK_HEADER_LEN> encode() const;
  // Reads the first 40 bytes (more are ignored). Malformed when fewer, or
  // when payload_len or raw_len (tested in that order) exceeds MAX_CHUNK_LEN.
  [[nodiscard]] static vl_core::Result<ChunkHeader, ProtoError> decode(std::span<const uint8_t> bytes);
  // The length test alone: Malformed "payload_len {} exceeds {}" or
  // "raw_len {} exceeds {}".
  [[nodiscard]] vl_core::Status<ProtoError> check_lengths() const;

  // ChunkHeader { file_id: 1, ..., digest: [0, ...] }
  std::string debug() const;
  bool operator==(const ChunkHeader&) const = default;
};

}  // namespace vl_proto::chunk_header
