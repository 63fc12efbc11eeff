#pragma once
// Pixel row conversions shared by the encoder and the decoder.
#include <cstdint>

namespace vl_remote::codec {

// n pixels of B, G, R, A to n × 3 bytes of R, G, B.
void bgra_to_rgb(const uint8_t* in, uint8_t* out, uint32_t n);
// n pixels of R, G, B to n × 4 bytes of R, G, B, 255.
void rgb_to_rgba(const uint8_t* in, uint8_t* out, uint32_t n);

}  // namespace vl_remote::codec
