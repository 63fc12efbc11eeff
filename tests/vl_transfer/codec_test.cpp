#include <gtest/gtest.h>

#include "support/temp_files.h"
#include "vl_core/crypto.h"
#include "vl_transfer/chunk.h"
#include "vl_transfer/codec.h"

namespace vl_transfer {
namespace {

TEST(ChunkGeometry, RangesAndCounts) {
  EXPECT_EQ(chunk_count(0, 4), 1u);
  EXPECT_EQ(chunk_count(8, 4), 2u);
  EXPECT_EQ(chunk_count(9, 4), 3u);
  EXPECT_EQ(chunk_count(uint64_t{1} << 40, 1 << 20), 1u << 20);
  EXPECT_EQ(chunk_range(2, 9, 4).offset, 8u);
  EXPECT_EQ(chunk_range(2, 9, 4).length, 1u);
  EXPECT_EQ(chunk_range(3, 9, 4).length, 0u);
  EXPECT_EQ(chunk_range(0, 0, 4).length, 0u);
  // The offset is a 64-bit product.
  EXPECT_EQ(chunk_range(4096, uint64_t{1} << 40, 1 << 24).offset, uint64_t{1} << 36);
}

TEST(ChunkGeometry, RootHashIsWholeFileHashAndOrdered) {
  auto data = vl_test::random_bytes(10000);
  RootHasher h;
  for (uint32_t i = 0; i < chunk_count(data.size(), 4096); ++i) {
    auto r = chunk_range(i, data.size(), 4096);
    ASSERT_TRUE(h.feed(i, std::span(data).subspan(r.offset, r.length)).ok());
  }
  EXPECT_EQ(h.finalize(), vl_core::crypto::blake3(data));
  auto bad = h.feed(7, data);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "protocol error: root hash fed out of order: expected chunk 3, got 7");
  EXPECT_EQ(h.fed(), 3u);
  auto empty = chunk_digest({});
  auto full = vl_core::crypto::blake3({});
  EXPECT_TRUE(std::equal(empty.begin(), empty.end(), full.begin()));
}

// Buffers handed back for reuse still hold an earlier chunk's bytes; the
// results must not depend on them.
TEST(ChunkCodec, ReusedBuffersGiveTheSameResults) {
  std::vector<uint8_t> text;
  for (int i = 0; i < 5000; ++i) text.insert(text.end(), {'w', 'o', 'r', 'd', static_cast<uint8_t>('0' + i % 7)});
  const auto noise = vl_test::random_bytes(text.size());
  for (size_t old_len : {size_t{0}, size_t{100}, text.size() * 2}) {
    auto lz = encode_chunk(Codec::Lz4, std::vector<uint8_t>(text), std::vector<uint8_t>(old_len, 0xee));
    ASSERT_TRUE(lz.ok());
    EXPECT_EQ(lz->codec, Codec::Lz4);
    EXPECT_EQ(lz->payload, lz4_compress(text)) << old_len;
    EXPECT_EQ(lz->spare, text);  // the raw bytes come back for reuse
    auto raw = encode_chunk(Codec::Lz4, std::vector<uint8_t>(noise), std::vector<uint8_t>(old_len, 0xee));
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->codec, Codec::Raw);
    EXPECT_EQ(raw->payload, noise);

    std::vector<uint8_t> out(old_len, 0xee);
    ASSERT_TRUE(decode_chunk_into(Codec::Lz4, lz->payload, static_cast<uint32_t>(text.size()), out).ok());
    EXPECT_EQ(out, text) << old_len;
    out.assign(old_len, 0xee);
    ASSERT_TRUE(decode_chunk_into(Codec::Raw, noise, static_cast<uint32_t>(noise.size()), out).ok());
    EXPECT_EQ(out, noise) << old_len;
    // A truncated block fails however large the reused buffer is.
    const std::vector<uint8_t> cut(lz->payload.begin(), lz->payload.begin() + 20);
    out.assign(old_len, 0xee);
    EXPECT_FALSE(decode_chunk_into(Codec::Lz4, cut, static_cast<uint32_t>(text.size()), out).ok());
  }
}

TEST(ChunkCodec, RoundTripsAndFallsBackToRaw) {
  std::vector<uint8_t> text(100000, 'a');
  auto enc = encode_chunk(Codec::Lz4, text);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(enc->codec, Codec::Lz4);
  EXPECT_LT(enc->payload.size(), text.size());
  auto dec = decode_chunk(Codec::Lz4, enc->payload, static_cast<uint32_t>(text.size()));
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(*dec, text);

  auto noise = vl_test::random_bytes(100000);
  auto raw = encode_chunk(Codec::Lz4, noise);
  EXPECT_EQ(raw->codec, Codec::Raw);
  EXPECT_EQ(raw->payload, noise);
  EXPECT_EQ(encode_chunk(Codec::Lz4, std::vector<uint8_t>{})->codec, Codec::Raw);

  EXPECT_TRUE(compression_ratio(103, 100) >= CHUNK_RATIO_MIN);
  EXPECT_FALSE(compression_ratio(102, 100) >= CHUNK_RATIO_MIN);
  EXPECT_TRUE(compression_ratio(108, 100) >= FILE_RATIO_MIN);
  EXPECT_EQ(compression_ratio(5, 0), 1.0f);
}

