#include <gtest/gtest.h>

#include "vl_proto/remote/frame_update.h"

using namespace vl_proto::remote;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes filled(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

FrameUpdate update(uint32_t w, uint32_t h, std::vector<Tile> tiles) {
  FrameUpdate u;
  u.seq = 77;
  u.width = w;
  u.height = h;
  u.tiles = std::move(tiles);
  return u;
}

Bytes set_u32(Bytes b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

Bytes cut(Bytes b, size_t len) {
  b.resize(len);
  return b;
}

}  // namespace

TEST(FrameUpdate, WritesTheLittleEndianLayout) {
  FrameUpdate u;
  u.seq = 0x0102030405060708;
  u.width = 0x0780;
  u.height = 0x0438;
  u.keyframe = true;
  u.tiles = {Tile{0x0040, 0x0080, 64, 32, TILE_LZ4, Bytes{0xAA, 0xBB}}};
  const Bytes want = {
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // seq
      0x80, 0x07, 0x00, 0x00, 0x38, 0x04, 0x00, 0x00,  // width, height
      0x01, 0x01, 0x00, 0x00, 0x00,                    // keyframe, tile count
      0x40, 0x00, 0x80, 0x00, 0x40, 0x00, 0x20, 0x00,  // x, y, w, h
      0x01, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB,        // codec, length, data
  };
  EXPECT_EQ(u.encode(), want);
  EXPECT_EQ(update(1, 1, {}).encode().size(), FRAME_HEADER_LEN);
}

TEST(FrameUpdate, DecodesWhatItEncodesWithoutCopyingTileData) {
  FrameUpdate u = update(
      1920, 1080,
      {Tile{0, 0, 64, 64, TILE_RAW, filled(300, 1)},
       Tile{1856, 1016, 64, 64, TILE_JPEG, filled(7, 9)}, Tile{5, 6, 1, 1, TILE_LZ4, Bytes{}}});
  const Bytes rec = u.encode();
  auto got = FrameUpdate::decode(rec);
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(*got, u);
  for (const auto& t : got->tiles) {
    EXPECT_TRUE(t.data.is_view());
    if (!t.data.empty()) {
      EXPECT_GE(t.data.bytes().data(), rec.data());
      EXPECT_LE(t.data.bytes().data() + t.data.size(), rec.data() + rec.size());
    }
  }
  EXPECT_TRUE(got->tiles[2].data.empty());
}

TEST(FrameUpdate, AcceptsTheEdgesOfItsLimits) {
  const struct {
    const char* what;
    FrameUpdate u;
  } rows[] = {
      {"no tiles", update(1, 1, {})},
      {"largest frame", update(16384, 16384, {Tile{16383, 16383, 1, 1, 0, Bytes{1}}})},
      {"tile on the right and bottom edges", update(100, 50, {Tile{36, 14, 64, 36, 0, Bytes{}}})},
      {"empty data", update(64, 64, {Tile{0, 0, 64, 64, 2, Bytes{}}})},
  };
  for (const auto& row : rows) {
    const Bytes rec = row.u.encode();
    auto got = FrameUpdate::decode(rec);
    ASSERT_TRUE(got.ok()) << row.what << ": " << got.error().display();
    EXPECT_EQ(*got, row.u) << row.what;
  }
}

TEST(FrameUpdate, NonZeroKeyframeByteReadsTrueAndIsWrittenAsOne) {
  Bytes rec = update(8, 8, {}).encode();
  rec[16] = 2;
  auto got = FrameUpdate::decode(rec);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->keyframe);
  EXPECT_EQ(got->encode()[16], 1);
}

