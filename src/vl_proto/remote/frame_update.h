#pragma once
// The binary records of a remote-desktop session: one screen update
// (`FrameUpdate`, the body of a kind-2 message) and one piece of a file (the
// file-chunk payload, the body of a kind-3 message). All integers are
// little-endian; there is no padding.
//
// The writers check nothing and never fail. The readers are the only
// validation: every malformed record is ProtoError Malformed, found before
// anything that the record could inflate is allocated, and they copy no data.
#include <cstdint>
#include <span>
#include <vector>

#include "vl_core/result.h"
#include "vl_proto/error.h"

namespace vl_proto::remote {

inline constexpr size_t FRAME_HEADER_LEN = 21;
inline constexpr size_t TILE_HEADER_LEN = 13;
// A frame is 1 to 16384 pixels on each side.
inline constexpr uint32_t MAX_FRAME_SIDE = 16384;
inline constexpr size_t CHUNK_ID_LEN = 8;
inline constexpr size_t MAX_CHUNK_DATA = 65536;

// Tile codecs; the tile codec interprets them, the records only carry them.
inline constexpr uint8_t TILE_RAW = 0;
inline constexpr uint8_t TILE_LZ4 = 1;
inline constexpr uint8_t TILE_JPEG = 2;

// A tile's encoded pixels: bytes of its own (what the encoder makes), or a
// view into a received record (what `FrameUpdate::decode` gives), which the
// caller keeps alive while it uses the update.
class TileData {
 public:
  TileData() = default;
  TileData(std::vector<uint8_t> bytes) : own_(std::move(bytes)) {}  // NOLINT: bytes are data
  static TileData view(std::span<const uint8_t> bytes) {
    TileData d;
    d.view_ = bytes;
    d.viewing_ = true;
    return d;
  }

  std::span<const uint8_t> bytes() const { return viewing_ ? view_ : std::span(own_); }
  size_t size() const { return bytes().size(); }
  bool empty() const { return bytes().empty(); }
  bool is_view() const { return viewing_; }
  bool operator==(const TileData& o) const;

 private:
  std::vector<uint8_t> own_;
  std::span<const uint8_t> view_;
  bool viewing_ = false;
};

// One rectangle of an update.
struct Tile {
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t w = 0;
  uint16_t h = 0;
  uint8_t codec = TILE_RAW;
  TileData data;
  bool operator==(const Tile&) const = default;
};

// One screen update.
struct FrameUpdate {
  uint64_t seq = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool keyframe = false;  // every tile of the frame, not only the changed ones
  std::vector<Tile> tiles;
  bool operator==(const FrameUpdate&) const = default;

  // The binary form, in one allocation of exactly 21 + sum(13 + data length).
  [[nodiscard]] std::vector<uint8_t> encode() const;
  // Reads one whole record. The tiles' data are views into `record`.
  // Fails with Malformed "frame update: {reason}": "truncated header",
  // "implausible dimensions", "tile count exceeds body", "truncated tile
  // header", "tile outside frame", "truncated tile data", "trailing bytes".
  [[nodiscard]] static vl_core::Result<FrameUpdate, ProtoError> decode(
      std::span<const uint8_t> record);
};

// A file-chunk payload split into its parts; `data` views the payload.
struct FileChunk {
  uint64_t transfer = 0;
  std::span<const uint8_t> data;
};

// The transfer id (u64) followed by the data.
[[nodiscard]] std::vector<uint8_t> encode_file_chunk(uint64_t transfer,
                                                     std::span<const uint8_t> data);
// A payload of 8 to 65544 bytes; any other length fails with Malformed
// "file chunk of {} bytes".
[[nodiscard]] vl_core::Result<FileChunk, ProtoError> decode_file_chunk(
    std::span<const uint8_t> payload);

}  // namespace vl_proto::remote
