// The tile encoder: tile layout, dirty tiles, sequence numbers, the work split
// over threads and the choice of codec for each tile.
#include <gtest/gtest.h>
#include <lz4.h>
#include <turbojpeg.h>

#include <algorithm>
#include <functional>
#include <random>

#include "vl_remote/codec/encoder.h"
#include "vl_remote/codec_pictures.h"

namespace vl_remote::codec {
namespace {

using codec_pictures::Picture;
using vl_proto::remote::TILE_JPEG;
using vl_proto::remote::TILE_LZ4;
using vl_proto::remote::TILE_RAW;

std::vector<Rect> rects_of(const FrameUpdate& u) {
  std::vector<Rect> out;
  for (const auto& t : u.tiles) out.push_back({t.x, t.y, t.w, t.h});
  return out;
}

const std::vector<Rect> GRID_100x70 = {{0, 0, 64, 64}, {64, 0, 36, 64}, {0, 64, 64, 6}, {64, 64, 36, 6}};

TEST(Encoder, FirstFrameIsAKeyframeOfTheWholeGrid) {
  Picture p = codec_pictures::noise(100, 70, 1);
  Encoder enc(70);
  auto u = enc.encode(p.bgra, 100, 70, false);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->keyframe);
  EXPECT_EQ(u->seq, 1u);
  EXPECT_EQ(u->width, 100u);
  EXPECT_EQ(u->height, 70u);
  EXPECT_EQ(rects_of(*u), GRID_100x70);
  EXPECT_EQ(tile_grid(100, 70), GRID_100x70);

