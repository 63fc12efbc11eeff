#pragma once
// The host's tile encoder: captured frames (BGRA, rows packed, top row first)
// become `FrameUpdate`s of the 64 × 64 tiles that changed, each tile coded as
// raw RGB, one LZ4 block or a baseline JPEG, whichever is smallest by the
// rules in encoder.cpp.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "vl_core/error.h"
#include "vl_core/result.h"
#include "vl_proto/remote/frame_update.h"
#include "vl_remote/codec/big_buffer.h"
#include "vl_remote/codec/rect.h"
#include "vl_remote/codec/tiles.h"

namespace vl_remote::codec {

using vl_proto::remote::FrameUpdate;
using vl_proto::remote::Tile;

// The largest `FrameUpdate` body that the viewer's session stream accepts.
inline constexpr size_t MAX_UPDATE_BYTES = 64u << 20;

// Why a screen of this size cannot be sent, or success. A viewer refuses
// updates outside 1..=16384 pixels on either side, so the capture loop checks
// every captured size here before it calls `Encoder::encode`.
[[nodiscard]] vl_core::Status<vl_core::AnyError> check_screen_size(uint32_t width,
                                                                   uint32_t height);

// The grid of a width × height frame in row-major order; the last column and
// row are narrower or shorter when the size is not a multiple of 64.
[[nodiscard]] std::vector<Rect> tile_grid(uint32_t width, uint32_t height);

// How many tiles each worker thread codes when `tiles` tiles are coded on a
// machine with `processors` logical processors: empty when the calling
// thread does it all (fewer than 16 tiles or one processor), otherwise
// consecutive pieces of ceil(tiles / min(processors, 8)) tiles.
[[nodiscard]] std::vector<size_t> split_work(size_t tiles, unsigned processors);

class TileCoder;
class WorkerPool;

// Used by one thread at a time (the host's "screen-capture" thread).
class Encoder {
 public:
  // Any quality is accepted; JPEG clamps it to 1..=100. `max_update_bytes`
  // bounds one update's binary form (the session stream's limit).
  explicit Encoder(uint8_t quality, size_t max_update_bytes = MAX_UPDATE_BYTES);
  ~Encoder();
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;

  // The changed tiles of a frame of width × 4 × height bytes (otherwise
  // InvariantBroken "frame size", also for a side above 16384), or nothing
  // when the frame equals the previous one and no keyframe is due. A new
  // size or `force_keyframe` makes a keyframe carrying every tile. Sequence
  // numbers count produced updates from 1. An update whose binary form would
  // exceed the update limit carries the leading tiles that fit; the rest are
  // owed and go out with the next call, whether the frame changed or not.
  // Whether tiles that did not fit the last update are still owed: the next
  // call sends them even for a frame equal to the last.
  bool owes_tiles() const;
  [[nodiscard]] std::optional<FrameUpdate> encode(std::span<const uint8_t> pixels,
                                                  uint32_t width, uint32_t height,
                                                  bool force_keyframe);

  // Codes the tile (x, y, w, h) of a frame whose rows are `stride` bytes
  // apart. Reads nothing of any encoder, so threads may share a frame.
  [[nodiscard]] static Tile encode_tile(uint8_t quality, std::span<const uint8_t> pixels,
                                        size_t stride, uint32_t x, uint32_t y, uint32_t w,
                                        uint32_t h);

  uint64_t seq() const { return seq_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

  // The processor count that bounds the worker threads; the operating
  // system's count by default (1 when unknown). For tests and benchmarks.
  void set_processors(unsigned n) { processors_ = n; }
  // The worker threads that coded the last call to `encode`.
  size_t last_threads() const { return last_threads_; }

 private:
  // Codes `rects` of the frame; the calling thread runs `meanwhile` once the
  // workers are under way (after coding, when there are none).
  std::vector<Tile> encode_tiles(std::span<const uint8_t> pixels, uint32_t width,
                                 const std::vector<Rect>& rects,
                                 const std::function<void()>& meanwhile);
  TileCoder& coder(size_t worker);

  BigBytes prev_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint64_t seq_ = 0;
  uint8_t quality_;
  size_t max_update_bytes_;
  unsigned processors_;
  size_t last_threads_ = 0;
  // Tiles of this frame's grid left out of an update by the size limit.
  std::vector<bool> owed_;
  // One per worker (the first also for the calling thread), kept so that a
  // frame does not set up JPEG encoders and buffers anew.
  std::vector<std::unique_ptr<TileCoder>> coders_;
  // Declared last, so that its threads have ended before the coders go.
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace vl_remote::codec
