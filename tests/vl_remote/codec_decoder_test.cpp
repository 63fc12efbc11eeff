// The tile decoder: the canvas, the changed rectangles, the checks of each
// tile and the memory that a hostile host can make it take.
#include <gtest/gtest.h>
#include <lz4.h>
#include <turbojpeg.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "vl_remote/codec/decoder.h"
#include "vl_remote/codec/encoder.h"

// Every allocation of this test program passes here, so a test can see the
// largest block taken while it ran.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
std::atomic<size_t> g_largest{0};
}  // namespace
void* operator new(size_t n) {
  size_t seen = g_largest.load(std::memory_order_relaxed);
  while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace vl_remote::codec {
namespace {

using vl_proto::remote::Tile;
using vl_proto::remote::TILE_JPEG;
using vl_proto::remote::TILE_LZ4;
using vl_proto::remote::TILE_RAW;

Tile raw_tile(uint16_t x, uint16_t y, uint16_t w, uint16_t h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> rgb(size_t{w} * h * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = r, rgb[i + 1] = g, rgb[i + 2] = b;
  return Tile{x, y, w, h, TILE_RAW, std::move(rgb)};
}

std::vector<uint8_t> lz4_block(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(LZ4_compressBound(static_cast<int>(in.size())));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                     reinterpret_cast<char*>(out.data()), static_cast<int>(in.size()),
                                     static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::vector<uint8_t> jpeg_of(int w, int h, int flags = 0) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7);
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &buf, &len, TJSAMP_420, 80, flags);
  std::vector<uint8_t> out(buf, buf + len);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

FrameUpdate update(uint32_t w, uint32_t h, std::vector<Tile> tiles) {
  FrameUpdate u;
  u.seq = 1;
  u.width = w;
  u.height = h;
  u.tiles = std::move(tiles);
  return u;
}

const uint8_t* px(const Decoder& d, uint32_t x, uint32_t y) {
  return d.canvas().data() + (size_t{y} * d.width() + x) * 4;
}

std::vector<uint8_t> rgba(const uint8_t* p) { return {p[0], p[1], p[2], p[3]}; }

TEST(Decoder, FirstUpdateReturnsTheWholeCanvasInOpaqueBlack) {
  Decoder d;
  EXPECT_EQ(d.width(), 0u);
  auto r = d.apply(update(1920, 1080, {raw_tile(0, 0, 64, 64, 200, 100, 50)}));
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  EXPECT_EQ(*r, (std::vector<Rect>{{0, 0, 1920, 1080}}));
  EXPECT_EQ(d.width(), 1920u);
  EXPECT_EQ(d.canvas().size(), 1920u * 1080 * 4);
  EXPECT_EQ(rgba(px(d, 0, 0)), (std::vector<uint8_t>{200, 100, 50, 255}));
  EXPECT_EQ(rgba(px(d, 63, 63)), (std::vector<uint8_t>{200, 100, 50, 255}));
  for (auto [x, y] : {std::pair{64u, 0u}, {0u, 64u}, {1919u, 1079u}, {900u, 500u}})
    EXPECT_EQ(rgba(px(d, x, y)), (std::vector<uint8_t>{0, 0, 0, 255})) << x << "," << y;

  // Same size: the tiles' rectangles in order; nothing else moves.
  const Rect a{64, 64, 10, 20}, b{0, 0, 8, 8};
  r = d.apply(update(1920, 1080, {raw_tile(64, 64, 10, 20, 1, 2, 3), raw_tile(0, 0, 8, 8, 4, 5, 6)}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<Rect>{a, b}));
  EXPECT_EQ(rgba(px(d, 10, 10)), (std::vector<uint8_t>{200, 100, 50, 255}));
  EXPECT_EQ(rgba(px(d, 65, 70)), (std::vector<uint8_t>{1, 2, 3, 255}));

  // No tiles: no rectangles, the picture stays.
  const std::vector<uint8_t> before(d.canvas().begin(), d.canvas().end());
  r = d.apply(update(1920, 1080, {}));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), d.canvas().begin()));

  // Another size: the whole canvas again, and the old picture is gone.
  r = d.apply(update(800, 600, {raw_tile(64, 64, 10, 20, 9, 9, 9)}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<Rect>{{0, 0, 800, 600}}));
  EXPECT_EQ(rgba(px(d, 0, 0)), (std::vector<uint8_t>{0, 0, 0, 255}));
  EXPECT_EQ(rgba(px(d, 64, 64)), (std::vector<uint8_t>{9, 9, 9, 255}));
}

