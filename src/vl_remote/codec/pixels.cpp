#include "vl_remote/codec/pixels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vl_remote::codec {
namespace {

void bgra_to_rgb_scalar(const uint8_t* in, uint8_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, in += 4, out += 3) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
  }
}

void rgb_to_rgba_scalar(const uint8_t* in, uint8_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, in += 3, out += 4) {
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
    out[3] = 255;
  }
}

#if defined(__x86_64__)
// Four pixels per byte shuffle. Each step reads or writes 16 bytes of which
// 12 count, so it runs only while two more pixels follow, keeping every
// access inside the row.
__attribute__((target("ssse3"))) void bgra_to_rgb_ssse3(const uint8_t* in, uint8_t* out,
                                                         uint32_t n) {
  const __m128i shuffle = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  uint32_t i = 0;
  for (; i + 6 <= n; i += 4, in += 16, out += 12)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), shuffle));
  bgra_to_rgb_scalar(in, out, n - i);
}

__attribute__((target("ssse3"))) void rgb_to_rgba_ssse3(const uint8_t* in, uint8_t* out,
                                                         uint32_t n) {
  const __m128i shuffle = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  uint32_t i = 0;
  for (; i + 6 <= n; i += 4, in += 12, out += 16)
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out),
        _mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), shuffle),
                     opaque));
  rgb_to_rgba_scalar(in, out, n - i);
}

const bool HAS_SSSE3 = __builtin_cpu_supports("ssse3");
#endif

}  // namespace

void bgra_to_rgb(const uint8_t* in, uint8_t* out, uint32_t n) {
#if defined(__x86_64__)
  if (HAS_SSSE3) return bgra_to_rgb_ssse3(in, out, n);
#endif
  bgra_to_rgb_scalar(in, out, n);
}

void rgb_to_rgba(const uint8_t* in, uint8_t* out, uint32_t n) {
#if defined(__x86_64__)
  if (HAS_SSSE3) return rgb_to_rgba_ssse3(in, out, n);
#endif
  rgb_to_rgba_scalar(in, out, n);
}

}  // namespace vl_remote::codec
