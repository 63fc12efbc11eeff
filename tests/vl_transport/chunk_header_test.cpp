#include "vl_proto/chunk_header.h"

#include <gtest/gtest.h>

using namespace vl_proto::chunk_header;

namespace {

ChunkHeader sample() {
  ChunkHeader h;
  h.file_id = 0x0102030405060708;
  h.chunk_idx = 0x11121314;
  h.payload_len = 0x00212223;
  h.raw_len = MAX_CHUNK_LEN;
  h.codec = 2;
  h.flags = 0xff;
  for (uint8_t i = 0; i < 16; ++i) h.digest[i] = static_cast<uint8_t>(0xa0 + i);
  return h;
}

}  // namespace

TEST(ChunkHeader, LayoutIsLittleEndianWithReservedZero) {
  const auto bytes = sample().encode();
  const std::array<uint8_t, 40> want = {
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // file_id
      0x14, 0x13, 0x12, 0x11,                          // chunk_idx
      0x23, 0x22, 0x21, 0x00,                          // payload_len
      0x00, 0x00, 0x00, 0x04,                          // raw_len
      0x02, 0xff, 0x00, 0x00,                          // codec, flags, reserved
      0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
  EXPECT_EQ(bytes, want);
  auto back = ChunkHeader::decode(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, sample());
}

TEST(ChunkHeader, DecodeEdges) {
  auto bytes = sample().encode();
  std::vector<uint8_t> longer(bytes.begin(), bytes.end());
  longer.push_back(0x55);
  longer[22] = 0x7f;  // reserved bytes are never looked at
  longer[23] = 0x80;
  auto ok = ChunkHeader::decode(longer);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, sample());

  auto short_ = ChunkHeader::decode(std::span(bytes).first(39));
  ASSERT_FALSE(short_.ok());
  EXPECT_EQ(short_.error().display(), "malformed frame: chunk header needs 40 bytes, got 39");
  EXPECT_EQ(ChunkHeader::decode({}).error().text(), "chunk header needs 40 bytes, got 0");

  struct Case {
    uint32_t payload_len, raw_len;
    std::string text;  // empty: accepted
  };
  const Case cases[] = {
      {MAX_CHUNK_LEN, MAX_CHUNK_LEN, ""},
      {MAX_CHUNK_LEN + 1, 5, "payload_len 67108865 exceeds 67108864"},
      {UINT32_MAX, UINT32_MAX, "payload_len 4294967295 exceeds 67108864"},
      {5, MAX_CHUNK_LEN + 1, "raw_len 67108865 exceeds 67108864"},
  };
  for (const auto& c : cases) {
    ChunkHeader h = sample();
    h.payload_len = c.payload_len;
    h.raw_len = c.raw_len;
    auto r = ChunkHeader::decode(h.encode());
    if (c.text.empty()) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
}

TEST(ChunkHeader, Debug) {
  ChunkHeader h;
  h.file_id = 1;
  h.chunk_idx = 2;
  h.payload_len = 3;
  h.raw_len = 4;
  h.codec = 5;
  h.flags = 1;
  h.digest[15] = 255;
  EXPECT_EQ(h.debug(),
            "ChunkHeader { file_id: 1, chunk_idx: 2, payload_len: 3, raw_len: 4, codec: 5, flags: 1, "
            "digest: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255] }");
}