TEST(Decoder, TileChecks) {
  std::vector<uint8_t> full(64 * 64 * 3, 0x40);
  std::vector<uint8_t> short_lz4 = lz4_block(std::vector<uint8_t>(64 * 64 * 3 - 3, 0x40));
  std::vector<uint8_t> long_lz4 = lz4_block(std::vector<uint8_t>(64 * 64 * 3 + 3, 0x40));
  std::vector<uint8_t> garbage_lz4 = {0xF0, 0xFF, 0xFF, 0x01};
  struct Row {
    const char* what;
    Tile tile;
    const char* error;  // nullptr: drawn; a text ending in ": " is a prefix
  } rows[] = {
      {"right edge", raw_tile(64, 0, 64, 64, 1, 1, 1), nullptr},
      {"past the right edge", raw_tile(65, 0, 64, 64, 1, 1, 1), "tile outside frame"},
      {"past the bottom", raw_tile(0, 100, 64, 29, 1, 1, 1), "tile outside frame"},
      {"raw of 100 bytes", Tile{0, 0, 64, 64, TILE_RAW, std::vector<uint8_t>(100)},
       "tile decoded to 100 bytes, expected 12288"},
      {"lz4", Tile{0, 0, 64, 64, TILE_LZ4, lz4_block(full)}, nullptr},
      {"lz4 three bytes short", Tile{0, 0, 64, 64, TILE_LZ4, short_lz4},
       "tile decoded to 12285 bytes, expected 12288"},
      {"lz4 three bytes long", Tile{0, 0, 64, 64, TILE_LZ4, long_lz4}, "tile decompression failed: "},
      {"lz4 malformed", Tile{0, 0, 64, 64, TILE_LZ4, garbage_lz4}, "tile decompression failed: "},
      {"jpeg", Tile{0, 0, 64, 64, TILE_JPEG, jpeg_of(64, 64)}, nullptr},
      {"jpeg of 32 x 32", Tile{0, 0, 64, 64, TILE_JPEG, jpeg_of(32, 32)},
       "jpeg tile has dimensions Some((32, 32)), expected 64x64"},
      {"jpeg of 128 x 128", Tile{0, 0, 64, 64, TILE_JPEG, jpeg_of(128, 128)}, "jpeg tile: "},
      {"jpeg of 128 x 32", Tile{0, 0, 64, 64, TILE_JPEG, jpeg_of(128, 32)}, "jpeg tile: "},
      {"jpeg cut short", Tile{0, 0, 64, 64, TILE_JPEG, [] {
                                auto j = jpeg_of(64, 64);
                                j.resize(j.size() / 2);
                                return j;
                              }()},
       "jpeg tile: "},
      {"not a jpeg", Tile{0, 0, 64, 64, TILE_JPEG, std::vector<uint8_t>(50, 7)}, "jpeg tile: "},
      {"progressive jpeg", Tile{0, 0, 64, 64, TILE_JPEG, jpeg_of(64, 64, TJFLAG_PROGRESSIVE)},
       "jpeg tile: progressive JPEG is not accepted"},
      {"codec 7", Tile{0, 0, 64, 64, 7, full}, "unknown tile codec 7"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Decoder d;
    ASSERT_TRUE(d.apply(update(128, 128, {})).ok());
    auto r = d.apply(update(128, 128, {row.tile}));
    if (!row.error) {
      ASSERT_TRUE(r.ok()) << r.error().full_text();
      EXPECT_EQ(*r, (std::vector<Rect>{{row.tile.x, row.tile.y, row.tile.w, row.tile.h}}));
      EXPECT_NE(rgba(px(d, row.tile.x, row.tile.y)), (std::vector<uint8_t>{0, 0, 0, 255}));
      EXPECT_EQ(px(d, row.tile.x, row.tile.y)[3], 255);
      continue;
    }
    ASSERT_FALSE(r.ok());
    const std::string text = r.error().full_text(), want = row.error;
    if (want.ends_with(": "))
      EXPECT_TRUE(text.starts_with(want) && text.size() > want.size()) << text;
    else
      EXPECT_EQ(text, want);
  }

  auto direct = decode_jpeg(jpeg_of(32, 32), 64, 64);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().full_text(), "jpeg tile has dimensions Some((32, 32)), expected 64x64");
  auto rgb = decode_jpeg(jpeg_of(48, 16), 48, 16);
  ASSERT_TRUE(rgb.ok());
  EXPECT_EQ(rgb->size(), 48u * 16 * 3);
}