  EXPECT_FALSE(enc.encode(p.bgra, 100, 70, false));
  EXPECT_EQ(enc.seq(), 1u);
}

// Each row starts from an encoder that has sent the 100 × 70 frame once.
TEST(Encoder, FollowingFramesCarryWhatChanged) {
  struct Row {
    const char* what;
    std::function<void(Picture&)> edit;
    bool force;
    uint32_t width, height;
    bool keyframe;
    std::vector<Rect> tiles;
  };
  const std::vector<Row> rows = {
      {"pixel (65, 65)", [](Picture& p) { p.at(65, 65)[1] ^= 1; }, false, 100, 70, false,
       {{64, 64, 36, 6}}},
      {"alpha byte only", [](Picture& p) { p.at(3, 3)[3] = 0; }, false, 100, 70, false,
       {{0, 0, 64, 64}}},
      {"last pixel", [](Picture& p) { p.at(99, 69)[0] ^= 0x80; }, false, 100, 70, false,
       {{64, 64, 36, 6}}},
      {"two corners", [](Picture& p) { p.at(0, 0)[2]++, p.at(99, 0)[2]++; }, false, 100, 70, false,
       {{0, 0, 64, 64}, {64, 0, 36, 64}}},
      {"unchanged, forced", [](Picture&) {}, true, 100, 70, true, GRID_100x70},
      {"another size", [](Picture&) {}, false, 70, 100, true,
       {{0, 0, 64, 64}, {64, 0, 6, 64}, {0, 64, 64, 36}, {64, 64, 6, 36}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Picture p = codec_pictures::noise(100, 70, 2);
    Encoder enc(70);
    ASSERT_TRUE(enc.encode(p.bgra, 100, 70, false));
    row.edit(p);
    auto u = enc.encode(p.bgra, row.width, row.height, row.force);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->seq, 2u);
    EXPECT_EQ(u->keyframe, row.keyframe);
    EXPECT_EQ(u->width, row.width);
    EXPECT_EQ(rects_of(*u), row.tiles);
    // The changed frame is the new base: sending it again gives nothing.
    EXPECT_FALSE(enc.encode(p.bgra, row.width, row.height, false));
    EXPECT_EQ(enc.seq(), 2u);
  }
}

TEST(Encoder, EmptyFrameIsAKeyframeOnlyWhenForced) {
  Encoder a(70);
  EXPECT_FALSE(a.encode({}, 0, 0, false));
  EXPECT_EQ(a.seq(), 0u);
  Encoder b(70);
  auto u = b.encode({}, 0, 0, true);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->keyframe);
  EXPECT_EQ(u->seq, 1u);
  EXPECT_TRUE(u->tiles.empty());
}

TEST(Encoder, BrokenCallsStopWithFrameSize) {
  std::vector<uint8_t> short_frame(100 * 70 * 4 - 1);
  Encoder enc(70);
  EXPECT_THROW(
      {
        try {
          (void)enc.encode(short_frame, 100, 70, false);
        } catch (const InvariantBroken& e) {
          EXPECT_STREQ(e.what(), "frame size");
          throw;
        }
      },
      InvariantBroken);
  // The viewer refuses sides above 16384, so the encoder never makes them.
  std::vector<uint8_t> wide(16385 * 4);
  EXPECT_THROW((void)enc.encode(wide, 16385, 1, true), InvariantBroken);
  EXPECT_EQ(enc.seq(), 0u);
}

TEST(Encoder, ScreenSizeCheck) {
  struct Row {
    uint32_t w, h;
    const char* error;  // nullptr: accepted
  } rows[] = {
      {1, 1, nullptr},
      {16384, 16384, nullptr},
      {1920, 1080, nullptr},
      {16385, 1080, "the screen is 16385 × 1080 pixels; a viewer shows at most 16384 × 16384"},
      {1920, 20000, "the screen is 1920 × 20000 pixels; a viewer shows at most 16384 × 16384"},
      {0, 0, "the screen has no pixels"},
  };
  for (const auto& r : rows) {
    auto st = check_screen_size(r.w, r.h);
    EXPECT_EQ(st.ok(), r.error == nullptr) << r.w << "x" << r.h;
    if (!st.ok() && r.error) {
      EXPECT_EQ(st.error().full_text(), r.error);
    }
  }
}

TEST(Encoder, WorkSplitOverThreads) {
  struct Row {
    size_t tiles;
    unsigned processors;
    std::vector<size_t> pieces;
  } rows[] = {
      {15, 8, {}},
      {16, 2, {8, 8}},
      {17, 8, {3, 3, 3, 3, 3, 2}},
      {16, 1, {}},
      {1000, 1, {}},
      {510, 32, {64, 64, 64, 64, 64, 64, 64, 62}},
      {16, 16, {2, 2, 2, 2, 2, 2, 2, 2}},
  };
  for (const auto& r : rows)
    EXPECT_EQ(split_work(r.tiles, r.processors), r.pieces) << r.tiles << " on " << r.processors;
}

// The threads an encoder starts, and that the result does not depend on them.
TEST(Encoder, ThreadsKeepTheTileOrder) {
  const Picture base = codec_pictures::load("screen_picture");
  struct Row {
    size_t dirty;
    unsigned processors;
    size_t threads;
  } rows[] = {{15, 8, 0}, {16, 2, 2}, {17, 8, 6}, {17, 1, 0}, {40, 8, 8}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.dirty) + " tiles on " + std::to_string(r.processors));
    Picture p = base;
    std::vector<FrameUpdate> results;
    for (unsigned procs : {1u, r.processors}) {
      Encoder enc(70);
      enc.set_processors(procs);
      ASSERT_TRUE(enc.encode(base.bgra, base.width, base.height, false));
      p = base;
      // Dirty the first `dirty` tiles of the grid.
      const auto grid = tile_grid(p.width, p.height);
      for (size_t i = 0; i < r.dirty; ++i) p.at(grid[i].x + 1, grid[i].y + 1)[0] ^= 0xFF;
      auto u = enc.encode(p.bgra, p.width, p.height, false);
      ASSERT_TRUE(u);
      EXPECT_EQ(u->tiles.size(), r.dirty);
      if (procs == r.processors) {
        EXPECT_EQ(enc.last_threads(), r.threads);
      }
      results.push_back(std::move(*u));
    }
    EXPECT_EQ(results[0], results[1]);
  }
}

// --- the codec of one tile ---

std::vector<uint8_t> rgb_to_bgra(const std::vector<uint8_t>& rgb) {
  std::vector<uint8_t> out(rgb.size() / 3 * 4);
  for (size_t i = 0; i < rgb.size() / 3; ++i) {
    out[i * 4] = rgb[i * 3 + 2];
    out[i * 4 + 1] = rgb[i * 3 + 1];
    out[i * 4 + 2] = rgb[i * 3];
    out[i * 4 + 3] = 255;
  }
  return out;
}

