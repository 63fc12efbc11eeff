// The tile decoder: the canvas, the changed rectangles, the checks of each
// tile and the memory that a hostile host can make it take.
#include <gtest/gtest.h>
#include <lz4.h>
#include <turbojpeg.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "vl_remote/codec/decoder.h"
#include "vl_remote/codec/encoder.h"

// Every allocation of this test program passes here, so a test can see the
// largest block taken while it ran and the bytes held at any moment.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
std::atomic<size_t> g_largest{0};
std::atomic<size_t> g_held{0};
void release(void* p) {
  if (p) g_held -= malloc_usable_size(p);
  std::free(p);
}
}  // namespace
void* operator new(size_t n) {
  size_t seen = g_largest.load(std::memory_order_relaxed);
  while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
  }
  if (void* p = std::malloc(n ? n : 1)) {
    g_held += malloc_usable_size(p);
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }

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

std::vector<uint8_t> jpeg_of(int w, int h, int flags = 0, bool flat = false) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(flat ? 90 : i * 7);
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &buf, &len, TJSAMP_420, 80, flags);
  std::vector<uint8_t> out(buf, buf + len);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// Where the first marker `m` of a stream's header starts.
size_t marker_at(const std::vector<uint8_t>& jpeg, uint8_t m) {
  for (size_t i = 2; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == m) return i;
  throw std::runtime_error("no such marker");
}

std::vector<uint8_t> cut(std::vector<uint8_t> v, size_t n) {
  v.resize(n);
  return v;
}

// A stream of the given picture with one change made to it.
template <typename Change>
std::vector<uint8_t> jpeg_with(int w, int h, Change change) {
  auto j = jpeg_of(w, h);
  change(j);
  return j;
}

