#include "vl_remote/codec/decoder.h"

#include <lz4.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "vl_remote/codec/encoder.h"
#include "vl_remote/codec/pixels.h"

namespace vl_remote::codec {
namespace {

using vl_core::AnyError;
using vl_core::fail;
using vl_proto::remote::TILE_JPEG;
using vl_proto::remote::TILE_LZ4;
using vl_proto::remote::TILE_RAW;

// One LZ4 sequence of n bytes yields at most 255 × n bytes, so a block can
// never fill more than this; a buffer of this size holds whatever it decodes.
size_t lz4_output_bound(size_t block_len) { return block_len * 255 + 64; }

struct JpegHandle {
  tjhandle h = tjInitDecompress();
  ~JpegHandle() {
    if (h) tjDestroy(h);
  }
};

tjhandle jpeg_decoder() {
  thread_local JpegHandle handle;
  return handle.h;
}

// Progressive and multi-scan streams make the JPEG library hold coefficients
// of the whole picture (6 bytes a pixel), far beyond what the tile's data
// shows it needs; the encoder makes neither. Names the form it refuses, or
// nothing, leaving every other fault to the library.
std::optional<std::string> whole_picture_form(std::span<const uint8_t> d) {
  if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return std::nullopt;
  size_t pos = 2;
  int components = -1;
  bool progressive = false;
  while (pos + 4 <= d.size()) {
    if (d[pos] != 0xFF) return std::nullopt;
    const uint8_t m = d[pos + 1];
    if (m == 0xFF) {
      ++pos;
      continue;
    }
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      pos += 2;
      continue;
    }
    const size_t len = size_t{d[pos + 2]} << 8 | d[pos + 3];
    if (len < 2) return std::nullopt;
    const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      progressive = (m & 3) == 2;
      if (pos + 9 < d.size()) components = d[pos + 9];
    }
    if (m == 0xDA) {
      if (progressive) return "progressive JPEG is not accepted";
      if (pos + 4 < d.size() && components > 0 && d[pos + 4] < components)
        return "multi-scan JPEG is not accepted";
      return std::nullopt;
    }
    pos += 2 + len;
  }
  return std::nullopt;
}

// Decodes a tile's stream into `dst` (rows `pitch` bytes apart) once its
// header has shown a picture of exactly w × h.
vl_core::Status<AnyError> jpeg_into(std::span<const uint8_t> data, uint32_t w, uint32_t h,
                                    uint8_t* dst, size_t pitch, int format) {
  tjhandle tj = jpeg_decoder();
  if (!tj) return fail(AnyError("jpeg tile: " + std::string(tjGetErrorStr2(nullptr))));
  int jw = 0, jh = 0, sub = 0, space = 0;
  auto* src = data.data();
  const auto len = static_cast<unsigned long>(data.size());
  if (tjDecompressHeader3(tj, src, len, &jw, &jh, &sub, &space) != 0)
    return fail(AnyError("jpeg tile: " + std::string(tjGetErrorStr2(tj))));
  if (static_cast<uint32_t>(jw) > w || static_cast<uint32_t>(jh) > h)
    return fail(AnyError("jpeg tile: picture of " + std::to_string(jw) + "x" +
                         std::to_string(jh) + " is larger than the limit of " + std::to_string(w) +
                         "x" + std::to_string(h)));
  if (static_cast<uint32_t>(jw) != w || static_cast<uint32_t>(jh) != h)
    return fail(AnyError("jpeg tile has dimensions Some((" + std::to_string(jw) + ", " +
                         std::to_string(jh) + ")), expected " + std::to_string(w) + "x" +
                         std::to_string(h)));
  if (auto form = whole_picture_form(data)) return fail(AnyError("jpeg tile: " + *form));
  // Chroma is widened by plain doubling rather than interpolated: with the
  // encoder's 4:2:0 a tenth to a fifth faster per tile, at a small cost in
  // fidelity along colour edges.
  if (tjDecompress2(tj, src, len, dst, jw, static_cast<int>(pitch), jh, format,
                    TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS | TJFLAG_FASTUPSAMPLE) != 0)
    return fail(AnyError("jpeg tile: " + std::string(tjGetErrorStr2(tj))));
  return vl_core::ok_unit;
}

AnyError wrong_length(size_t got, size_t expected) {
  return AnyError("tile decoded to " + std::to_string(got) + " bytes, expected " +
                  std::to_string(expected));
}

}  // namespace

