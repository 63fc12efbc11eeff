// decode_chunk on arbitrary payloads: never more output than declared, and
// any input compressed by encode_chunk decodes back to itself.
#include <cstddef>
#include <cstdint>

#include "vl_transfer/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl_transfer;
  if (size < 2) return 0;
  const uint32_t raw_len = (uint32_t{data[0]} << 8 | data[1]) * 4;
  std::span<const uint8_t> payload(data + 2, size - 2);
  for (Codec c : {Codec::Raw, Codec::Lz4}) {
    auto out = decode_chunk(c, payload, raw_len);
    if (out.ok() && out->size() > raw_len) __builtin_trap();
  }
  auto enc = encode_chunk(Codec::Lz4, payload);
  if (!enc.ok()) __builtin_trap();
  auto back = decode_chunk(enc->codec, enc->payload, static_cast<uint32_t>(payload.size()));
  if (!back.ok() || !std::equal(back->begin(), back->end(), payload.begin(), payload.end())) __builtin_trap();
  return 0;
}
