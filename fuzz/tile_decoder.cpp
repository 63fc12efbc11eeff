// A frame update from a hostile host, applied to one long-lived decoder: no
// crash, and the heap grows by no more than the canvas that the update
// describes plus what its own bytes can decode to.
#include <cstdio>
#include <cstdlib>
#include <span>

#include "heap_watch.h"
#include "vl_proto/remote/frame_update.h"
#include "vl_remote/codec/decoder.h"

namespace {
// Larger canvases only cost time here; their bound is the same.
constexpr size_t MAX_PIXELS = size_t{1} << 22;
// What the JPEG library keeps while it decodes one tile of up to 16384
// columns: rows and tables, not pictures.
constexpr size_t JPEG_WORKING = size_t{8} << 20;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  heap_watch::install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vl_remote::codec::Decoder decoder;
  auto u = vl_proto::remote::FrameUpdate::decode(std::span(data, size));
  if (!u.ok() || size_t{u->width} * u->height > MAX_PIXELS) return 0;
  const bool resize = u->width != decoder.width() || u->height != decoder.height();
  const size_t base = heap_watch::start();
  auto r = decoder.apply(*u);
  const size_t grown = heap_watch::grown(base);
  const size_t canvas = resize ? size_t{u->width} * u->height * 4 : 0;
  const size_t bound = canvas + 256 * size + JPEG_WORKING;
  if (grown > bound) {
    std::fprintf(stderr, "decoder took %zu bytes for a %ux%u update of %zu bytes\n", grown,
                 u->width, u->height, size);
    std::abort();
  }
  if (r.ok() && decoder.width() != u->width) std::abort();
  return 0;
}
