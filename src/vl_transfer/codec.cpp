#include "vl_transfer/codec.h"

#include <lz4.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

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

// A block decoder that names what is wrong with a malformed block; liblz4
// only says that it failed. Used when the fast decoder refuses a block.
struct Lz4Fault {
  std::string text;
};

std::optional<Lz4Fault> lz4_decode_checked(std::span<const uint8_t> in, std::vector<uint8_t>& out,
                                           size_t capacity) {
  const auto too_small = [&](size_t needed) {
    return Lz4Fault{"provided output is too small for the decompressed data, actual " + std::to_string(capacity) +
                    ", expected " + std::to_string(needed)};
  };
  const Lz4Fault no_byte{"expected another byte, found none"};
  size_t ip = 0;
  out.clear();
  for (;;) {
    if (ip >= in.size()) return no_byte;
    const uint8_t token = in[ip++];
    size_t lit = token >> 4;
    if (lit == 15) {
      for (;;) {
        if (ip >= in.size()) return no_byte;
        const uint8_t extra = in[ip++];
        lit += extra;
        if (extra != 255) break;
      }
    }
    if (lit > in.size() - ip) return Lz4Fault{"literal is out of bounds of the input"};
    if (out.size() + lit > capacity) return too_small(out.size() + lit);
    out.insert(out.end(), in.begin() + ip, in.begin() + ip + lit);
    ip += lit;
    if (ip == in.size()) return std::nullopt;  // the last sequence holds literals only
    if (in.size() - ip < 2) return no_byte;
    const size_t offset = in[ip] | (size_t{in[ip + 1]} << 8);
    ip += 2;
    if (offset == 0) return Lz4Fault{"0 is not a valid match offset"};
    size_t mlen = (token & 15) + 4;
    if ((token & 15) == 15) {
      for (;;) {
        if (ip >= in.size()) return no_byte;
        const uint8_t extra = in[ip++];
        mlen += extra;
        if (extra != 255) break;
      }
    }
    if (offset > out.size()) return Lz4Fault{"the offset to copy is not contained in the decompressed buffer"};
    if (out.size() + mlen > capacity) return too_small(out.size() + mlen);
    size_t from = out.size() - offset;
    for (size_t k = 0; k < mlen; ++k) out.push_back(out[from + k]);  // may overlap itself
  }
}

void lz4_decode(std::span<const uint8_t> payload, uint32_t raw_len, std::vector<uint8_t>& out,
                std::optional<Lz4Fault>& fault) {
  out.resize(raw_len);
  if (!payload.empty() && payload.size() <= INT32_MAX) {
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data()), reinterpret_cast<char*>(out.data()),
                                static_cast<int>(payload.size()), static_cast<int>(raw_len));
    if (n >= 0) {
      out.resize(static_cast<size_t>(n));
      if (!lz4_offsets_sound(payload)) fault = Lz4Fault{"0 is not a valid match offset"};
      return;
    }
  }
  // liblz4 is stricter about the end of a block than the format needs; the
  // checked decoder decides and gives the reason.
  out.reserve(raw_len);
  fault = lz4_decode_checked(payload, out, raw_len);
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

bool lz4_offsets_sound(std::span<const uint8_t> block) {
  // Each sequence: a token, literal length bytes, the literals, then (but
  // for the last) a 2-byte offset and match length bytes.
  const uint8_t* p = block.data();
  const uint8_t* const end = p + block.size();
  while (p < end) {
    const unsigned token = *p++;
    size_t lit = token >> 4;
    if (lit == 15) {
      unsigned extra;
      do {
        if (p == end) return false;
        lit += extra = *p++;
      } while (extra == 255);
    }
    if (lit > static_cast<size_t>(end - p)) return false;
    p += lit;
    if (p == end) return true;
    if (end - p < 2 || (p[0] | p[1]) == 0) return false;
    p += 2;
    if ((token & 15) == 15) {
      unsigned extra;
      do {
        if (p == end) return false;
        extra = *p++;
      } while (extra == 255);
    }
  }
  return false;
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
      std::optional<Lz4Fault> fault;
      lz4_decode(payload, raw_len, out, fault);
      if (fault) return vl_core::fail(Error::corrupt("lz4 decode failed: " + fault->text));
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
