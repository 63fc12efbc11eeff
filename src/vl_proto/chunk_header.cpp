#include "vl_proto/chunk_header.h"

#include <algorithm>
#include <vector>

#include "vl_core/debug.h"
#include "vl_core/le.h"

namespace vl_proto::chunk_header {

using vl_core::get_le;
using vl_core::put_le;

std::array<uint8_t, CHUNK_HEADER_LEN> ChunkHeader::encode() const {
  std::array<uint8_t, CHUNK_HEADER_LEN> out{};
  put_le(out.data() + 0, file_id);
  put_le(out.data() + 8, chunk_idx);
  put_le(out.data() + 12, payload_len);
  put_le(out.data() + 16, raw_len);
  out[20] = codec;
  out[21] = flags;
  std::copy(digest.begin(), digest.end(), out.begin() + 24);
  return out;
}

vl_core::Status<ProtoError> ChunkHeader::check_lengths() const {
  if (payload_len > MAX_CHUNK_LEN)
    return vl_core::fail(ProtoError::malformed("payload_len " + std::to_string(payload_len) + " exceeds " +
                                               std::to_string(MAX_CHUNK_LEN)));
  if (raw_len > MAX_CHUNK_LEN)
    return vl_core::fail(
        ProtoError::malformed("raw_len " + std::to_string(raw_len) + " exceeds " + std::to_string(MAX_CHUNK_LEN)));
  return vl_core::ok_unit;
}

vl_core::Result<ChunkHeader, ProtoError> ChunkHeader::decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < CHUNK_HEADER_LEN)
    return vl_core::fail(ProtoError::malformed("chunk header needs " + std::to_string(CHUNK_HEADER_LEN) +
                                               " bytes, got " + std::to_string(bytes.size())));
  const uint8_t* p = bytes.data();
  ChunkHeader h;
  h.file_id = get_le<uint64_t>(p + 0);
  h.chunk_idx = get_le<uint32_t>(p + 8);
  h.payload_len = get_le<uint32_t>(p + 12);
  h.raw_len = get_le<uint32_t>(p + 16);
  h.codec = p[20];
  h.flags = p[21];
  std::copy(p + 24, p + 40, h.digest.begin());
  VL_TRY_STATUS(h.check_lengths());
  return h;
}

std::string ChunkHeader::debug() const {
  return vl_core::DebugStruct("ChunkHeader")
      .field("file_id", file_id)
      .field("chunk_idx", chunk_idx)
      .field("payload_len", payload_len)
      .field("raw_len", raw_len)
      .field("codec", codec)
      .field("flags", flags)
      .field("digest", std::vector<uint8_t>(digest.begin(), digest.end()))
      .finish();
}

}  // namespace vl_proto::chunk_header
