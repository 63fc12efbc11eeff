// A JPEG tile from a hostile host: two u16 (tile width and height) and the
// stream. Decoding allocates no more than the tile's own pixels and the
// library's working rows, whatever picture the stream announces.
#include <cstdio>
#include <cstdlib>
#include <span>

#include "heap_watch.h"
#include "vl_remote/codec/decoder.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  heap_watch::install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t w = data[0] | data[1] << 8, h = data[2] | data[3] << 8;
  // Larger tiles only cost time here; their bound is the same.
  if (w == 0 || h == 0 || size_t{w} * h > (size_t{1} << 22)) return 0;
  const size_t base = heap_watch::start();
  auto r = vl_remote::codec::decode_jpeg(std::span(data + 4, size - 4), w, h);
  const size_t grown = heap_watch::grown(base);
  const size_t bound = size_t{w} * h * 3 + (size_t{8} << 20);
  if (grown > bound) {
    std::fprintf(stderr, "jpeg tile of %ux%u took %zu bytes\n", w, h, grown);
    std::abort();
  }
  if (r.ok() && r->size() != size_t{w} * h * 3) std::abort();
  return 0;
}