size_t lz4_len(const std::vector<uint8_t>& rgb) {
  std::vector<char> out(LZ4_compressBound(static_cast<int>(rgb.size())));
  return static_cast<size_t>(LZ4_compress_default(reinterpret_cast<const char*>(rgb.data()),
                                                  out.data(), static_cast<int>(rgb.size()),
                                                  static_cast<int>(out.size())));
}

std::vector<uint8_t> jpeg_of(const std::vector<uint8_t>& rgb, int w, int h, int q) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &buf, &len, q < 90 ? TJSAMP_420 : TJSAMP_444, q, 0);
  std::vector<uint8_t> out(buf, buf + len);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

size_t jpeg_len(const std::vector<uint8_t>& rgb, int w, int h, int q) {
  return jpeg_of(rgb, w, h, q).size();
}

// The tile the rules make of these RGB bytes, taking every candidate in full.
Tile plain_rule(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h, uint8_t quality) {
  Tile t;
  t.w = static_cast<uint16_t>(w);
  t.h = static_cast<uint16_t>(h);
  std::vector<char> lz4(LZ4_compressBound(static_cast<int>(rgb.size())));
  lz4.resize(static_cast<size_t>(LZ4_compress_default(reinterpret_cast<const char*>(rgb.data()),
                                                      lz4.data(), static_cast<int>(rgb.size()),
                                                      static_cast<int>(lz4.size()))));
  auto take = [&](uint8_t codec, auto begin, auto end) {
    t.codec = codec;
    t.data = std::vector<uint8_t>(begin, end);
    return t;
  };
  if (5 * lz4.size() <= rgb.size()) return take(TILE_LZ4, lz4.begin(), lz4.end());
  const auto jpeg = jpeg_of(rgb, static_cast<int>(w), static_cast<int>(h),
                            std::clamp<int>(quality, 1, 100));
  if (jpeg.size() < lz4.size()) return take(TILE_JPEG, jpeg.begin(), jpeg.end());
  if (lz4.size() < rgb.size()) return take(TILE_LZ4, lz4.begin(), lz4.end());
  return take(TILE_RAW, rgb.begin(), rgb.end());
}

Tile code(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h, uint8_t q = 70) {
  const auto bgra = rgb_to_bgra(rgb);
  return Encoder::encode_tile(q, bgra, size_t{w} * 4, 0, 0, w, h);
}

// A w × h tile whose first `random` bytes are noise and the rest zero.
std::vector<uint8_t> partly_random(uint32_t w, uint32_t h, size_t random, uint32_t seed) {
  std::vector<uint8_t> rgb(size_t{w} * h * 3);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < random && i < rgb.size(); ++i) rgb[i] = rng() & 0xFF;
  return rgb;
}

TEST(EncodeTile, FlatColourIsLz4AndRawBytesAreRgb) {
  std::vector<uint8_t> rgb(64 * 64 * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 10, rgb[i + 1] = 20, rgb[i + 2] = 30;
  Tile t = code(rgb, 64, 64);
  EXPECT_EQ(t.codec, TILE_LZ4);
  std::vector<uint8_t> back(rgb.size());
  ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(t.data.bytes().data()),
                                reinterpret_cast<char*>(back.data()), static_cast<int>(t.data.size()),
                                static_cast<int>(back.size())),
            static_cast<int>(back.size()));
  EXPECT_EQ(back, rgb);  // R, G, B order, alpha dropped

  // Noise that neither LZ4 nor JPEG at quality 100 can shrink goes out raw.
  auto noise = partly_random(64, 64, 64 * 64 * 3, 5);
  ASSERT_GE(jpeg_len(noise, 64, 64, 100), lz4_len(noise));
  Tile r = code(noise, 64, 64, 100);
  EXPECT_EQ(r.codec, TILE_RAW);
  EXPECT_EQ(r.data.size(), 12288u);
  EXPECT_TRUE(std::equal(noise.begin(), noise.end(), r.data.bytes().begin()));
}

