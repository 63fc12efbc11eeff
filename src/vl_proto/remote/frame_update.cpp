#include "vl_proto/remote/frame_update.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "vl_core/le.h"

namespace vl_proto::remote {

using vl_core::fail;
using vl_core::get_le;
using vl_core::put_le;

bool TileData::operator==(const TileData& o) const {
  return std::ranges::equal(bytes(), o.bytes());
}

namespace {

vl_core::Unexpected<ProtoError> bad_frame(const char* reason) {
  return fail(ProtoError::malformed(std::string("frame update: ") + reason));
}

}  // namespace

std::vector<uint8_t> FrameUpdate::encode() const {
  size_t len = FRAME_HEADER_LEN;
  for (const auto& t : tiles) len += TILE_HEADER_LEN + t.data.size();
  std::vector<uint8_t> out(len);
  uint8_t* p = out.data();
  put_le(p, seq);
  put_le(p + 8, width);
  put_le(p + 12, height);
  p[16] = keyframe ? 1 : 0;
  put_le(p + 17, static_cast<uint32_t>(tiles.size()));
  p += FRAME_HEADER_LEN;
  for (const auto& t : tiles) {
    auto data = t.data.bytes();
    put_le(p, t.x);
    put_le(p + 2, t.y);
    put_le(p + 4, t.w);
    put_le(p + 6, t.h);
    p[8] = t.codec;
    put_le(p + 9, static_cast<uint32_t>(data.size()));
    p += TILE_HEADER_LEN;
    if (!data.empty()) std::memcpy(p, data.data(), data.size());
    p += data.size();
  }
  return out;
}

vl_core::Result<FrameUpdate, ProtoError> FrameUpdate::decode(std::span<const uint8_t> record) {
  const size_t len = record.size();
  const uint8_t* b = record.data();
  if (len < FRAME_HEADER_LEN) return bad_frame("truncated header");
  FrameUpdate u;
  u.width = get_le<uint32_t>(b + 8);
  u.height = get_le<uint32_t>(b + 12);
  if (u.width < 1 || u.width > MAX_FRAME_SIDE || u.height < 1 || u.height > MAX_FRAME_SIDE)
    return bad_frame("implausible dimensions");
  // Every tile takes at least its header, so a short record cannot make us
  // reserve a long list.
  const uint32_t count = get_le<uint32_t>(b + 17);
  if (count > (len - FRAME_HEADER_LEN) / TILE_HEADER_LEN)
    return bad_frame("tile count exceeds body");
  u.seq = get_le<uint64_t>(b);
  u.keyframe = b[16] != 0;
  u.tiles.reserve(count);
  size_t p = FRAME_HEADER_LEN;
  for (uint32_t i = 0; i < count; ++i) {
    if (len - p < TILE_HEADER_LEN) return bad_frame("truncated tile header");
    Tile t;
    t.x = get_le<uint16_t>(b + p);
    t.y = get_le<uint16_t>(b + p + 2);
    t.w = get_le<uint16_t>(b + p + 4);
    t.h = get_le<uint16_t>(b + p + 6);
    t.codec = b[p + 8];
    const uint32_t n = get_le<uint32_t>(b + p + 9);
    // Sums in 32 bits of 16-bit values cannot overflow.
    if (t.w == 0 || t.h == 0 || uint32_t{t.x} + t.w > u.width || uint32_t{t.y} + t.h > u.height)
      return bad_frame("tile outside frame");
    p += TILE_HEADER_LEN;
    if (len - p < n) return bad_frame("truncated tile data");
    t.data = TileData::view(record.subspan(p, n));
    p += n;
    u.tiles.push_back(std::move(t));
  }
  if (p != len) return bad_frame("trailing bytes");
  return u;
}

std::vector<uint8_t> encode_file_chunk(uint64_t transfer, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(CHUNK_ID_LEN + data.size());
  put_le(out.data(), transfer);
  if (!data.empty()) std::memcpy(out.data() + CHUNK_ID_LEN, data.data(), data.size());
  return out;
}

vl_core::Result<FileChunk, ProtoError> decode_file_chunk(std::span<const uint8_t> payload) {
  if (payload.size() < CHUNK_ID_LEN || payload.size() > CHUNK_ID_LEN + MAX_CHUNK_DATA)
    return fail(
        ProtoError::malformed("file chunk of " + std::to_string(payload.size()) + " bytes"));
  return FileChunk{get_le<uint64_t>(payload.data()), payload.subspan(CHUNK_ID_LEN)};
}

}  // namespace vl_proto::remote
