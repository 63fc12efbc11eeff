#pragma once
// The per-chunk codec (raw or one LZ4 block) and the per-file decision
// whether compression is worth trying.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vl_core/lz4_block.h"
#include "vl_transfer/error.h"

namespace vl_transfer {

enum class Codec : uint8_t { Raw = 0, Lz4 = 1, Zstd = 2 };

// 0, 1, 2; any other byte is Protocol "unknown codec id {}".
[[nodiscard]] Result<Codec> codec_from_u8(uint8_t id);

inline constexpr uint64_t FAST_LINK_HINT = 150000000;
inline constexpr size_t SAMPLE_LEN = 65536;
inline constexpr size_t MIN_SAMPLE_LEN = 512;
inline constexpr float FILE_RATIO_MIN = 1.08f;
inline constexpr float CHUNK_RATIO_MIN = 1.03f;

struct Encoded {
  Codec codec = Codec::Raw;
  std::vector<uint8_t> payload;
  // The buffer the payload did not end up in, for the caller to reuse.
  std::vector<uint8_t> spare;
};

// LZ4 is kept only when it shrinks the chunk by at least CHUNK_RATIO_MIN.
[[nodiscard]] Result<Encoded> encode_chunk(Codec codec, std::span<const uint8_t> raw);
// The same, moving `raw` into the payload when it goes out raw. A block is
// written into `scratch`, whose storage is reused when large enough.
[[nodiscard]] Result<Encoded> encode_chunk(Codec codec, std::vector<uint8_t>&& raw,
                                           std::vector<uint8_t>&& scratch = {});
// The raw bytes of a payload; LZ4 output is bounded by `raw_len` and may be
// shorter (the partial file rejects a chunk of the wrong length).
[[nodiscard]] Result<std::vector<uint8_t>> decode_chunk(Codec codec, std::span<const uint8_t> payload,
                                                        uint32_t raw_len);

// The same into `out`, whose storage is reused when large enough.
[[nodiscard]] Status decode_chunk_into(Codec codec, std::span<const uint8_t> payload, uint32_t raw_len,
                                       std::vector<uint8_t>& out);
// Whether an LZ4 block's sequences walk to its end in bounds with no match
// offset of 0 (liblz4 takes such an offset); the same rules as the tiles of
// the remote picture.
using vl_core::lz4_offsets_sound;

// raw length / compressed length in single precision; 0 counts as ratio 1.
float compression_ratio(uint64_t raw_len, uint64_t compressed_len);
// One LZ4 block of `raw` (an empty vector for empty input).
std::vector<uint8_t> lz4_compress(std::span<const uint8_t> raw);
// The same into `out`, whose storage is reused when large enough.
void lz4_compress_into(std::span<const uint8_t> raw, std::vector<uint8_t>& out);

bool magic_is_incompressible(std::span<const uint8_t> sample);
bool extension_is_incompressible(std::string_view name);

}  // namespace vl_transfer