// Tiles whose LZ4 block is exactly a fifth of the raw bytes, or one byte more,
// found by trying amounts of noise in a 5 × 64 tile (960 raw bytes).
TEST(EncodeTile, Lz4AtExactlyAFifthIsTaken) {
  bool at = false, above = false;
  for (size_t n = 100; n < 400 && !(at && above); ++n) {
    auto rgb = partly_random(5, 64, n, 9);
    const size_t len = lz4_len(rgb);
    if (5 * len == rgb.size() && !at) {
      at = true;
      EXPECT_EQ(code(rgb, 5, 64).codec, TILE_LZ4) << n;
    }
    if (5 * len == rgb.size() + 5 && !above) {
      above = true;
      // Past the fifth JPEG is tried, and LZ4 stays only when JPEG is not shorter.
      EXPECT_EQ(code(rgb, 5, 64).codec, jpeg_len(rgb, 5, 64, 70) < len ? TILE_JPEG : TILE_LZ4)
          << n;
    }
  }
  EXPECT_TRUE(at);
  EXPECT_TRUE(above);
}

// Over many tiles of mixed content the encoder makes, byte for byte, the tile
// that the rules give when every candidate is made in full; among them JPEGs
// just shorter, as long as and just longer than the LZ4 block.
TEST(EncodeTile, SameTileAsThePlainRule) {
  std::mt19937 rng(11);
  size_t tie = 0, jpeg = 0, lz4_near_jpeg = 0, jpeg_over_fifth = 0;
  for (int i = 0; i < 4000; ++i) {
    const uint32_t w = 8 + rng() % 57, h = 8 + rng() % 57;
    auto rgb = partly_random(w, h, rng() % (w * h * 3), static_cast<uint32_t>(i));
    // Smooth the noise a little so that JPEG competes.
    for (size_t k = 3; k < rgb.size(); ++k) rgb[k] = static_cast<uint8_t>((rgb[k] + rgb[k - 3]) / 2);
    const uint8_t q = static_cast<uint8_t>(rng() % 256);
    const Tile want = plain_rule(rgb, w, h, q);
    ASSERT_EQ(code(rgb, w, h, q), want) << w << "x" << h << " q" << int(q);
    if (5 * lz4_len(rgb) <= rgb.size()) continue;
    const size_t jp = jpeg_len(rgb, int(w), int(h), std::clamp<int>(q, 1, 100)), lz = lz4_len(rgb);
    tie += jp == lz;
    jpeg += want.codec == TILE_JPEG;
    lz4_near_jpeg += jp + 64 >= lz && lz + 64 >= jp;
    jpeg_over_fifth += 5 * jp > rgb.size();
  }
  EXPECT_GT(tie, 0u) << "no tile with a JPEG as long as its LZ4 block";
  EXPECT_GT(jpeg, 100u);
  EXPECT_GT(lz4_near_jpeg, 20u);
  EXPECT_GT(jpeg_over_fifth, 100u);

  // Every tile of the test screens, through the whole encoder.
  std::vector<Picture> pictures = codec_pictures::screens();
  pictures.push_back(codec_pictures::desktop());
  pictures.push_back(codec_pictures::gradient(300, 200));
  pictures.push_back(codec_pictures::noise(300, 200, 2));
  for (const auto& p : pictures) {
    for (uint8_t q : {70, 95}) {
      Encoder enc(q);
      const FrameUpdate u = *enc.encode(p.bgra, p.width, p.height, false);
      for (const Tile& t : u.tiles) {
        std::vector<uint8_t> rgb;
        for (uint32_t y = t.y; y < t.y + t.h; ++y)
          for (uint32_t x = t.x; x < t.x + t.w; ++x) {
            const uint8_t* px = p.bgra.data() + (size_t{y} * p.width + x) * 4;
            rgb.insert(rgb.end(), {px[2], px[1], px[0]});
          }
        Tile want = plain_rule(rgb, t.w, t.h, q);
        want.x = t.x;
        want.y = t.y;
        ASSERT_EQ(t, want) << p.name << " q" << int(q) << " tile " << t.x << "," << t.y;
      }
    }
  }
}