vl_core::Result<std::vector<uint8_t>, AnyError> decode_jpeg(std::span<const uint8_t> data,
                                                            uint32_t w, uint32_t h) {
  // Sized only after the header has named exactly the tile's picture, so the
  // buffer is what the tile claims and no more.
  std::vector<uint8_t> rgb;
  tjhandle tj = jpeg_decoder();
  int jw = 0, jh = 0, sub = 0, space = 0;
  if (tj && tjDecompressHeader3(tj, data.data(), static_cast<unsigned long>(data.size()), &jw, &jh,
                                &sub, &space) == 0 &&
      static_cast<uint32_t>(jw) == w && static_cast<uint32_t>(jh) == h)
    rgb.resize(size_t{w} * h * 3);
  auto st = jpeg_into(data, w, h, rgb.data(), size_t{w} * 3, TJPF_RGB);
  if (!st.ok()) return fail(std::move(st).error());
  return rgb;
}

void Decoder::resize(uint32_t width, uint32_t height) {
  width_ = width;
  height_ = height;
  const size_t n = size_t{width} * height * 4;
  // A canvas allocation is kept when the new picture fits and would not
  // leave most of it idle, so a host that alternates sizes costs no
  // reallocation and a shrunken picture does not pin the old memory.
  if (n > canvas_.capacity() || n < canvas_.capacity() / 2) {
    std::vector<uint8_t>().swap(canvas_);
    canvas_.reserve(n);
  }
  canvas_.resize(n);
  static constexpr uint8_t BLACK[4] = {0, 0, 0, 255};
  for (size_t i = 0; i < n; i += 4) std::memcpy(canvas_.data() + i, BLACK, 4);
}

vl_core::Result<std::vector<Rect>, AnyError> Decoder::apply(const FrameUpdate& update) {
  const bool resized = update.width != width_ || update.height != height_;
  if (resized) resize(update.width, update.height);
  std::vector<Rect> rects;
  if (!resized) rects.reserve(update.tiles.size());
  const size_t pitch = size_t{width_} * 4;

  for (const auto& tile : update.tiles) {
    if (size_t{tile.x} + tile.w > width_ || size_t{tile.y} + tile.h > height_)
      return fail(AnyError("tile outside frame"));
    const size_t expected = size_t{tile.w} * tile.h * 3;
    const std::span<const uint8_t> data = tile.data.bytes();
    uint8_t* origin = canvas_.data() + size_t{tile.y} * pitch + size_t{tile.x} * 4;
    const uint8_t* rgb = nullptr;

    switch (tile.codec) {
      case TILE_RAW:
        if (data.size() != expected) return fail(wrong_length(data.size(), expected));
        rgb = data.data();
        break;
      case TILE_LZ4: {
        // The buffer grows only as far as the block itself can fill it and
        // is kept for the next tiles.
        const size_t cap = std::min(expected, lz4_output_bound(data.size()));
        if (scratch_.size() < cap) scratch_.resize(cap);
        const int n = data.size() > size_t{LZ4_MAX_INPUT_SIZE} || cap > size_t{INT32_MAX}
                          ? -1
                          : LZ4_decompress_safe(reinterpret_cast<const char*>(data.data()),
                                                reinterpret_cast<char*>(scratch_.data()),
                                                static_cast<int>(data.size()),
                                                static_cast<int>(cap));
        if (n < 0)
          return fail(AnyError("tile decompression failed: malformed block or more than " +
                               std::to_string(expected) + " bytes"));
        if (static_cast<size_t>(n) != expected)
          return fail(wrong_length(static_cast<size_t>(n), expected));
        rgb = scratch_.data();
        break;
      }
      case TILE_JPEG: {
        // Straight into the canvas rows; RGBA output sets alpha to 255.
        auto st = jpeg_into(data, tile.w, tile.h, origin, pitch, TJPF_RGBA);
        if (!st.ok()) return fail(std::move(st).error());
        break;
      }
      default:
        return fail(AnyError("unknown tile codec " + std::to_string(tile.codec)));
    }

    if (rgb)
      for (uint32_t r = 0; r < tile.h; ++r)
        rgb_to_rgba(rgb + size_t{r} * tile.w * 3, origin + r * pitch, tile.w);
    if (!resized) rects.push_back({tile.x, tile.y, tile.w, tile.h});
  }
  if (resized) return std::vector<Rect>{{0, 0, width_, height_}};
  return rects;
}

std::vector<uint8_t> Decoder::region(Rect rect) const {
  if (size_t{rect.x} + rect.w > width_ || size_t{rect.y} + rect.h > height_)
    throw InvariantBroken("region outside the canvas");
  std::vector<uint8_t> out;
  out.reserve(size_t{rect.w} * rect.h * 4);
  const size_t pitch = size_t{width_} * 4;
  for (uint32_t r = 0; r < rect.h; ++r) {
    const uint8_t* row = canvas_.data() + (size_t{rect.y} + r) * pitch + size_t{rect.x} * 4;
    out.insert(out.end(), row, row + size_t{rect.w} * 4);
  }
  return out;
}

}  // namespace vl_remote::codec
