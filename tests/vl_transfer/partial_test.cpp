#include <gtest/gtest.h>

#include "support/temp_files.h"
#include "vl_core/crypto.h"
#include "vl_transfer/recv.h"

namespace vl_transfer {
namespace {

constexpr uint32_t CS = 4096;

struct Source {
  std::vector<uint8_t> data;
  Fingerprint fp;
  std::span<const uint8_t> chunk(uint32_t i) const {
    auto r = chunk_range(i, data.size(), CS);
    return std::span(data).subspan(r.offset, r.length);
  }
  Status put(PartialFile& pf, uint32_t i) const { return pf.write_chunk(i, chunk(i), chunk_digest(chunk(i))); }
  Bytes32 root() const { return vl_core::crypto::blake3(data); }
};

Source source(size_t n, uint8_t fp_byte = 1) {
  Source s{vl_test::random_bytes(n), {}};
  s.fp.bytes.fill(fp_byte);
  return s;
}

uint32_t committed_on_disk(const std::filesystem::path& dest) {
  auto saved = SidecarStore::for_part(with_suffix(dest, ".vlpart")).load();
  return saved.ok() && *saved ? (*saved)->bitmap.count_set() : 0;
}

TEST(PartialFile, FreshWriteAndFinish) {
  vl_test::TempDir dir;
  const auto dest = dir / "sub" / "out.bin";
  auto src = source(3 * CS + 5);
  auto pf = PartialFile::open(dest, "job", 1, src.data.size(), CS, src.fp);
  ASSERT_TRUE(pf.ok()) << pf.error().display();
  EXPECT_EQ(std::filesystem::file_size(with_suffix(dest, ".vlpart")), src.data.size());
  EXPECT_EQ(pf->missing(), (std::vector<uint32_t>{0, 1, 2, 3}));
  for (uint32_t i : {3u, 1u, 0u, 2u}) ASSERT_TRUE(src.put(*pf, i).ok());
  auto final_path = std::move(*pf).finish(src.root());
  ASSERT_TRUE(final_path.ok()) << final_path.error().display();
  EXPECT_EQ(*final_path, dest);
  EXPECT_EQ(vl_test::read_file(dest), src.data);
  EXPECT_FALSE(std::filesystem::exists(with_suffix(dest, ".vlpart")));
  EXPECT_FALSE(std::filesystem::exists(with_suffix(dest, ".vlpart.vlstate")));
}

TEST(PartialFile, EmptyFile) {
  vl_test::TempDir dir;
  auto src = source(0);
  auto pf = PartialFile::open(dir / "e", "job", 1, 0, CS, src.fp);
  ASSERT_TRUE(src.put(*pf, 0).ok());
  auto done = std::move(*pf).finish(src.root());
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(std::filesystem::file_size(*done), 0u);
}

TEST(PartialFile, ChunkChecks) {
  vl_test::TempDir dir;
  auto src = source(2 * CS);
  auto pf = PartialFile::open(dir / "c", "job", 1, src.data.size(), CS, src.fp);
  auto short_chunk = src.chunk(0).first(10);
  EXPECT_EQ(pf->write_chunk(0, short_chunk, chunk_digest(short_chunk)).error().display(),
            "corrupt data: chunk 0 length 10 != expected 4096");
  EXPECT_EQ(pf->write_chunk(1, src.chunk(1), chunk_digest(src.chunk(0))).error().display(),
            "corrupt data: chunk 1 digest mismatch");
  ASSERT_TRUE(src.put(*pf, 0).ok());
  auto early = std::move(*pf).finish(src.root());
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().display(), "protocol error: finish called with 1 of 2 chunks present");
  EXPECT_EQ(committed_on_disk(dir / "c"), 1u) << "finish committed the queue first";
}

TEST(PartialFile, ResumeAdoptsOnlyAMatchingState) {
  vl_test::TempDir dir;
  const auto dest = dir / "r.bin";
  auto src = source(4 * CS);
  {
    auto pf = PartialFile::open(dest, "job", 1, src.data.size(), CS, src.fp);
    ASSERT_TRUE(src.put(*pf, 0).ok());
    ASSERT_TRUE(src.put(*pf, 2).ok());
    ASSERT_TRUE(src.put(*pf, 3).ok());  // written, never committed
    ASSERT_TRUE(pf->commit().ok());
    ASSERT_TRUE(src.put(*pf, 1).ok());  // dropped before a commit
  }
  {
    auto pf = PartialFile::open(dest, "job", 1, src.data.size(), CS, src.fp);
    EXPECT_EQ(pf->missing(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(pf->bytes_done(), 3u * CS);
  }
  {
    auto pf = PartialFile::open(dest, "other-job", 1, src.data.size(), CS, src.fp);
    EXPECT_EQ(pf->missing().size(), 4u);
  }
  {
    auto pf = PartialFile::open(dest, "job", 1, src.data.size(), CS, src.fp);
    EXPECT_EQ(pf->missing().size(), 4u) << "the other job's open replaced the state";
    ASSERT_TRUE(src.put(*pf, 0).ok());
    ASSERT_TRUE(pf->commit().ok());
  }
  std::filesystem::remove(with_suffix(dest, ".vlpart"));
  auto pf = PartialFile::open(dest, "job", 1, src.data.size(), CS, src.fp);
  EXPECT_EQ(pf->missing().size(), 4u) << "data file deleted by the user";
}

TEST(PartialFile, SidecarWithForeignBitmapIsIgnored) {
  vl_test::TempDir dir;
  const auto dest = dir / "b.bin";
  auto src = source(4 * CS);
  { auto pf = PartialFile::open(dest, "job", 1, src.data.size(), CS, src.fp); }
  auto store = SidecarStore::for_part(with_suffix(dest, ".vlpart"));
  auto state = store.load()->value();
  state.bitmap = ChunkBitmap(200);
  for (uint32_t i = 0; i < 200; ++i) state.bitmap.set(i);
  ASSERT_TRUE(store.save(state).ok());
  auto pf = PartialFile::open(dest, "job", 1, src.data.size(), CS, src.fp);
  ASSERT_TRUE(pf.ok());
  EXPECT_EQ(pf->missing().size(), 4u);
  EXPECT_EQ(pf->bytes_done(), 0u);
}

TEST(PartialFile, CommitBatching) {
  vl_test::TempDir dir;
  constexpr uint32_t BIG = 4 << 20;
  std::vector<uint8_t> chunk(BIG, 7);
  const auto digest = chunk_digest(chunk);
  Fingerprint fp;
  auto pf = PartialFile::open(dir / "big", "job", 1, uint64_t{BIG} * 17, BIG, fp);
  ASSERT_TRUE(pf.ok());
  for (uint32_t i = 0; i < 15; ++i) ASSERT_TRUE(pf->write_chunk(i, chunk, digest).ok());
  EXPECT_EQ(committed_on_disk(dir / "big"), 0u) << "60 MiB stays queued";
  ASSERT_TRUE(pf->write_chunk(15, chunk, digest).ok());
  EXPECT_EQ(committed_on_disk(dir / "big"), 16u) << "64 MiB triggers the commit";
  ASSERT_TRUE(pf->write_chunk(3, chunk, digest).ok());  // present: nothing queued
  ASSERT_TRUE(pf->commit().ok());
  EXPECT_EQ(committed_on_disk(dir / "big"), 16u);
}

TEST(PartialFile, IntegrityFailureStartsOver) {
  vl_test::TempDir dir;
  const auto dest = dir / "i.bin";
  auto src = source(2 * CS);
  auto pf = PartialFile::open(dest, "job", 1, src.data.size(), CS, src.fp);
  ASSERT_TRUE(src.put(*pf, 0).ok());
  ASSERT_TRUE(src.put(*pf, 1).ok());
  Bytes32 wrong{};
  auto r = std::move(*pf).finish(wrong);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "integrity check failed for " + dest.string() + ": expected " + hex32(wrong) +
                                     ", got " + hex32(src.root()));
  EXPECT_FALSE(std::filesystem::exists(dest));
  auto again = PartialFile::open(dest, "job", 1, src.data.size(), CS, src.fp);
  EXPECT_EQ(again->missing().size(), 2u);
}

TEST(PartialFile, NeverReplacesAnExistingFile) {
  vl_test::TempDir dir;
  const auto dest = dir / "report.pdf";
  vl_test::write_file(dest, {'m', 'i', 'n', 'e'});
  vl_test::write_file(dir / "report (1).pdf", {'t', 'w', 'o'});
  auto src = source(CS);
  auto pf = PartialFile::open(dest, "job", 1, src.data.size(), CS, src.fp);
  ASSERT_TRUE(src.put(*pf, 0).ok());
  auto placed = std::move(*pf).finish(src.root());
  ASSERT_TRUE(placed.ok());
  EXPECT_EQ(*placed, dir / "report (2).pdf");
  EXPECT_EQ(vl_test::read_file(dest), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
  EXPECT_EQ(vl_test::read_file(*placed), src.data);
}

TEST(AvailableDestination, FreeNames) {
  vl_test::TempDir dir;
  struct Case {
    std::string name, first_free;
  } cases[] = {{"report.pdf", "report (1).pdf"},
               {"archive.tar.gz", "archive.tar (1).gz"},
               {".profile", ".profile (1)"},
               {"notes.", "notes (1)"},
               {"plain", "plain (1)"}};
  for (const auto& c : cases) {
    EXPECT_EQ(available_destination(dir / c.name), dir / c.name);
    vl_test::write_file(dir / c.name, {});
    EXPECT_EQ(available_destination(dir / c.name), dir / c.first_free) << c.name;
  }
}

}  // namespace
}  // namespace vl_transfer
