#include "vl_remote/codec/encoder.h"

#include <lz4.h>
#include <pthread.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <semaphore>
#include <thread>

#include "vl_remote/codec/pixels.h"
#include "vl_remote/codec/worker_pool.h"

namespace vl_remote::codec {
namespace {

using vl_proto::remote::FRAME_HEADER_LEN;
using vl_proto::remote::MAX_FRAME_SIDE;
using vl_proto::remote::TILE_HEADER_LEN;
using vl_proto::remote::TILE_JPEG;
using vl_proto::remote::TILE_LZ4;
using vl_proto::remote::TILE_RAW;

constexpr size_t MIN_TILES_FOR_THREADS = 16;
constexpr unsigned MAX_WORKERS = 8;

}  // namespace

// Codes tiles one after another, keeping its JPEG handle and buffers between
// them, also from one frame to the next. Used by one thread at a time.
class TileCoder {
 public:
  TileCoder() = default;
  TileCoder(const TileCoder&) = delete;
  TileCoder& operator=(const TileCoder&) = delete;
  ~TileCoder() {
    if (tj_) tjDestroy(tj_);
  }

  Tile code(uint8_t quality, std::span<const uint8_t> pixels, size_t stride, Rect r) {
    const size_t raw_len = size_t{r.w} * r.h * 3;
    raw_.resize(raw_len);
    uint8_t* out = raw_.data();
    for (uint32_t row = 0; row < r.h; ++row, out += size_t{r.w} * 3)
      bgra_to_rgb(pixels.data() + (r.y + row) * stride + size_t{r.x} * 4, out, r.w);

    Tile t;
    t.x = static_cast<uint16_t>(r.x);
    t.y = static_cast<uint16_t>(r.y);
    t.w = static_cast<uint16_t>(r.w);
    t.h = static_cast<uint16_t>(r.h);
    // A tile beyond LZ4's input limit (never one of the grid's) has no LZ4
    // candidate; JPEG is then weighed against raw.
    const bool lz4_fits = raw_len > 0 && raw_len <= LZ4_MAX_INPUT_SIZE;
    if (lz4_fits) {
      lz4_bound_ = static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw_len)));
      if (lz4_.size() < lz4_bound_) lz4_.resize(lz4_bound_);
    }
    // Most of LZ4's time goes on tiles that end up JPEG, where it only has to
    // show that its block is longer than a fifth of raw and than the JPEG. A
    // block given too little room stops early, so the block is first made with
    // room for a fifth only, and again with room for the JPEG if that is not
    // enough to decide.
    Lz4 lz4 = lz4_fits ? lz4_within(raw_len, raw_len / 5) : Lz4{};
    if (lz4.len && 5 * *lz4.len <= raw_len) return with(std::move(t), TILE_LZ4, lz4_, *lz4.len);
    const bool jpeg_ok = jpeg(quality, r.w, r.h);
    if (lz4.longer_than) {
      if (jpeg_ok && jpeg_len_ <= *lz4.longer_than) return with(std::move(t), TILE_JPEG, jpeg_, jpeg_len_);
      lz4 = lz4_within(raw_len, jpeg_ok ? jpeg_len_ : lz4_bound_);
      if (lz4.longer_than) return with(std::move(t), TILE_JPEG, jpeg_, jpeg_len_);
    }
    // Ties go to the later candidate: JPEG must be strictly shorter than
    // LZ4, and LZ4 strictly shorter than raw.
    if (jpeg_ok && jpeg_len_ < lz4.len.value_or(raw_len))
      return with(std::move(t), TILE_JPEG, jpeg_, jpeg_len_);
    if (lz4.len && *lz4.len < raw_len) return with(std::move(t), TILE_LZ4, lz4_, *lz4.len);
    t.codec = TILE_RAW;
    t.data = std::vector<uint8_t>(raw_.begin(), raw_.begin() + static_cast<ptrdiff_t>(raw_len));
    return t;
  }

 private:
  // What one LZ4 attempt showed: the block's length, or that the block is
  // longer than a bound; neither when the compressor failed with full room.
  struct Lz4 {
    std::optional<size_t> len;
    std::optional<size_t> longer_than;
  };

  // LZ4 refuses a sequence as soon as the bytes it must still write (the
  // sequence so far and the block's closing literals) pass the room it was
  // given, so a refusal with room `limit` + SLACK shows a block longer than
  // `limit`; the slack covers a compressor that reserves a little more.
  static constexpr size_t LZ4_SLACK = 64;

  // raw_ as one LZ4 block into lz4_, with room for about `limit` bytes. A
  // block that fits is the same block that full room gives.
  Lz4 lz4_within(size_t raw_len, size_t limit) {
    const size_t room = std::min(lz4_bound_, limit + LZ4_SLACK);
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(raw_.data()),
                                       reinterpret_cast<char*>(lz4_.data()),
                                       static_cast<int>(raw_len), static_cast<int>(room));
    if (n > 0) return {static_cast<size_t>(n), std::nullopt};
    if (room < lz4_bound_) return {std::nullopt, limit};
    return {};
  }

  static Tile with(Tile t, uint8_t codec, const std::vector<uint8_t>& buf, size_t len) {
    t.codec = codec;
    t.data = std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(len));
    return t;
  }

  // raw_ as a baseline JPEG into jpeg_; false when the encoder fails.
  bool jpeg(uint8_t quality, uint32_t w, uint32_t h) {
    if (!tj_) tj_ = tjInitCompress();
    if (!tj_) return false;
    const int q = std::clamp<int>(quality, 1, 100);
    const int samp = q < 90 ? TJSAMP_420 : TJSAMP_444;
    const unsigned long cap = tjBufSize(static_cast<int>(w), static_cast<int>(h), samp);
    if (cap == static_cast<unsigned long>(-1)) return false;
    jpeg_.resize(cap);
    unsigned char* buf = jpeg_.data();
    unsigned long len = cap;
    if (tjCompress2(tj_, raw_.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_RGB, &buf,
                    &len, samp, q, TJFLAG_NOREALLOC) != 0)
      return false;
    jpeg_len_ = len;
    return true;
  }

  tjhandle tj_ = nullptr;
  std::vector<uint8_t> raw_;
  std::vector<uint8_t> lz4_;
  std::vector<uint8_t> jpeg_;
  size_t jpeg_len_ = 0;
  size_t lz4_bound_ = 0;
};