TEST(EncodeTile, QualityIsClampedAndSetsChroma) {
  // A picture tile that JPEG wins at every quality.
  const Picture p = codec_pictures::load("screen_picture");
  auto jpeg_of = [&](uint8_t q) {
    Tile t = Encoder::encode_tile(q, p.bgra, size_t{p.width} * 4, 128, 320, 64, 64);
    EXPECT_EQ(t.codec, TILE_JPEG) << int(q);
    return std::vector<uint8_t>(t.data.bytes().begin(), t.data.bytes().end());
  };
  EXPECT_EQ(jpeg_of(0), jpeg_of(1));
  EXPECT_EQ(jpeg_of(255), jpeg_of(100));
  EXPECT_NE(jpeg_of(1), jpeg_of(2));
  struct Row {
    uint8_t q;
    int subsampling;
  } rows[] = {{0, TJSAMP_420}, {70, TJSAMP_420}, {89, TJSAMP_420}, {90, TJSAMP_444}, {255, TJSAMP_444}};
  tjhandle tj = tjInitDecompress();
  for (const auto& r : rows) {
    auto j = jpeg_of(r.q);
    int w = 0, h = 0, sub = -1, cs = -1;
    ASSERT_EQ(tjDecompressHeader3(tj, j.data(), j.size(), &w, &h, &sub, &cs), 0);
    EXPECT_EQ(sub, r.subsampling) << int(r.q);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 64);
  }
  tjDestroy(tj);
}

// An update larger than the viewer's limit carries the leading tiles that
// fit; the rest follow in the next update even though nothing changed.
TEST(Encoder, OversizedUpdateSendsTheRestNext) {
  Picture p = codec_pictures::noise(256, 64, 3);  // four tiles that stay raw at quality 100
  const size_t two_tiles = 21 + 2 * (13 + 12288);
  Encoder enc(100, two_tiles + 12000);
  auto first = enc.encode(p.bgra, 256, 64, false);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->keyframe);
  EXPECT_EQ(rects_of(*first), (std::vector<Rect>{{0, 0, 64, 64}, {64, 0, 64, 64}}));
  EXPECT_LE(first->encode().size(), two_tiles + 12000);
  auto rest = enc.encode(p.bgra, 256, 64, false);
  ASSERT_TRUE(rest);
  EXPECT_FALSE(rest->keyframe);
  EXPECT_EQ(rest->seq, 2u);
  EXPECT_EQ(rects_of(*rest), (std::vector<Rect>{{128, 0, 64, 64}, {192, 0, 64, 64}}));
  EXPECT_FALSE(enc.encode(p.bgra, 256, 64, false));

  // A tile owed and changed again goes out once, in grid order.
  auto again = enc.encode(p.bgra, 256, 64, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->tiles.size(), 2u);
  p.at(200, 10)[0] ^= 1;
  p.at(10, 10)[0] ^= 1;
  auto next = enc.encode(p.bgra, 256, 64, false);
  ASSERT_TRUE(next);
  EXPECT_EQ(rects_of(*next), (std::vector<Rect>{{0, 0, 64, 64}, {128, 0, 64, 64}}));
  auto last = enc.encode(p.bgra, 256, 64, false);
  ASSERT_TRUE(last);
  EXPECT_EQ(rects_of(*last), (std::vector<Rect>{{192, 0, 64, 64}}));
}

}  // namespace
}  // namespace vl_remote::codec

namespace vl_remote::codec {
namespace {

// Whole-screen buffers: zeroed like any vector, writable to the last byte,
// large ones on a huge-page boundary, contents kept when they grow.
TEST(BigBytes, ZeroedWritableAndAlignedWhenLarge) {
  const size_t sizes[] = {1, 4096, big_buffer::HUGE_PAGE - 1, big_buffer::HUGE_PAGE, 1920u * 1080 * 4,
                          3 * big_buffer::HUGE_PAGE + 5};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    BigBytes b(n);
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; }));
    if (n >= big_buffer::HUGE_PAGE) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % big_buffer::HUGE_PAGE, 0u);
    }
    for (size_t i = 0; i < n; i += 997) b[i] = static_cast<uint8_t>(i);
    b.back() = 7;
    BigBytes grown = b;
    grown.resize(n * 2 + 1);
    for (size_t i = 0; i + 1 < n; i += 997) ASSERT_EQ(grown[i], static_cast<uint8_t>(i));
    EXPECT_EQ(grown[n - 1], 7);
    EXPECT_EQ(grown.back(), 0);
  }
}

}  // namespace
}  // namespace vl_remote::codec
