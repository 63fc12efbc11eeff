// One LZ4 block from outside, measured before it is decoded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vl_core/lz4_block.h"

namespace vl_core {
namespace {

// 8 literals, a match of 4 at `offset`, 12 literals: 24 bytes in all.
std::vector<uint8_t> with_offset(uint8_t offset) {
  std::vector<uint8_t> block = {0x80, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', offset, 0x00, 0xC0};
  for (int i = 0; i < 12; ++i) block.push_back(static_cast<uint8_t>('A' + i));
  return block;
}

TEST(Lz4Block, MeasuresThenDecodes) {
  const std::string too_small = "provided output is too small for the decompressed data, actual ";
  struct Case {
    const char* what;
    std::vector<uint8_t> block;
    size_t capacity;
    std::string out;    // when `error` is empty
    std::string error;
  } cases[] = {
      {"empty", {}, 100, "", "expected another byte, found none"},
      {"no literals", {0x00}, 100, "", ""},
      {"three literals", {0x30, 'a', 'b', 'c'}, 100, "abc", ""},
      {"literals past the end", {0x40, 'a', 'b', 'c'}, 100, "", "literal is out of bounds of the input"},
      {"a match", with_offset(8), 100, "abcdefghabcdABCDEFGHIJKL", ""},
      {"exactly the room", with_offset(8), 24, "abcdefghabcdABCDEFGHIJKL", ""},
      {"one byte less room", with_offset(8), 23, "", too_small + "23, expected 24"},
      {"room for the literals only", with_offset(8), 10, "", too_small + "10, expected 12"},
      {"match offset 0", with_offset(0), 100, "", "0 is not a valid match offset"},
      {"match before the start", with_offset(9), 100, "",
       "the offset to copy is not contained in the decompressed buffer"},
      {"offset cut off", {0x10, 'a', 0x01}, 100, "", "expected another byte, found none"},
      {"match length cut off", {0x1F, 'a', 0x01, 0x00}, 100, "", "expected another byte, found none"},
      {"ends with a match", {0x10, 'a', 0x01, 0x00}, 100, "", "expected another byte, found none"},
      // A match that repeats its own output, right at the end of the block
      // where liblz4 wants literals: the format allows it.
      {"overlapping match at the end", {0x1F, 'z', 0x01, 0x00, 0x04, 0x00}, 100, std::string(24, 'z'), ""},
      {"long literal run", [] {
         std::vector<uint8_t> b = {0xF0, 255, 2};
         b.insert(b.end(), 15 + 255 + 2, 'q');
         return b;
       }(),
       1000, std::string(272, 'q'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto len = lz4_block_length(c.block, c.capacity);
    EXPECT_EQ(lz4_offsets_sound(c.block), c.error.empty() || c.error.starts_with(too_small));
    if (!c.error.empty()) {
      ASSERT_FALSE(len.ok());
      EXPECT_EQ(len.error(), c.error);
      continue;
    }
    ASSERT_TRUE(len.ok()) << len.error();
    ASSERT_EQ(*len, c.out.size());
    std::string out(*len, '\0');
    lz4_block_decode(c.block, reinterpret_cast<uint8_t*>(out.data()), *len);
    EXPECT_EQ(out, c.out);
    // A length other than the measured one is the caller's fault.
    std::string longer(*len + 1, '\0');
    EXPECT_THROW(lz4_block_decode(c.block, reinterpret_cast<uint8_t*>(longer.data()), *len + 1),
                 std::logic_error);
  }
}

}  // namespace
}  // namespace vl_core