TEST(ChunkCodec, DecodeFailureTexts) {
  std::vector<uint8_t> hundred(100, 'a');
  auto block = lz4_compress(hundred);
  auto ok = decode_chunk(Codec::Lz4, block, 200);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, hundred);

  struct Case {
    Codec codec;
    std::vector<uint8_t> payload;
    uint32_t raw_len;
    std::string text;
  } cases[] = {
      {Codec::Raw, std::vector<uint8_t>(10), 11, "corrupt data: stored chunk length 10 != declared 11"},
      {Codec::Lz4, {}, 5, "corrupt data: lz4 decode failed: expected another byte, found none"},
      {Codec::Lz4, {0x50, 'a', 'b'}, 5, "corrupt data: lz4 decode failed: literal is out of bounds of the input"},
      {Codec::Lz4, {0x10, 'a', 0}, 8, "corrupt data: lz4 decode failed: expected another byte, found none"},
      {Codec::Lz4, {0x10, 'a', 0, 0}, 8, "corrupt data: lz4 decode failed: 0 is not a valid match offset"},
      {Codec::Lz4, {0x10, 'a', 5, 0}, 8,
       "corrupt data: lz4 decode failed: the offset to copy is not contained in the decompressed buffer"},
      {Codec::Lz4, {0x10, 'a', 1, 0}, 3,
       "corrupt data: lz4 decode failed: provided output is too small for the decompressed data, actual 3, "
       "expected 5"},
      {Codec::Zstd, {1}, 1, "not supported: zstd chunks need the zstd feature, which this build does not include"},
  };
  for (const auto& c : cases) {
    auto r = decode_chunk(c.codec, c.payload, c.raw_len);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().display(), c.text);
  }
  auto small = decode_chunk(Codec::Lz4, block, 50);
  ASSERT_FALSE(small.ok());
  EXPECT_NE(small.error().display().find("output is too small for the decompressed data, actual 50, expected "),
            std::string::npos);
  EXPECT_EQ(codec_from_u8(3).error().display(), "protocol error: unknown codec id 3");
  EXPECT_EQ(*codec_from_u8(1), Codec::Lz4);
}

TEST(CompressionChoice, NamesAndSignatures) {
  for (auto name : {"PHOTO.JPG", "archive.tar.GZ", ".zip", "a.vsix"}) EXPECT_TRUE(extension_is_incompressible(name));
  for (auto name : {"README", "notes.", "a.txt", "zip"}) EXPECT_FALSE(extension_is_incompressible(name));
  const std::vector<uint8_t> gzip = {0x1F, 0x8B}, zip3 = {0x50, 0x4B, 0x03}, png = {0x89, 0x50, 0x4E, 0x47, 0};
  EXPECT_TRUE(magic_is_incompressible(gzip));
  EXPECT_FALSE(magic_is_incompressible(zip3));
  EXPECT_TRUE(magic_is_incompressible(png));
  EXPECT_FALSE(magic_is_incompressible(std::vector<uint8_t>{0x1F}));
}

// A block that liblz4's decoder takes although the format forbids it: the
// match copies from where it writes, so its bytes are whatever the output
// buffer held before.
TEST(ChunkCodec, Lz4MatchOffsetZeroIsRefused) {
  std::vector<uint8_t> block = {0x80, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x00, 0x00, 0xC0};
  for (int i = 0; i < 12; ++i) block.push_back(static_cast<uint8_t>('A' + i));
  auto out = decode_chunk(Codec::Lz4, block, 24);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), "corrupt data: lz4 decode failed: 0 is not a valid match offset");
  // The same block with offset 8 is sound.
  block[9] = 8;
  auto good = decode_chunk(Codec::Lz4, block, 24);
  ASSERT_TRUE(good.ok()) << good.error().display();
  EXPECT_EQ(std::string(good->begin(), good->end()), "abcdefghabcdABCDEFGHIJKL");

  // The walk a receiver may run ahead of decoding: sound only when complete.
  EXPECT_TRUE(lz4_offsets_sound(block));
  EXPECT_TRUE(lz4_offsets_sound(lz4_compress(std::vector<uint8_t>(5000, 'z'))));
  EXPECT_FALSE(lz4_offsets_sound(std::span(block).first(10)));
  block[9] = 0;
  EXPECT_FALSE(lz4_offsets_sound(block));
  std::vector<uint8_t> decoded;
  EXPECT_EQ(decode_chunk_into(Codec::Lz4, block, 24, decoded).error().display(),
            "corrupt data: lz4 decode failed: 0 is not a valid match offset");
}

}  // namespace
}  // namespace vl_transfer
