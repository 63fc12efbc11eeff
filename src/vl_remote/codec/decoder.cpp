#include "vl_remote/codec/decoder.h"

#include <lz4.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "vl_core/lz4_block.h"
#include "vl_remote/codec/pixels.h"
#include "vl_remote/codec/tiles.h"

namespace vl_remote::codec {
namespace {

using vl_core::AnyError;
using vl_core::fail;
using vl_proto::remote::TILE_JPEG;
using vl_proto::remote::TILE_LZ4;
using vl_proto::remote::TILE_RAW;

// The JPEG library's decompressor for this thread. A libturbojpeg handle is
// not always usable again once it has reported an error: a failed header
// read can leave that error behind for every later stream. So a handle that
// saw any failure is dropped, and the next stream gets a fresh one.
class ThreadJpeg {
 public:
  ~ThreadJpeg() { drop(); }
  tjhandle get() {
    if (!h_) h_ = tjInitDecompress();
    return h_;
  }
  void drop() {
    if (h_) tjDestroy(h_);
    h_ = nullptr;
  }

 private:
  tjhandle h_ = nullptr;
};

thread_local ThreadJpeg t_jpeg;

// Progressive and multi-scan streams make the JPEG library hold coefficients
// of the whole picture (6 bytes a pixel), far beyond what the tile's data
// shows it needs, and arithmetic coding can describe a large picture in a
// few bytes, which would undo the bound of least_stream_bytes; the encoder
// makes none of them. Called once the library has read the header, so the
// markers lead to a scan unless bytes that the library would skip with a
// warning lie between them. Names the form it refuses, or nothing.
std::optional<std::string> refused_form(std::span<const uint8_t> d) {
  constexpr const char* astray = "bytes between the header's markers";
  if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return astray;
  size_t pos = 2;
  int components = -1;
  bool progressive = false;
  while (pos + 4 <= d.size()) {
    if (d[pos] != 0xFF) return astray;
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
    if (len < 2) return astray;
    const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      if (m >= 0xC8) return "arithmetic-coded JPEG is not accepted";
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
  return astray;
}

// Every 8 × 8 block of a Huffman-coded scan takes at least two bits (a DC
// code and an end-of-block or AC code), and the library refuses a stream
// that ends early. So a stream shorter than this cannot hold the picture,
// and its pixels need no buffer.
size_t least_stream_bytes(int w, int h, int subsampling) {
  static constexpr int BLOCKS_PER_MCU[TJ_NUMSAMP] = {3, 4, 6, 1, 4, 6};
  if (subsampling < 0 || subsampling >= TJ_NUMSAMP) return 0;
  const size_t mcu_w = static_cast<size_t>(tjMCUWidth[subsampling]);
  const size_t mcu_h = static_cast<size_t>(tjMCUHeight[subsampling]);
  const size_t mcus = ((static_cast<size_t>(w) + mcu_w - 1) / mcu_w) * ((static_cast<size_t>(h) + mcu_h - 1) / mcu_h);
  return (mcus * BLOCKS_PER_MCU[subsampling] * 2 + 7) / 8;
}

struct JpegSize {
  uint32_t w = 0, h = 0;
};

// Decodes the stream as rows of `format` pixels into buffer_for(bytes),
// asked for only once the header, the form and the stream's length allow the
// picture. A picture larger than max_w × max_h is refused like any other
// fault of the decoder; a smaller one is decoded, so that the caller's size
// check comes after the decoder's own errors.
template <typename BufferFor>
vl_core::Result<JpegSize, AnyError> jpeg_decode(std::span<const uint8_t> data, uint32_t max_w,
                                                uint32_t max_h, int format, BufferFor&& buffer_for) {
  const auto failed = [](std::string why) {
    t_jpeg.drop();
    return fail(AnyError("jpeg tile: " + why));
  };
  tjhandle tj = t_jpeg.get();
  if (!tj) return failed(tjGetErrorStr2(nullptr));
  int jw = 0, jh = 0, sub = 0, space = 0;
  auto* src = data.data();
  const auto len = static_cast<unsigned long>(data.size());
  if (tjDecompressHeader3(tj, src, len, &jw, &jh, &sub, &space) != 0) return failed(tjGetErrorStr2(tj));
  // A stream of tables alone reads as a picture of no size.
  if (jw <= 0 || jh <= 0) return failed("JPEG datastream contains no image");
  if (static_cast<uint32_t>(jw) > max_w || static_cast<uint32_t>(jh) > max_h)
    return failed("picture of " + std::to_string(jw) + "x" + std::to_string(jh) +
                  " is larger than the limit of " + std::to_string(max_w) + "x" + std::to_string(max_h));
  if (auto form = refused_form(data)) return failed(*form);
  if (data.size() < least_stream_bytes(jw, jh, sub))
    return failed("stream of " + std::to_string(data.size()) + " bytes is too short for a picture of " +
                  std::to_string(jw) + "x" + std::to_string(jh));
  const int pitch = jw * tjPixelSize[format];
  uint8_t* dst = buffer_for(size_t(pitch) * size_t(jh));
  // Chroma is widened by plain doubling rather than interpolated: with the
  // encoder's 4:2:0 a tenth to a fifth faster per tile, at a small cost in
  // fidelity along colour edges.
  if (tjDecompress2(tj, src, len, dst, jw, pitch, jh, format,
                    TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS | TJFLAG_FASTUPSAMPLE) != 0)
    return failed(tjGetErrorStr2(tj));
  return JpegSize{static_cast<uint32_t>(jw), static_cast<uint32_t>(jh)};
}

AnyError wrong_size(JpegSize got, uint32_t w, uint32_t h) {
  return AnyError("jpeg tile has dimensions Some((" + std::to_string(got.w) + ", " + std::to_string(got.h) +
                  ")), expected " + std::to_string(w) + "x" + std::to_string(h));
}

AnyError wrong_length(size_t got, size_t expected) {
  return AnyError("tile decoded to " + std::to_string(got) + " bytes, expected " +
                  std::to_string(expected));
}

}  // namespace

vl_core::Result<std::vector<uint8_t>, AnyError> decode_jpeg(std::span<const uint8_t> data,
                                                            uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgb;
  auto size = jpeg_decode(data, w, h, TJPF_RGB, [&](size_t n) {
    rgb.resize(n);
    return rgb.data();
  });
  if (!size.ok()) return fail(std::move(size).error());
  if (size->w != w || size->h != h) return fail(wrong_size(*size, w, h));
  return rgb;
}

uint8_t* Decoder::scratch(size_t n) {
  if (n > scratch_size_) {
    scratch_.reset();
    scratch_ = std::make_unique_for_overwrite<uint8_t[]>(n);
    scratch_size_ = n;
  }
  return scratch_.get();
}

void Decoder::resize(uint32_t width, uint32_t height) {
  width_ = width;
  height_ = height;
  // Tiles of the old picture may have been far larger than any of the new.
  scratch_.reset();
  scratch_size_ = 0;
  const size_t n = size_t{width} * height * 4;
  // A canvas allocation is kept when the new picture fits and would not
  // leave most of it idle, so a host that alternates sizes costs no
  // reallocation and a shrunken picture does not pin the old memory.
  if (n > canvas_.capacity() || n < canvas_.capacity() / 2) {
    BigBytes().swap(canvas_);
    canvas_.reserve(n);
  }
  canvas_.resize(n);
  static constexpr uint8_t BLACK[4] = {0, 0, 0, 255};
  for (size_t i = 0; i < n; i += 4) std::memcpy(canvas_.data() + i, BLACK, 4);
}

void Decoder::copy_canvas(std::span<const uint8_t> picture) {
  const size_t n = size_t{width_} * height_ * 4;
  if (picture.size() != n) throw InvariantBroken("frame size");
  if (canvas_.size() == n) {
    std::memcpy(canvas_.data(), picture.data(), n);
    return;
  }
  BigBytes().swap(canvas_);
  canvas_.assign(picture.begin(), picture.end());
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
    // Every codec yields the whole tile before any of it is painted, so a
    // tile that fails leaves the canvas as it was: RGB rows to widen, or
    // finished RGBA rows.
    const uint8_t* rgb = nullptr;
    const uint8_t* rgba = nullptr;

    switch (tile.codec) {
      case TILE_RAW:
        if (data.size() != expected) return fail(wrong_length(data.size(), expected));
        rgb = data.data();
        break;
      case TILE_LZ4: {
        // The block is walked first, so a buffer is taken only for a block
        // that gives exactly the tile's pixels.
        auto len = vl_core::lz4_block_length(data, expected);
        if (!len.ok()) return fail(AnyError("tile decompression failed: " + len.error()));
        if (*len != expected) return fail(wrong_length(*len, expected));
        uint8_t* out = scratch(expected);
        if (data.size() > size_t{LZ4_MAX_INPUT_SIZE} || expected > size_t{INT32_MAX} ||
            LZ4_decompress_safe(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(out),
                                static_cast<int>(data.size()),
                                static_cast<int>(expected)) != static_cast<int>(expected))
          // liblz4 is stricter about the end of a block than the format needs.
          vl_core::lz4_block_decode(data, out, expected);
        rgb = out;
        break;
      }
      case TILE_JPEG: {
        // The encoder's tiles come as RGBA with alpha 255, which the library
        // writes far faster than RGB and which goes to the canvas as it is.
        // A larger tile, which only a foreign encoder makes, comes as RGB,
        // so that its buffer stays within what its data can fill.
        const bool grid_tile = size_t{tile.w} * tile.h <= size_t{TILE_SIDE} * TILE_SIDE;
        auto size = jpeg_decode(data, tile.w, tile.h, grid_tile ? TJPF_RGBA : TJPF_RGB,
                                [&](size_t n) { return scratch(n); });
        if (!size.ok()) return fail(std::move(size).error());
        if (size->w != tile.w || size->h != tile.h) return fail(wrong_size(*size, tile.w, tile.h));
        (grid_tile ? rgba : rgb) = scratch_.get();
        break;
      }
      default:
        return fail(AnyError("unknown tile codec " + std::to_string(tile.codec)));
    }

    uint8_t* origin = canvas_.data() + size_t{tile.y} * pitch + size_t{tile.x} * 4;
    const size_t row = size_t{tile.w} * 4;
    for (uint32_t r = 0; r < tile.h; ++r) {
      if (rgba)
        std::memcpy(origin + r * pitch, rgba + r * row, row);
      else
        rgb_to_rgba(rgb + size_t{r} * tile.w * 3, origin + r * pitch, tile.w);
    }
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
