#include "vl_transfer/codec.h"

#include <lz4.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "vl_core/lz4_block.h"

namespace vl_transfer {
namespace {

constexpr std::string_view ZSTD_TEXT = "zstd chunks need the zstd feature, which this build does not include";

constexpr std::array<std::string_view, 48> INCOMPRESSIBLE_EXTENSIONS = {
    "zip", "7z",   "gz",   "tgz",  "bz2", "xz",  "zst", "rar",  "lz4", "br",   "cab",   "jpg",
    "jpeg", "png", "gif",  "webp", "heic", "avif", "mp3", "aac", "ogg", "flac", "mp4",  "mkv",
    "mov", "avi",  "webm", "wmv",  "m4a", "m4v", "docx", "xlsx", "pptx", "odt", "ods",  "odp",
    "apk", "jar",  "war",  "epub", "pdf", "iso", "dmg", "msi",  "nupkg", "whl", "crx", "vsix"};

struct Magic {
  std::array<uint8_t, 6> bytes;
  size_t len;
};
constexpr Magic MAGICS[] = {
    {{0x50, 0x4B, 0x03, 0x04}, 4}, {{0x1F, 0x8B}, 2},       {{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}, 6},
    {{0xFD, 0x37, 0x7A, 0x58, 0x5A}, 5}, {{0x28, 0xB5, 0x2F, 0xFD}, 4}, {{0x52, 0x61, 0x72, 0x21}, 4},
    {{0xFF, 0xD8, 0xFF}, 3},       {{0x89, 0x50, 0x4E, 0x47}, 4}, {{0x25, 0x50, 0x44, 0x46}, 4},
};

// The block is walked first: that finds every fault with its reason and the
// exact output length, so the output is sized once.
std::optional<std::string> lz4_decode(std::span<const uint8_t> payload, uint32_t raw_len,
                                      std::vector<uint8_t>& out) {
  auto len = vl_core::lz4_block_length(payload, raw_len);
  if (!len.ok()) return std::move(len).error();
  out.resize(*len);
  if (payload.size() <= INT32_MAX &&
      LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data()), reinterpret_cast<char*>(out.data()),
                          static_cast<int>(payload.size()), static_cast<int>(*len)) == static_cast<int>(*len))
    return std::nullopt;
  // liblz4 is stricter about the end of a block than the format needs.
  vl_core::lz4_block_decode(payload, out.data(), *len);
  return std::nullopt;
}

}  // namespace

Result<Codec> codec_from_u8(uint8_t id) {
  if (id <= 2) return static_cast<Codec>(id);
  return vl_core::fail(Error::protocol("unknown codec id " + std::to_string(id)));
}

float compression_ratio(uint64_t raw_len, uint64_t compressed_len) {
  if (compressed_len == 0) return 1.0f;
  return static_cast<float>(raw_len) / static_cast<float>(compressed_len);
}

std::vector<uint8_t> lz4_compress(std::span<const uint8_t> raw) {
  std::vector<uint8_t> out;
  lz4_compress_into(raw, out);
  return out;
}

void lz4_compress_into(std::span<const uint8_t> raw, std::vector<uint8_t>& out) {
  if (raw.empty() || raw.size() > LZ4_MAX_INPUT_SIZE) return out.clear();
  out.resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
  int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(out.data()),
                               static_cast<int>(raw.size()), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
}

Result<Encoded> encode_chunk(Codec codec, std::span<const uint8_t> raw) {
  return encode_chunk(codec, std::vector<uint8_t>(raw.begin(), raw.end()));
}

Result<Encoded> encode_chunk(Codec codec, std::vector<uint8_t>&& raw, std::vector<uint8_t>&& scratch) {
  switch (codec) {
    case Codec::Raw: return Encoded{Codec::Raw, std::move(raw), std::move(scratch)};
    case Codec::Lz4: {
      lz4_compress_into(raw, scratch);
      if (compression_ratio(raw.size(), scratch.size()) >= CHUNK_RATIO_MIN)
        return Encoded{Codec::Lz4, std::move(scratch), std::move(raw)};
      return Encoded{Codec::Raw, std::move(raw), std::move(scratch)};
    }
    case Codec::Zstd: break;
  }
  return vl_core::fail(Error::unsupported(std::string(ZSTD_TEXT)));
}

Result<std::vector<uint8_t>> decode_chunk(Codec codec, std::span<const uint8_t> payload, uint32_t raw_len) {
  std::vector<uint8_t> out;
  VL_TRY_STATUS(decode_chunk_into(codec, payload, raw_len, out));
  return out;
}

Status decode_chunk_into(Codec codec, std::span<const uint8_t> payload, uint32_t raw_len, std::vector<uint8_t>& out) {
  switch (codec) {
    case Codec::Raw:
      if (payload.size() != raw_len)
        return vl_core::fail(Error::corrupt("stored chunk length " + std::to_string(payload.size()) +
                                            " != declared " + std::to_string(raw_len)));
      out.assign(payload.begin(), payload.end());
      return vl_core::ok_unit;
    case Codec::Lz4: {
      if (auto fault = lz4_decode(payload, raw_len, out))
        return vl_core::fail(Error::corrupt("lz4 decode failed: " + *fault));
      return vl_core::ok_unit;
    }
    case Codec::Zstd: break;
  }
  return vl_core::fail(Error::unsupported(std::string(ZSTD_TEXT)));
}

bool magic_is_incompressible(std::span<const uint8_t> sample) {
  for (const auto& m : MAGICS) {
    if (sample.size() >= m.len && std::memcmp(sample.data(), m.bytes.data(), m.len) == 0) return true;
  }
  return false;
}

bool extension_is_incompressible(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto e : INCOMPRESSIBLE_EXTENSIONS)
    if (e == ext) return true;
  return false;
}

}  // namespace vl_transfer