TEST(FrameUpdate, RefusesMalformedRecordsInCheckOrder) {
  const Bytes one_tile = update(100, 100, {Tile{0, 0, 10, 10, 0, filled(20, 0)}}).encode();
  const Bytes two_tiles =
      update(100, 100, {Tile{0, 0, 10, 10, 0, filled(10, 0)}, Tile{0, 0, 1, 1, 0, Bytes{}}})
          .encode();
  auto with_tile = [](uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    return update(100, 50, {Tile{x, y, w, h, 0, Bytes{1, 2}}}).encode();
  };
  const struct {
    const char* what;
    Bytes rec;
    const char* reason;
  } rows[] = {
      {"empty", {}, "truncated header"},
      {"20 zero bytes", Bytes(20, 0), "truncated header"},
      {"20 bytes of 0xFF", Bytes(20, 0xFF), "truncated header"},
      {"width 0, height 0", update(0, 0, {}).encode(), "implausible dimensions"},
      {"width 16385", update(16385, 10, {}).encode(), "implausible dimensions"},
      {"height 16385", update(10, 16385, {}).encode(), "implausible dimensions"},
      {"bad size and a huge count", set_u32(update(0, 5, {}).encode(), 17, 0xFFFFFFFF),
       "implausible dimensions"},
      {"count 1 and no tile bytes", set_u32(update(10, 10, {}).encode(), 17, 1),
       "tile count exceeds body"},
      {"huge count", set_u32(update(10, 10, {}).encode(), 17, 0xFFFFFFFF),
       "tile count exceeds body"},
      {"x = width - w + 1", with_tile(91, 0, 10, 10), "tile outside frame"},
      {"y = height - h + 1", with_tile(0, 41, 10, 10), "tile outside frame"},
      {"w = 0 at the origin", with_tile(0, 0, 0, 10), "tile outside frame"},
      {"h = 0 at the origin", with_tile(0, 0, 10, 0), "tile outside frame"},
      {"far outside", with_tile(65535, 65535, 65535, 65535), "tile outside frame"},
      {"one extra byte",
       [&] {
         Bytes b = one_tile;
         b.push_back(0);
         return b;
       }(),
       "trailing bytes"},
      {"cut inside the last tile's data", cut(one_tile, one_tile.size() - 4),
       "truncated tile data"},
      {"cut inside a tile header", cut(two_tiles, two_tiles.size() - 8), "truncated tile header"},
      {"data length past the end", set_u32(one_tile, 21 + 9, 0xFFFFFFFF), "truncated tile data"},
  };
  for (const auto& row : rows) {
    auto got = FrameUpdate::decode(row.rec);
    ASSERT_FALSE(got.ok()) << row.what;
    EXPECT_EQ(got.error().kind(), vl_proto::ProtoError::Kind::Malformed) << row.what;
    EXPECT_EQ(got.error().text(), std::string("frame update: ") + row.reason) << row.what;
  }
}

TEST(FrameUpdate, CountCheckComesBeforeAnyTileIsRead) {
  // A valid size, a tile count of 1 and 33 bytes in all.
  Bytes rec = set_u32(update(10, 10, {}).encode(), 17, 1);
  rec.resize(33);
  auto got = FrameUpdate::decode(rec);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(), "malformed frame: frame update: tile count exceeds body");
}

TEST(FileChunk, SplitsAndChecksTheLength) {
  const struct {
    size_t len;
    bool ok;
  } rows[] = {{0, false},    {7, false},     {8, true},       {9, true},
              {65544, true}, {65545, false}, {1 << 20, false}};
  for (const auto& row : rows) {
    Bytes payload = filled(row.len, 3);
    auto got = decode_file_chunk(payload);
    ASSERT_EQ(got.ok(), row.ok) << row.len;
    if (!row.ok) {
      EXPECT_EQ(got.error().text(), "file chunk of " + std::to_string(row.len) + " bytes");
      continue;
    }
    EXPECT_EQ(got->transfer, 0x0A09080706050403u);
    EXPECT_EQ(got->data.size(), row.len - 8);
    EXPECT_EQ(got->data.data(), payload.data() + 8);  // a view, not a copy
  }
}

TEST(FileChunk, EncodesTheIdFirst) {
  const Bytes data = filled(100, 0);
  const Bytes out = encode_file_chunk(0x1122334455667788, data);
  ASSERT_EQ(out.size(), data.size() + 8);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8),
            (Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(Bytes(out.begin() + 8, out.end()), data);
  auto back = decode_file_chunk(out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->transfer, 0x1122334455667788u);
  EXPECT_EQ(encode_file_chunk(5, {}).size(), 8u);
}