// Start of image, the quantisation and Huffman tables of a real stream, end
// of image: a stream that holds no picture.
std::vector<uint8_t> tables_only() {
  const auto j = jpeg_of(64, 64);
  std::vector<uint8_t> out = {0xFF, 0xD8};
  for (size_t pos = 2; pos + 4 <= j.size() && j[pos + 1] != 0xDA;) {
    const size_t len = size_t{j[pos + 2]} << 8 | j[pos + 3];
    if (j[pos + 1] == 0xDB || j[pos + 1] == 0xC4) out.insert(out.end(), j.begin() + pos, j.begin() + pos + 2 + len);
    pos += 2 + len;
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// 8 literals, then a match of 4 at `offset` and 12 more literals: 24 bytes.
std::vector<uint8_t> lz4_with_offset(uint8_t offset) {
  std::vector<uint8_t> block = {0x80, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', offset, 0x00, 0xC0};
  for (int i = 0; i < 12; ++i) block.push_back(static_cast<uint8_t>('A' + i));
  return block;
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
  const std::vector<uint8_t> end_match = {0x1F, 'z', 0x01, 0x00, 0x04, 0x00};
  char sink[24];
  ASSERT_LT(LZ4_decompress_safe(reinterpret_cast<const char*>(end_match.data()), sink, 6, 24), 0);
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
      // liblz4 takes a match that copies from where it writes.
      {"lz4 match offset 0", Tile{0, 0, 4, 2, TILE_LZ4, lz4_with_offset(0)},
       "tile decompression failed: 0 is not a valid match offset"},
      {"lz4 match offset 8", Tile{0, 0, 4, 2, TILE_LZ4, lz4_with_offset(8)}, nullptr},
      {"lz4 empty", Tile{0, 0, 4, 2, TILE_LZ4, std::vector<uint8_t>{}}, "tile decompression failed: "},
      // liblz4 refuses a match this close to the end; the format does not.
      {"lz4 ending in a match", Tile{0, 0, 4, 2, TILE_LZ4, end_match}, nullptr},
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

// The JPEG library may keep a failed stream's state; whatever failed before,
// a good tile on the same thread still decodes, through the decoder and
// through decode_jpeg alike.
TEST(Decoder, GoodJpegAfterEveryKindOfBadOne) {
  const auto good = jpeg_of(64, 64);
  const struct Row {
    const char* what;
    std::vector<uint8_t> jpeg;
  } rows[] = {
      {"bad huffman table", jpeg_with(64, 64, [](auto& j) {
         for (size_t k = 0; k < 16; ++k) j[marker_at(j, 0xC4) + 5 + k] = 0xFF;
       })},
      {"12-bit", jpeg_with(64, 64, [](auto& j) { j[marker_at(j, 0xC0) + 4] = 12; })},
      {"lossless", jpeg_with(64, 64, [](auto& j) { j[marker_at(j, 0xC0) + 1] = 0xC3; })},
      {"arithmetic coding", jpeg_with(64, 64, [](auto& j) { j[marker_at(j, 0xC0) + 1] = 0xC9; })},
      {"hierarchical", jpeg_with(64, 64, [](auto& j) { j[marker_at(j, 0xC0) + 1] = 0xC5; })},
      {"cut in the header", cut(good, 40)},
      {"cut in the picture", cut(good, good.size() / 2)},
      {"start of image only", {0xFF, 0xD8}},
      {"tables only", tables_only()},
      {"larger picture", jpeg_of(128, 128)},
      {"smaller picture", jpeg_of(32, 32)},
      {"progressive", jpeg_of(64, 64, TJFLAG_PROGRESSIVE)},
      {"arithmetic coding behind stray bytes", jpeg_with(64, 64, [](auto& j) {
         const size_t sof = marker_at(j, 0xC0);
         j[sof + 1] = 0xC9;
         j.insert(j.begin() + static_cast<long>(sof), {0x12, 0x34});
       })},
  };
  std::thread([&] {
    Decoder d;
    ASSERT_TRUE(d.apply(update(64, 64, {})).ok());
    for (int round = 0; round < 2; ++round)
      for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto bad = d.apply(update(64, 64, {Tile{0, 0, 64, 64, TILE_JPEG, row.jpeg}}));
        ASSERT_FALSE(bad.ok());
        EXPECT_TRUE(bad.error().full_text().starts_with("jpeg tile")) << bad.error().full_text();
        auto r = d.apply(update(64, 64, {Tile{0, 0, 64, 64, TILE_JPEG, good}}));
        EXPECT_TRUE(r.ok()) << r.error().full_text();
        EXPECT_FALSE(decode_jpeg(row.jpeg, 64, 64).ok());
        auto rgb = decode_jpeg(good, 64, 64);
        EXPECT_TRUE(rgb.ok()) << rgb.error().full_text();
      }
  }).join();
}

// The decoder's own error comes before the size check, for streams that hold
// no picture or a smaller one that does not decode. Each on a thread of its
// own, so that no earlier stream has touched the JPEG library's state there.
TEST(Decoder, JpegDecoderErrorBeforeTheSizeCheck) {
  const struct Row {
    const char* what;
    std::vector<uint8_t> jpeg;
  } rows[] = {
      {"start of image only", {0xFF, 0xD8}},
      {"start and end of image", {0xFF, 0xD8, 0xFF, 0xD9}},
      {"tables only", tables_only()},
      {"32 x 32 cut short", [] {
         auto j = jpeg_of(32, 32);
         return cut(j, j.size() * 2 / 3);
       }()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::thread([&] {
      Decoder d;
      auto r = d.apply(update(64, 64, {Tile{0, 0, 64, 64, TILE_JPEG, row.jpeg}}));
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().full_text().starts_with("jpeg tile: ")) << r.error().full_text();
      auto direct = decode_jpeg(row.jpeg, 64, 64);
      ASSERT_FALSE(direct.ok());
      EXPECT_EQ(direct.error().full_text(), r.error().full_text());
    }).join();
  }
}

// A tile reaches the canvas whole or not at all: a stream that fails part
// of the way through its picture leaves the old pixels.
TEST(Decoder, JpegThatFailsHalfWayPaintsNothing) {
  const auto good = jpeg_of(64, 64);
  const size_t scan = marker_at(good, 0xDA);
  const struct Row {
    const char* what;
    std::vector<uint8_t> jpeg;
  } rows[] = {
      {"cut at half", cut(good, good.size() / 2)},
      {"cut before the end", cut(good, good.size() - 8)},
      {"end of image half-way", jpeg_with(64, 64, [&](auto& j) {
         const size_t at = scan + (j.size() - scan) / 2;
         j[at] = 0xFF, j[at + 1] = 0xD9;
       })},
      {"restart marker half-way", jpeg_with(64, 64, [&](auto& j) {
         const size_t at = scan + (j.size() - scan) / 2;
         j[at] = 0xFF, j[at + 1] = 0xD3;
       })},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Decoder d;
    ASSERT_TRUE(d.apply(update(128, 64, {raw_tile(0, 0, 128, 64, 9, 8, 7)})).ok());
    const std::vector<uint8_t> before(d.canvas().begin(), d.canvas().end());
    auto r = d.apply(update(128, 64, {Tile{64, 0, 64, 64, TILE_JPEG, row.jpeg}}));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().full_text().starts_with("jpeg tile: ")) << r.error().full_text();
    EXPECT_TRUE(std::equal(before.begin(), before.end(), d.canvas().begin()));
  }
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

// The canvas lent out by a swap comes back as a copy; later tiles draw on
// the whole picture, and storage of another size is given up first.
TEST(Decoder, ACanvasLentOutComesBackAsACopy) {
  Decoder d;
  ASSERT_TRUE(d.apply(update(4, 3, {raw_tile(0, 0, 4, 3, 1, 2, 3)})).ok());
  BigBytes shown(size_t{8} * 8 * 4, 9);  // a view's earlier, larger picture
  d.swap_canvas(shown);
  ASSERT_EQ(shown.size(), size_t{4} * 3 * 4);
  EXPECT_THROW(d.copy_canvas(std::span<const uint8_t>(shown).first(8)), InvariantBroken);
  d.copy_canvas(shown);
  ASSERT_EQ(d.canvas().size(), shown.size());
  ASSERT_TRUE(d.apply(update(4, 3, {raw_tile(3, 2, 1, 1, 7, 8, 9)})).ok());
  EXPECT_EQ(rgba(px(d, 0, 0)), (std::vector<uint8_t>{1, 2, 3, 255}));
  EXPECT_EQ(rgba(px(d, 3, 2)), (std::vector<uint8_t>{7, 8, 9, 255}));
  EXPECT_EQ(rgba(shown.data() + 11 * 4), (std::vector<uint8_t>{1, 2, 3, 255}));  // the lent copy is its own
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
      // As short as a stream of this picture can be.
      {"honest jpeg of one colour", Tile{0, 0, w, h, TILE_JPEG, jpeg_of(w, h, 0, true)}, true},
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

// A block that cannot give the tile's pixels is refused before any output
// buffer is set aside, whatever the tile claims and however long the block.
TEST(Decoder, UselessLz4TakesNoBuffer) {
  const uint16_t w = 16384, h = 64;
  const size_t expected = size_t{w} * h * 3;
  std::vector<uint8_t> noise(64 << 10);
  uint32_t state = 1;
  for (auto& b : noise) b = static_cast<uint8_t>((state = state * 1103515245 + 12345) >> 24);
  // One literal zero, then a match of the rest at offset 1.
  std::vector<uint8_t> offset_0 = lz4_block(std::vector<uint8_t>(expected));
  ASSERT_EQ(offset_0[0] >> 4, 1);
  ASSERT_EQ(offset_0[2], 1);
  offset_0[2] = 0;
  const struct Row {
    const char* what;
    std::vector<uint8_t> block;
    const char* error;
  } rows[] = {
      {"64 KiB of noise", noise, "tile decompression failed: "},
      {"three bytes short", lz4_block(std::vector<uint8_t>(expected - 3)),
       "tile decoded to 3145725 bytes, expected 3145728"},
      {"three bytes long", lz4_block(std::vector<uint8_t>(expected + 3)),
       "tile decompression failed: provided output is too small for the decompressed data, actual 3145728, "
       "expected 3145731"},
      {"cut short", cut(lz4_block(std::vector<uint8_t>(expected)), 100), "tile decompression failed: "},
      {"match offset 0", offset_0, "tile decompression failed: 0 is not a valid match offset"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Decoder d;
    ASSERT_TRUE(d.apply(update(w, h, {})).ok());
    FrameUpdate u = update(w, h, {Tile{0, 0, w, h, TILE_LZ4, row.block}});
    g_largest = 0;
    auto r = d.apply(u);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().full_text().starts_with(row.error)) << r.error().full_text();
    EXPECT_LE(g_largest.load(), size_t{4096}) << r.error().full_text();
  }
}

// The buffers of one large tile do not outlive the large canvas.
TEST(Decoder, ShrinkingTheCanvasReleasesTileBuffers) {
  const uint16_t w = 16384, h = 64;
  const size_t held = g_held;
  {
    Decoder d;
    ASSERT_TRUE(d.apply(update(w, h, {Tile{0, 0, w, h, TILE_LZ4,
                                           lz4_block(std::vector<uint8_t>(size_t{w} * h * 3, 5))}}))
                    .ok());
    ASSERT_TRUE(d.apply(update(w, h, {Tile{0, 0, 2048, h, TILE_JPEG, jpeg_of(2048, h)}})).ok());
    ASSERT_TRUE(d.apply(update(64, 64, {Tile{0, 0, 64, 64, TILE_LZ4,
                                             lz4_block(std::vector<uint8_t>(64 * 64 * 3, 6))}}))
                    .ok());
    EXPECT_EQ(rgba(px(d, 63, 63)), (std::vector<uint8_t>{6, 6, 6, 255}));
    EXPECT_LE(g_held - held, size_t{256} << 10) << "a 64 x 64 canvas";
  }
  EXPECT_EQ(g_held.load(), held);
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
