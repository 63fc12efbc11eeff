#include "vl_core/lz4_block.h"

#include <cstring>
#include <optional>
#include <stdexcept>

namespace vl_core {
namespace {

// Walks the sequences, copying into `out` when it is given. Each sequence: a
// token, literal length bytes, the literals, then (but for the last) a
// 2-byte offset and match length bytes.
std::optional<std::string> walk(std::span<const uint8_t> in, uint8_t* out, size_t capacity,
                                size_t& produced) {
  const auto too_small = [&](size_t needed) {
    return "provided output is too small for the decompressed data, actual " +
           std::to_string(capacity) + ", expected " + std::to_string(needed);
  };
  const std::string no_byte = "expected another byte, found none";
  // A length's extra bytes; each adds at most 255, so the sum stays far
  // below the size_t range for any block in memory.
  const auto extend = [&](size_t& ip, size_t& len) {
    for (;;) {
      if (ip >= in.size()) return false;
      const uint8_t extra = in[ip++];
      len += extra;
      if (extra != 255) return true;
    }
  };
  size_t ip = 0;
  produced = 0;
  for (;;) {
    if (ip >= in.size()) return no_byte;
    const uint8_t token = in[ip++];
    size_t lit = token >> 4;
    if (lit == 15 && !extend(ip, lit)) return no_byte;
    if (lit > in.size() - ip) return "literal is out of bounds of the input";
    if (lit > capacity - produced) return too_small(produced + lit);
    if (out) std::memcpy(out + produced, in.data() + ip, lit);
    produced += lit;
    ip += lit;
    if (ip == in.size()) return std::nullopt;  // the last sequence holds literals only
    if (in.size() - ip < 2) return no_byte;
    const size_t offset = in[ip] | (size_t{in[ip + 1]} << 8);
    ip += 2;
    if (offset == 0) return "0 is not a valid match offset";
    size_t mlen = (token & 15) + 4;
    if ((token & 15) == 15 && !extend(ip, mlen)) return no_byte;
    if (offset > produced) return "the offset to copy is not contained in the decompressed buffer";
    if (mlen > capacity - produced) return too_small(produced + mlen);
    if (out) {
      // A match may overlap the bytes it writes, which repeats them.
      uint8_t* to = out + produced;
      const uint8_t* from = to - offset;
      for (size_t k = 0; k < mlen; ++k) to[k] = from[k];
    }
    produced += mlen;
  }
}

}  // namespace

Result<size_t, std::string> lz4_block_length(std::span<const uint8_t> block, size_t capacity) {
  size_t produced = 0;
  if (auto fault = walk(block, nullptr, capacity, produced)) return fail(std::move(*fault));
  return produced;
}

bool lz4_offsets_sound(std::span<const uint8_t> block) {
  return lz4_block_length(block, SIZE_MAX).ok();
}

void lz4_block_decode(std::span<const uint8_t> block, uint8_t* dst, size_t len) {
  size_t produced = 0;
  if (walk(block, dst, len, produced) || produced != len)
    throw std::logic_error("lz4 block decoded to another length than measured");
}

}  // namespace vl_core
