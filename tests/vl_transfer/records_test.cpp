// Fingerprints, resume tokens, bitmaps: checked against hash inputs built
// byte by byte from their definitions.
#include <gtest/gtest.h>

#include "support/temp_files.h"
#include "vl_core/crypto.h"
#include "vl_core/labels.h"
#include "vl_transfer/bitmap.h"
#include "vl_transfer/fingerprint.h"

namespace vl_transfer {
namespace {

void put_le(std::vector<uint8_t>& out, unsigned __int128 v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

TEST(Fingerprint, SampleOffsetsMatchDefinition) {
  vl_test::TempDir dir;
  const unsigned __int128 t = (static_cast<unsigned __int128>(1) << 70) + 12345;
  struct Case {
    size_t size;
    std::vector<uint64_t> offsets;
  } cases[] = {{0, {}}, {1, {0, 0, 0}}, {65537, {0, 0, 1}}, {200000, {0, 67232, 134464}}};
  for (const auto& c : cases) {
    auto data = vl_test::random_bytes(c.size, static_cast<uint32_t>(c.size));
    vl_test::write_file(dir / "f", data);
    auto f = File::open(dir / "f", File::Mode::Read);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->seek(c.size / 3).ok());
    auto fp = Fingerprint::of_file(*f, c.size, t);
    ASSERT_TRUE(fp.ok()) << c.size;
    EXPECT_EQ(*f->position(), c.size / 3) << "position restored";

    std::vector<uint8_t> input;
    put(input, vl_core::labels::FINGERPRINT_LABEL);
    put_le(input, c.size, 8);
    put_le(input, t, 16);
    for (uint64_t off : c.offsets) {
      put_le(input, off, 8);
      size_t n = std::min<size_t>(65536, c.size - off);
      input.insert(input.end(), data.begin() + off, data.begin() + off + n);
    }
    EXPECT_EQ(fp->bytes, vl_core::crypto::blake3(input)) << c.size;
  }
}

TEST(Fingerprint, ShrunkFileFailsAndTimeCounts) {
  vl_test::TempDir dir;
  vl_test::write_file(dir / "f", vl_test::random_bytes(100));
  auto f = File::open(dir / "f", File::Mode::Read);
  auto r = Fingerprint::of_file(*f, 200, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "io error: failed to fill whole buffer");

  auto a = Fingerprint::of_path(dir / "f");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->size, 100u);
  std::filesystem::last_write_time(dir / "f", std::filesystem::last_write_time(dir / "f") - std::chrono::hours(1));
  auto b = Fingerprint::of_path(dir / "f");
  EXPECT_NE(a->fingerprint, b->fingerprint);

  auto missing = Fingerprint::of_path(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), Error::Kind::Io);
}

TEST(ResumeToken, BindsEveryInput) {
  Fingerprint fp;
  fp.bytes.fill(9);
  std::vector<uint8_t> input;
  put(input, vl_core::labels::RESUME_LABEL);
  put(input, "job-local");
  put_le(input, 1, 8);
  input.insert(input.end(), fp.bytes.begin(), fp.bytes.end());
  put_le(input, 4194304, 4);
  const auto base = ResumeToken::derive("job-local", 1, fp, 4194304);
  EXPECT_EQ(base.bytes, vl_core::crypto::blake3(input));
  EXPECT_NE(base, ResumeToken::derive("job-other", 1, fp, 4194304));
  EXPECT_NE(base, ResumeToken::derive("job-local", 2, fp, 4194304));
  EXPECT_NE(base, ResumeToken::derive("job-local", 1, fp, 1048576));
}

TEST(Hex32, LowerCaseInByteOrder) {
  Bytes32 b;
  for (int i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(hex32(b), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
}

ChunkBitmap with(uint32_t chunks, std::initializer_list<uint32_t> set) {
  ChunkBitmap b(chunks);
  for (uint32_t i : set) b.set(i);
  return b;
}

TEST(ChunkBitmap, FirstMissingAndPrefix) {
  ChunkBitmap b70(70);
  for (uint32_t i = 0; i < 64; ++i) b70.set(i);
  EXPECT_EQ(b70.first_missing(), 64u);
  for (uint32_t i = 64; i < 70; ++i) b70.set(i);
  EXPECT_EQ(b70.first_missing(), std::nullopt);
  EXPECT_EQ(b70.count_set(), 70u);
  b70.set(70);  // past the end: ignored
  EXPECT_EQ(b70.count_set(), 70u);

  struct Case {
    ChunkBitmap b;
    bool prefix;
  } cases[] = {{with(5, {0, 1, 2}), true}, {with(5, {0, 2}), false}, {with(5, {}), true},
               {with(5, {0, 1, 2, 3, 4}), true}, {with(64, {}), true}, {with(128, {1}), false}};
  for (const auto& c : cases) EXPECT_EQ(c.b.is_prefix(), c.prefix);
}

TEST(ChunkBitmap, DigestInput) {
  std::vector<uint8_t> input;
  put(input, vl_core::labels::BITMAP_LABEL);
  put_le(input, 1, 4);
  put_le(input, 1, 8);
  EXPECT_EQ(with(1, {0}).digest(), vl_core::crypto::blake3(input));
}

TEST(ChunkBitmap, JsonFormsAndRefusals) {
  auto b = with(70, {0, 65});
  std::string out;
  vl_core::json::Writer w(out);
  b.write_json(w);
  EXPECT_EQ(out, "{\"chunks\":70,\"words\":[1,2]}");

  auto read = [](std::string_view text) {
    auto v = vl_core::json::parse(text);
    EXPECT_TRUE(v.ok());
    return ChunkBitmap::read_json(*v);
  };
  EXPECT_EQ(*read(out), b);
  EXPECT_EQ(*read("{\"x\":1,\"words\":[1,2],\"chunks\":70}"), b);
  EXPECT_EQ(*read("[70,[1,2]]"), b);
  for (auto bad : {"{\"chunks\":70}", "{\"chunks\":70,\"chunks\":70,\"words\":[1,2]}",
                   "{\"chunks\":70,\"words\":[1]}", "{\"chunks\":3,\"words\":[8]}",
                   "{\"chunks\":70,\"words\":[1,2,3]}"})
    EXPECT_FALSE(read(bad).ok()) << bad;
}

}  // namespace
}  // namespace vl_transfer