TEST(Decoder, FailingTileKeepsWhatCameBefore) {
  Decoder d;
  std::vector<Tile> tiles;
  for (uint16_t i = 0; i < 5; ++i)
    tiles.push_back(raw_tile(static_cast<uint16_t>(i * 64), 0, 64, 64, 10, 20, static_cast<uint8_t>(30 + i)));
  tiles[2].data = std::vector<uint8_t>(100);
  auto r = d.apply(update(320, 64, tiles));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full_text(), "tile decoded to 100 bytes, expected 12288");
  EXPECT_EQ(d.width(), 320u);  // the new size stays
  EXPECT_EQ(rgba(px(d, 0, 0)), (std::vector<uint8_t>{10, 20, 30, 255}));
  EXPECT_EQ(rgba(px(d, 127, 63)), (std::vector<uint8_t>{10, 20, 31, 255}));
  for (uint32_t x : {128u, 200u, 256u, 319u})
    EXPECT_EQ(rgba(px(d, x, 10)), (std::vector<uint8_t>{0, 0, 0, 255})) << x;
}

TEST(Decoder, Region) {
  Decoder d;
  std::vector<uint8_t> rgb(4 * 3 * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(d.apply(update(4, 3, {Tile{0, 0, 4, 3, TILE_RAW, rgb}})).ok());
  const auto c = d.canvas();
  std::vector<uint8_t> want(c.begin(), c.begin() + 8);
  want.insert(want.end(), c.begin() + 16, c.begin() + 24);
  EXPECT_EQ(d.region({0, 0, 2, 2}), want);
  EXPECT_EQ(d.region({3, 2, 1, 1}), (std::vector<uint8_t>{33, 34, 35, 255}));
  EXPECT_THROW((void)d.region({3, 2, 2, 1}), InvariantBroken);
}

// A tile claims up to the whole 16384 × 64 canvas; its buffer may only be as
// large as its own data can fill.
TEST(Decoder, MemoryFollowsTheDataNotTheClaim) {
  const uint16_t w = 16384, h = 64;
  const size_t canvas = size_t{w} * h * 4;
  struct Row {
    const char* what;
    Tile tile;
    bool ok;
  } rows[] = {
      {"lz4 of 20 bytes", Tile{0, 0, w, h, TILE_LZ4, std::vector<uint8_t>{0x1F, 0, 1, 0, 0xFF, 0xFF,
                                                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                                          0xFF, 0xFF, 0xFF, 0x10}},
       false},
      {"jpeg header of a whole picture", Tile{0, 0, w, h, TILE_JPEG, [&] {
                                                auto j = jpeg_of(w, h);
                                                j.resize(700);
                                                return j;
                                              }()},
       false},
      {"progressive jpeg", Tile{0, 0, w, h, TILE_JPEG, jpeg_of(w, h, TJFLAG_PROGRESSIVE)}, false},
      {"honest lz4 of zeros", Tile{0, 0, w, h, TILE_LZ4, lz4_block(std::vector<uint8_t>(size_t{w} * h * 3))},
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Decoder d;
    ASSERT_TRUE(d.apply(update(w, h, {})).ok());
    g_largest = 0;
    auto r = d.apply(update(w, h, {row.tile}));
    EXPECT_EQ(r.ok(), row.ok) << (r.ok() ? "" : r.error().full_text());
    const size_t data = row.tile.data.size();
    EXPECT_LE(g_largest.load(), std::max<size_t>(data * 256, 1 << 20))
        << "claimed " << size_t{w} * h * 3 << " with " << data << " bytes; canvas " << canvas;
  }
}

TEST(Decoder, CanvasIsReusedWhenItFits) {
  Decoder d;
  ASSERT_TRUE(d.apply(update(1000, 1000, {})).ok());
  const uint8_t* first = d.canvas().data();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(d.apply(update(999, 1000, {})).ok());
    EXPECT_EQ(d.canvas().data(), first);
    ASSERT_TRUE(d.apply(update(1000, 1000, {})).ok());
    EXPECT_EQ(d.canvas().data(), first);
  }
  EXPECT_EQ(d.canvas().size(), 1000u * 1000 * 4);
  EXPECT_EQ(rgba(px(d, 999, 999)), (std::vector<uint8_t>{0, 0, 0, 255}));
}

}  // namespace
}  // namespace vl_remote::codec
