#include "vl_core/lz4_block.h"

#include <cstring>
#include <stdexcept>

namespace vl_core {
namespace {

enum class Fault { None, NoByte, LiteralPastEnd, OffsetZero, OffsetBeforeStart, TooSmall };

std::string text(Fault f, size_t capacity, size_t needed) {
  switch (f) {
    case Fault::None: break;
    case Fault::NoByte: return "expected another byte, found none";
    case Fault::LiteralPastEnd: return "literal is out of bounds of the input";
    case Fault::OffsetZero: return "0 is not a valid match offset";
    case Fault::OffsetBeforeStart: return "the offset to copy is not contained in the decompressed buffer";
    case Fault::TooSmall:
      return "provided output is too small for the decompressed data, actual " + std::to_string(capacity) +
             ", expected " + std::to_string(needed);
  }
  return {};
}

// Walks the sequences, copying into `out` when it is given; `produced` ends
// as the decoded length, or on a fault as the length the block asked for.
// Each sequence: a token, literal length bytes, the literals, then (but for
// the last) a 2-byte offset and match length bytes.
Fault walk(std::span<const uint8_t> in, uint8_t* out, size_t capacity, size_t& produced) {
  const uint8_t* p = in.data();
  const uint8_t* const end = p + in.size();
  // A length's extra bytes; each adds at most 255, so the sum stays far
  // below the size_t range for any block in memory.
  const auto extend = [&](size_t& len) {
    for (;;) {
      if (p == end) return false;
      const uint8_t extra = *p++;
      len += extra;
      if (extra != 255) return true;
    }
  };
  produced = 0;
  for (;;) {
    if (p == end) return Fault::NoByte;
    const uint8_t token = *p++;
    size_t lit = token >> 4;
    if (lit == 15 && !extend(lit)) return Fault::NoByte;
    if (lit > static_cast<size_t>(end - p)) return Fault::LiteralPastEnd;
    if (lit > capacity - produced) {
      produced += lit;
      return Fault::TooSmall;
    }
    if (out) std::memcpy(out + produced, p, lit);
    produced += lit;
    p += lit;
    if (p == end) return Fault::None;  // the last sequence holds literals only
    if (end - p < 2) return Fault::NoByte;
    const size_t offset = p[0] | (size_t{p[1]} << 8);
    p += 2;
    if (offset == 0) return Fault::OffsetZero;
    size_t mlen = (token & 15) + 4;
    if ((token & 15) == 15 && !extend(mlen)) return Fault::NoByte;
    if (offset > produced) return Fault::OffsetBeforeStart;
    if (mlen > capacity - produced) {
      produced += mlen;
      return Fault::TooSmall;
    }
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
  if (const Fault f = walk(block, nullptr, capacity, produced); f != Fault::None)
    return fail(text(f, capacity, produced));
  return produced;
}

bool lz4_offsets_sound(std::span<const uint8_t> block) {
  size_t produced = 0;
  return walk(block, nullptr, SIZE_MAX, produced) == Fault::None;
}

void lz4_block_decode(std::span<const uint8_t> block, uint8_t* dst, size_t len) {
  size_t produced = 0;
  if (walk(block, dst, len, produced) != Fault::None || produced != len)
    throw std::logic_error("lz4 block decoded to another length than measured");
}

}  // namespace vl_core