namespace {

unsigned os_processors() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

vl_core::Status<vl_core::AnyError> check_screen_size(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0)
    return vl_core::fail(vl_core::AnyError("the screen has no pixels"));
  if (width > MAX_FRAME_SIDE || height > MAX_FRAME_SIDE)
    return vl_core::fail(vl_core::AnyError(
        "the screen is " + std::to_string(width) + " × " + std::to_string(height) +
        " pixels; a viewer shows at most 16384 × 16384"));
  return vl_core::ok_unit;
}

std::vector<Rect> tile_grid(uint32_t width, uint32_t height) {
  std::vector<Rect> out;
  if (width == 0 || height == 0) return out;
  out.reserve(size_t{(width + TILE_SIDE - 1) / TILE_SIDE} * ((height + TILE_SIDE - 1) / TILE_SIDE));
  for (uint32_t y = 0; y < height; y += TILE_SIDE)
    for (uint32_t x = 0; x < width; x += TILE_SIDE)
      out.push_back({x, y, std::min(TILE_SIDE, width - x), std::min(TILE_SIDE, height - y)});
  return out;
}

std::vector<size_t> split_work(size_t tiles, unsigned processors) {
  std::vector<size_t> pieces;
  if (tiles < MIN_TILES_FOR_THREADS || processors < 2) return pieces;
  const size_t workers = std::min(processors, MAX_WORKERS);
  const size_t chunk = (tiles + workers - 1) / workers;
  for (size_t done = 0; done < tiles; done += chunk) pieces.push_back(std::min(chunk, tiles - done));
  return pieces;
}

Encoder::Encoder(uint8_t quality, size_t max_update_bytes)
    : quality_(quality), max_update_bytes_(max_update_bytes), processors_(os_processors()) {}

Encoder::~Encoder() = default;
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;

TileCoder& Encoder::coder(size_t worker) {
  if (coders_.size() <= worker) coders_.resize(worker + 1);
  if (!coders_[worker]) coders_[worker] = std::make_unique<TileCoder>();
  return *coders_[worker];
}

Tile Encoder::encode_tile(uint8_t quality, std::span<const uint8_t> pixels, size_t stride,
                          uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  TileCoder coder;
  return coder.code(quality, pixels, stride, {x, y, w, h});
}

std::vector<Tile> Encoder::encode_tiles(std::span<const uint8_t> pixels, uint32_t width,
                                        const std::vector<Rect>& rects,
                                        const std::function<void()>& meanwhile) {
  const size_t stride = size_t{width} * 4;
  const std::vector<size_t> pieces = split_work(rects.size(), processors_);
  last_threads_ = pieces.size();
  std::vector<Tile> tiles;
  tiles.reserve(rects.size());
  if (pieces.empty()) {
    TileCoder& c = coder(0);
    for (const Rect& r : rects) tiles.push_back(c.code(quality_, pixels, stride, r));
    meanwhile();
    return tiles;
  }
  // Made here, so that each worker only reaches its own.
  for (size_t i = 0; i < pieces.size(); ++i) (void)coder(i);
  if (!pool_) pool_ = std::make_unique<WorkerPool>();
  // A worker that could not start fails the call before any work is handed out.
  if (!pool_->reserve(pieces.size())) throw InvariantBroken("tile encoder panicked");

  std::vector<size_t> starts(pieces.size());
  for (size_t i = 1; i < pieces.size(); ++i) starts[i] = starts[i - 1] + pieces[i - 1];
  std::vector<std::vector<Tile>> out(pieces.size());
  std::atomic<bool> failed = false;
  const std::function<void(size_t)> piece = [&](size_t i) {
    try {
      TileCoder& c = *coders_[i];
      out[i].reserve(pieces[i]);
      for (size_t k = starts[i]; k < starts[i] + pieces[i]; ++k)
        out[i].push_back(c.code(quality_, pixels, stride, rects[k]));
    } catch (...) {
      failed = true;
    }
  };
  pool_->run(pieces.size(), piece, meanwhile);
  if (failed) throw InvariantBroken("tile encoder panicked");
  for (auto& piece : out)
    for (auto& t : piece) tiles.push_back(std::move(t));
  return tiles;
}

