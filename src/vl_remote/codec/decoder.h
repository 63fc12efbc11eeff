#pragma once
// The viewer's tile decoder: applies `FrameUpdate`s to one RGBA canvas and
// reports which rectangles changed. Its input comes from the other computer,
// so its memory stays within the canvas plus what one tile's own data shows
// it needs.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vl_core/error.h"
#include "vl_core/result.h"
#include "vl_proto/remote/frame_update.h"
#include "vl_remote/codec/big_buffer.h"
#include "vl_remote/codec/rect.h"

namespace vl_remote::codec {

using vl_proto::remote::FrameUpdate;

class Decoder {
 public:
  // Draws the update's tiles in order. A new size first makes the canvas
  // opaque black and then reports the single rectangle of the whole canvas;
  // otherwise each tile's rectangle in order. Fails on the first bad tile
  // with "tile outside frame", "unknown tile codec {}", "tile decompression
  // failed: {}", "jpeg tile: {}", "jpeg tile has dimensions Some((w, h)),
  // expected {}x{}" or "tile decoded to {} bytes, expected {}"; what was
  // drawn before it stays, and nothing of the failing tile is drawn.
  [[nodiscard]] vl_core::Result<std::vector<Rect>, vl_core::AnyError> apply(
      const FrameUpdate& update);

  // The rectangle's pixels as packed RGBA rows; it must lie inside the canvas.
  [[nodiscard]] std::vector<uint8_t> region(Rect rect) const;

  // R, G, B, 255 per pixel, rows of width × 4 bytes, top row first.
  std::span<const uint8_t> canvas() const { return canvas_; }

  // Hands the picture to `other` without a copy: the canvas's storage and
  // `other` trade places. Until `copy_canvas` gives it its picture back, the
  // decoder holds whatever `other` held, and `apply` must not be called.
  void swap_canvas(BigBytes& other) { canvas_.swap(other); }
  // Makes the canvas a copy of `picture`, width × height × 4 bytes (the
  // picture `swap_canvas` handed out). Storage of another size is let go of
  // before new storage is taken, so a resize never holds two canvases.
  void copy_canvas(std::span<const uint8_t> picture);
  // 0 × 0 until the first update.
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 private:
  void resize(uint32_t width, uint32_t height);
  // At least n bytes of scratch_, with whatever they held.
  uint8_t* scratch(size_t n);

  BigBytes canvas_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  // One tile's decoded pixels (RGB, or RGBA from JPEG) before they are
  // painted: as large as the largest tile since the last size change, never
  // cleared, since a tile overwrites what it uses.
  std::unique_ptr<uint8_t[]> scratch_;
  size_t scratch_size_ = 0;
};

// A tile's JPEG stream to w × h × 3 RGB bytes: "jpeg tile: {}" on a decoder
// error or a picture larger than the tile, "jpeg tile has dimensions
// Some((w, h)), expected {}x{}" on a smaller one that decodes. Only baseline
// or extended sequential Huffman-coded streams are taken.
[[nodiscard]] vl_core::Result<std::vector<uint8_t>, vl_core::AnyError> decode_jpeg(
    std::span<const uint8_t> data, uint32_t w, uint32_t h);

}  // namespace vl_remote::codec
