#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_files.h"
#include "vl_core/crypto.h"
#include "vl_transfer/send.h"

namespace vl_transfer {
namespace {

struct Drained {
  std::vector<SourceChunk> chunks;
  Bytes32 root{};
};

Drained drain(FileSender s) {
  Drained d;
  for (;;) {
    auto c = s.next_chunk();
    EXPECT_TRUE(c.ok());
    if (!c.ok() || !*c) break;
    d.chunks.push_back(std::move(**c));
  }
  auto root = std::move(s).root_hash();
  EXPECT_TRUE(root.ok());
  if (root.ok()) d.root = *root;
  return d;
}

TEST(FileSender, ChunksCoverTheFile) {
  vl_test::TempDir dir;
  struct Case {
    size_t size;
    std::vector<uint32_t> lengths;
  } cases[] = {{0, {0}}, {4096, {4096}}, {4097, {4096, 1}}, {10000, {4096, 4096, 1808}}};
  for (const auto& c : cases) {
    auto data = vl_test::random_bytes(c.size);
    vl_test::write_file(dir / "src.bin", data);
    auto s = FileSender::open(dir / "src.bin", "job", 1, 4096, 0);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->chunk_count, c.lengths.size());
    EXPECT_EQ(s->codec, Codec::Raw);
    auto d = drain(std::move(*s));
    ASSERT_EQ(d.chunks.size(), c.lengths.size());
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < d.chunks.size(); ++i) {
      EXPECT_EQ(d.chunks[i].index, i);
      EXPECT_EQ(d.chunks[i].data.size(), c.lengths[i]);
      EXPECT_EQ(d.chunks[i].digest, chunk_digest(d.chunks[i].data));
      EXPECT_EQ(d.chunks[i].last, i + 1 == d.chunks.size());
      joined.insert(joined.end(), d.chunks[i].data.begin(), d.chunks[i].data.end());
    }
    EXPECT_EQ(joined, data);
    EXPECT_EQ(d.root, vl_core::crypto::blake3(data));
  }
}

TEST(FileSender, CompressionDecision) {
  vl_test::TempDir dir;
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
    Codec codec;
  } cases[] = {
      {"a.txt", std::vector<uint8_t>(511, 'x'), Codec::Raw},
      {"a.txt", std::vector<uint8_t>(512, 'x'), Codec::Lz4},
      {"PHOTO.JPG", std::vector<uint8_t>(5000, 'x'), Codec::Raw},
      {"README", std::vector<uint8_t>(5000, 'x'), Codec::Lz4},
      {"notes.", std::vector<uint8_t>(5000, 'x'), Codec::Lz4},
      {"README", vl_test::random_bytes(5000), Codec::Raw},
  };
  for (const auto& c : cases) {
    vl_test::write_file(dir / c.name, c.data);
    auto s = FileSender::open(dir / c.name, "job", 1, 4096, 0);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->codec, c.codec) << c.name << " " << c.data.size();
  }
  // A fast link skips compression altogether.
  auto fast = FileSender::open(dir / "README", "job", 1, 4096, FAST_LINK_HINT);
  EXPECT_EQ(fast->codec, Codec::Raw);
}

TEST(FileSender, RandomChunkOfCompressingFileGoesRaw) {
  vl_test::TempDir dir;
  std::vector<uint8_t> data(4096, 'x');
  auto noise = vl_test::random_bytes(4096);
  data.insert(data.end(), noise.begin(), noise.end());
  vl_test::write_file(dir / "mixed", data);
  auto s = FileSender::open(dir / "mixed", "job", 1, 4096, 0);
  ASSERT_EQ(s->codec, Codec::Lz4);
  auto first = std::move(*s->next_chunk().value());
  auto second = std::move(*s->next_chunk().value());
  EXPECT_EQ(s->encode(std::move(first.data))->codec, Codec::Lz4);
  auto enc = s->encode(std::vector<uint8_t>(second.data));
  EXPECT_EQ(enc->codec, Codec::Raw);
  EXPECT_EQ(enc->payload, second.data);
}

TEST(FileSender, Failures) {
  vl_test::TempDir dir;
  vl_test::write_file(dir / "four", vl_test::random_bytes(4 * 4096));
  auto s = FileSender::open(dir / "four", "job", 1, 4096, 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->next_chunk().ok());
  auto early = std::move(*s).root_hash();
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().display(), "protocol error: root requested after 3 of 4 chunks");

  auto shrink = FileSender::open(dir / "four", "job", 1, 4096, 0);
  std::filesystem::resize_file(dir / "four", 4096 + 10);
  ASSERT_TRUE(shrink->next_chunk().ok());
  auto cut = shrink->next_chunk();
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().display(), "io error: failed to fill whole buffer");

  EXPECT_EQ(FileSender::open(dir / "four", "job", 1, 0, 0).error().kind(), Error::Kind::Protocol);
  auto missing = FileSender::open(dir / "absent", "job", 1, 4096, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(),
            "io error at " + (dir / "absent").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vl_transfer