bool Encoder::owes_tiles() const { return std::find(owed_.begin(), owed_.end(), true) != owed_.end(); }

std::optional<FrameUpdate> Encoder::encode(std::span<const uint8_t> pixels, uint32_t width,
                                           uint32_t height, bool force_keyframe) {
  if (width > MAX_FRAME_SIDE || height > MAX_FRAME_SIDE ||
      pixels.size() != size_t{width} * 4 * height)
    throw InvariantBroken("frame size");
  const bool keyframe = force_keyframe || width != width_ || height != height_;
  const std::vector<Rect> grid = tile_grid(width, height);

  std::vector<size_t> list;  // indices into grid
  if (keyframe) {
    list.resize(grid.size());
    for (size_t i = 0; i < grid.size(); ++i) list[i] = i;
  } else {
    // Walks frame rows in memory order; each tile is compared a row at a time
    // and only until its first differing row.
    const size_t stride = size_t{width} * 4;
    const size_t cols = (width + TILE_SIDE - 1) / TILE_SIDE;
    std::vector<uint8_t> dirty(grid.size());
    for (size_t i = 0; i < grid.size(); ++i) dirty[i] = owed_[i];
    for (uint32_t y = 0; y < height; ++y) {
      const size_t first = (y / TILE_SIDE) * cols;
      const size_t row = y * stride;
      // Most rows of a frame are unchanged: one compare of the whole row
      // settles all its tiles at once, instead of one call per tile.
      if (std::memcmp(pixels.data() + row, prev_.data() + row, stride) == 0) continue;
      for (size_t c = 0; c < cols; ++c) {
        if (dirty[first + c]) continue;
        const size_t off = row + c * TILE_SIDE * 4;
        if (std::memcmp(pixels.data() + off, prev_.data() + off, size_t{grid[first + c].w} * 4) != 0)
          dirty[first + c] = 1;
      }
    }
    for (size_t i = 0; i < grid.size(); ++i)
      if (dirty[i]) list.push_back(i);
  }

  std::vector<Rect> rects;
  rects.reserve(list.size());
  for (size_t i : list) rects.push_back(grid[i]);
  // The frame is remembered while the workers code it, as the calling thread
  // would only wait. Should coding fail after that, the base holds a frame
  // that no update carried, so the next frame must be a keyframe.
  auto remember = [&] {
    if (keyframe) {
      prev_.assign(pixels.begin(), pixels.end());
      return;
    }
    // Tiles off the list already hold these bytes, so only the listed ones
    // are copied; the result is the whole frame, as a full copy would give.
    const size_t stride = size_t{width} * 4;
    for (const Rect& r : rects)
      for (uint32_t y = r.y; y < r.y + r.h; ++y) {
        const size_t off = y * stride + size_t{r.x} * 4;
        std::memcpy(prev_.data() + off, pixels.data() + off, size_t{r.w} * 4);
      }
  };
  std::vector<Tile> tiles;
  try {
    tiles = encode_tiles(pixels, width, rects, remember);
  } catch (...) {
    width_ = 0;
    height_ = 0;
    throw;
  }

  if (!keyframe && tiles.empty()) return std::nullopt;

  // The viewer refuses a larger body, so the tiles past the limit wait for
  // the next update; the first tile always goes.
  size_t total = FRAME_HEADER_LEN;
  size_t keep = 0;
  for (; keep < tiles.size(); ++keep) {
    const size_t add = TILE_HEADER_LEN + tiles[keep].data.size();
    if (keep > 0 && total + add > max_update_bytes_) break;
    total += add;
  }

  if (keyframe) {
    width_ = width;
    height_ = height;
    owed_.assign(grid.size(), false);
  }
  for (size_t k = 0; k < list.size(); ++k) owed_[list[k]] = k >= keep;
  tiles.resize(keep);

  ++seq_;
  FrameUpdate u;
  u.seq = seq_;
  u.width = width;
  u.height = height;
  u.keyframe = keyframe;
  u.tiles = std::move(tiles);
  return u;
}

}  // namespace vl_remote::codec
