#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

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

std::vector<uint8_t> bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Two jobs for one destination: the second may not touch the first one's
// partial file, and the first places nothing but the file it verified.
TEST(PartialFile, OneOwnerPerDestination) {
  vl_test::TempDir dir;
  const auto dest = dir / "report.pdf";
  auto mine = source(2 * CS, 1), theirs = source(2 * CS, 2);
  auto first = PartialFile::open(dest, "job-a", 1, mine.data.size(), CS, mine.fp);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(mine.put(*first, 0).ok());
  ASSERT_TRUE(first->commit().ok());
  auto second = PartialFile::open(dest, "job-b", 1, theirs.data.size(), CS, theirs.fp);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().display(),
            "io error at " + dest.string() + ": another transfer is already receiving this file");
  EXPECT_EQ(committed_on_disk(dest), 1u) << "the first job's state stays";
  ASSERT_TRUE(mine.put(*first, 1).ok());
  auto placed = std::move(*first).finish(mine.root());
  ASSERT_TRUE(placed.ok()) << placed.error().display();
  EXPECT_EQ(vl_test::read_file(*placed), mine.data);
  // Once placed, the name is free for the next job.
  EXPECT_TRUE(PartialFile::open(dest, "job-b", 1, theirs.data.size(), CS, theirs.fp).ok());
}

TEST(PartialFile, PlacesOnlyTheFileItVerified) {
  vl_test::TempDir dir;
  const auto dest = dir / "a.bin";
  auto src = source(CS);
  auto pf = PartialFile::open(dest, "job", 1, src.data.size(), CS, src.fp);
  ASSERT_TRUE(src.put(*pf, 0).ok());
  // Someone replaces the partial file under the job.
  vl_test::write_file(dir / "other", bytes_of("not the received bytes"));
  std::filesystem::rename(dir / "other", with_suffix(dest, ".vlpart"));
  auto placed = std::move(*pf).finish(src.root());
  ASSERT_FALSE(placed.ok());
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_EQ(vl_test::read_file(with_suffix(dest, ".vlpart")), bytes_of("not the received bytes"));
}

// Files the engine did not make, at the names of its partial, sidecar and
// temporary sidecar: left as they are, the job moves to the next free name.
TEST(PartialFile, ForeignFilesAtPartialNamesAreLeftAlone) {
  const std::string names[] = {"report.pdf.vlpart", "report.pdf.vlpart.vlstate", "report.pdf.vlpart.vlstate.tmp"};
  for (const auto& taken : names) {
    vl_test::TempDir dir;
    const auto users = bytes_of("the user's own notes");
    vl_test::write_file(dir / taken, users);
    auto src = source(2 * CS);
    auto pf = PartialFile::open(dir / "report.pdf", "job", 1, src.data.size(), CS, src.fp);
    ASSERT_TRUE(pf.ok()) << taken << ": " << pf.error().display();
    ASSERT_TRUE(src.put(*pf, 0).ok());
    ASSERT_TRUE(pf->commit().ok());
    ASSERT_TRUE(src.put(*pf, 1).ok());
    auto placed = std::move(*pf).finish(src.root());
    ASSERT_TRUE(placed.ok()) << taken << ": " << placed.error().display();
    EXPECT_EQ(*placed, dir / "report (1).pdf") << taken;
    EXPECT_EQ(vl_test::read_file(*placed), src.data);
    EXPECT_EQ(vl_test::read_file(dir / taken), users) << taken;
    EXPECT_FALSE(std::filesystem::exists(dir / "report.pdf")) << taken;
  }
}

// At the temporary sidecar's name the engine takes only what a save of its
// own cut short leaves there: one whole record for this very file. A file of
// the user's that is empty or merely starts like a record stays as it is, and
// the job moves to the next free name.
TEST(PartialFile, TemporarySidecarIsTheEnginesOnlyWhenWhole) {
  auto record_for = [](const std::string& name) {
    FileState s;
    s.job_id = "earlier";
    s.rel_path = name;
    s.size = 2 * CS;
    s.chunk_size = CS;
    s.bitmap = ChunkBitmap(2);
    return s.to_json();
  };
  const std::string whole = record_for("report.pdf");
  struct Row {
    const char* what;
    std::string content;
    bool engines;
  };
  const Row rows[] = {
      {"empty", "", false},
      {"the start of a record", "{\"version\":", false},
      {"the user's own JSON", "{\"version\":1,\"mine\":true}", false},
      {"half a record", whole.substr(0, whole.size() / 2), false},
      {"a record for another name", record_for("notes.pdf"), false},
      {"a whole record for this file", whole, true},
  };
  for (const auto& r : rows) {
    vl_test::TempDir dir;
    const auto tmp = dir / "report.pdf.vlpart.vlstate.tmp";
    vl_test::write_file(tmp, std::vector<uint8_t>(r.content.begin(), r.content.end()));
    auto src = source(2 * CS);
    auto pf = PartialFile::open(dir / "report.pdf", "job", 1, src.data.size(), CS, src.fp);
    ASSERT_TRUE(pf.ok()) << r.what << ": " << pf.error().display();
    ASSERT_TRUE(src.put(*pf, 0).ok());
    ASSERT_TRUE(pf->commit().ok()) << r.what;
    ASSERT_TRUE(src.put(*pf, 1).ok());
    auto placed = std::move(*pf).finish(src.root());
    ASSERT_TRUE(placed.ok()) << r.what << ": " << placed.error().display();
    EXPECT_EQ(vl_test::read_file(*placed), src.data) << r.what;
    if (r.engines) {
      EXPECT_EQ(*placed, dir / "report.pdf") << r.what;
      EXPECT_FALSE(std::filesystem::exists(tmp)) << r.what;
    } else {
      EXPECT_EQ(*placed, dir / "report (1).pdf") << r.what;
      EXPECT_TRUE(std::filesystem::exists(tmp)) << r.what;
      if (std::filesystem::exists(tmp)) {
        EXPECT_EQ(vl_test::read_file(tmp), std::vector<uint8_t>(r.content.begin(), r.content.end())) << r.what;
      }
    }
  }
}

// Links at the engine's own names are never followed: the file they point
// to keeps its bytes.
TEST(PartialFile, LinksAtPartialNamesAreNeverFollowed) {
  const std::string names[] = {"x.bin.vlpart", "x.bin.vlpart.vlstate", "x.bin.vlpart.vlstate.tmp"};
  for (const auto& link : names) {
    vl_test::TempDir dir, outside;
    const auto victim = outside / "victim.txt";
    vl_test::write_file(victim, bytes_of("precious"));
    std::filesystem::create_symlink(victim, dir / link);
    auto src = source(CS);
    auto pf = PartialFile::open(dir / "x.bin", "job", 1, src.data.size(), CS, src.fp);
    ASSERT_TRUE(pf.ok()) << link << ": " << pf.error().display();
    ASSERT_TRUE(src.put(*pf, 0).ok());
    auto placed = std::move(*pf).finish(src.root());
    ASSERT_TRUE(placed.ok()) << link << ": " << placed.error().display();
    EXPECT_EQ(*placed, dir / "x (1).bin") << link;
    EXPECT_EQ(vl_test::read_file(victim), bytes_of("precious")) << link;
    EXPECT_TRUE(std::filesystem::is_symlink(dir / link)) << link;
  }
}

TEST(PartialFile, LinkPlantedAtTemporarySidecarDuringTransfer) {
  vl_test::TempDir dir, outside;
  const auto victim = outside / "victim.txt";
  vl_test::write_file(victim, bytes_of("precious"));
  auto src = source(2 * CS);
  auto pf = PartialFile::open(dir / "x.bin", "job", 1, src.data.size(), CS, src.fp);
  ASSERT_TRUE(pf.ok());
  std::filesystem::create_symlink(victim, dir / "x.bin.vlpart.vlstate.tmp");
  ASSERT_TRUE(src.put(*pf, 0).ok());
  EXPECT_FALSE(pf->commit().ok());
  EXPECT_EQ(vl_test::read_file(victim), bytes_of("precious"));
}

// A sidecar longer than any this file's chunk count allows is not one of the
// engine's records, however it parses: not adopted, not read whole, left alone.
TEST(PartialFile, OversizedSidecarIsNotARecord) {
  vl_test::TempDir dir;
  const auto dest = dir / "s.bin";
  auto src = source(4 * CS);
  {
    auto pf = PartialFile::open(dest, "job", 1, src.data.size(), CS, src.fp);
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(src.put(*pf, i).ok());
    ASSERT_TRUE(pf->commit().ok());
  }
  const auto sidecar = with_suffix(dest, ".vlpart.vlstate");
  auto padded = vl_test::read_file(sidecar);
  padded.resize(padded.size() + (1 << 20), ' ');  // still valid JSON
  vl_test::write_file(sidecar, padded);
  {
    auto pf = PartialFile::open(dest, "job", 1, src.data.size(), CS, src.fp);
    ASSERT_TRUE(pf.ok()) << pf.error().display();
    EXPECT_EQ(pf->missing().size(), 4u);
    EXPECT_EQ(std::filesystem::file_size(sidecar), padded.size());
  }

  vl_test::TempDir planted;
  const auto huge = planted / "h.bin.vlpart.vlstate";
  { std::ofstream(huge).put('{'); }
  std::filesystem::resize_file(huge, uint64_t{256} << 20);
  auto pf = PartialFile::open(planted / "h.bin", "job", 1, src.data.size(), CS, src.fp);
  ASSERT_TRUE(pf.ok()) << pf.error().display();
  EXPECT_EQ(pf->missing().size(), 4u);
  EXPECT_EQ(std::filesystem::file_size(huge), uint64_t{256} << 20);
}

TEST(PartialFile, HashAheadThenFinishChecksTheWholeFile) {
  vl_test::TempDir dir;
  auto src = source(4 * CS + 9);
  for (const bool right : {true, false}) {
    const auto dest = dir / (right ? "right.bin" : "wrong.bin");
    auto pf = PartialFile::open(dest, "job", 1, src.data.size(), CS, src.fp);
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(src.put(*pf, i).ok());
    ASSERT_TRUE(pf->hash_ahead(2 * CS).ok());
    ASSERT_TRUE(pf->hash_ahead(CS).ok());  // behind what is read: nothing
    for (uint32_t i = 3; i < 5; ++i) ASSERT_TRUE(src.put(*pf, i).ok());
    ASSERT_TRUE(pf->hash_ahead(uint64_t{1} << 40).ok());  // capped at the size
    auto expected = src.root();
    if (!right) expected[0] ^= 1;
    auto placed = std::move(*pf).finish(expected);
    EXPECT_EQ(placed.ok(), right);
    if (right) {
      EXPECT_EQ(vl_test::read_file(dest), src.data);
    }
    if (!right) {
      EXPECT_EQ(placed.error().kind(), Error::Kind::IntegrityFailed);
    }
  }
}

// Commits on another thread while chunks are written: every commit marks
// only chunks already written, and the last one marks them all.
TEST(PartialFile, CommitsBesideWrites) {
  vl_test::TempDir dir;
  const auto dest = dir / "c.bin";
  auto src = source(64 * CS + 3);
  const uint32_t chunks = chunk_count(src.data.size(), CS);
  auto pf = PartialFile::open(dest, "job", 1, src.data.size(), CS, src.fp);
  ASSERT_TRUE(pf.ok());
  std::atomic<bool> written{false};
  std::thread committer([&] {
    while (!written) {
      EXPECT_TRUE(pf->commit().ok());
      const auto on_disk = vl_test::read_file(with_suffix(dest, ".vlpart"));
      auto saved = SidecarStore::for_part(with_suffix(dest, ".vlpart")).load();
      ASSERT_TRUE(saved.ok() && *saved);
      for (uint32_t i = 0; i < chunks; ++i) {
        if (!(*saved)->bitmap.is_set(i)) continue;
        const auto r = chunk_range(i, src.data.size(), CS);
        ASSERT_TRUE(std::equal(src.data.begin() + r.offset, src.data.begin() + r.offset + r.length,
                               on_disk.begin() + r.offset))
            << "chunk " << i << " marked before it was written";
      }
    }
  });
  for (uint32_t i = 0; i < chunks; ++i)
    ASSERT_TRUE(pf->write_chunk(i, src.chunk(i), chunk_digest(src.chunk(i)), false).ok());
  written = true;
  committer.join();
  ASSERT_TRUE(pf->commit().ok());
  EXPECT_EQ(committed_on_disk(dest), chunks);
  EXPECT_TRUE(pf->missing().empty());
}

Result<PartialFile> open_unnamed(const std::filesystem::path& dest, const Source& src, std::string_view job = "job") {
  auto folder = Dir::open_or_create(dest.parent_path());
  if (!folder) return vl_core::fail(Error::plain_io(folder.error()));
  return PartialFile::open_in(std::move(folder).value(), dest.filename().native(), job, 1, src.data.size(), CS,
                              src.fp, PartialFile::OneChunk::Unnamed);
}

bool any_partial_name(const std::filesystem::path& dest) {
  for (const char* suffix : {".vlpart", ".vlpart.vlstate", ".vlpart.vlstate.tmp"})
    if (std::filesystem::exists(with_suffix(dest, suffix))) return true;
  return false;
}

// A fresh file of one chunk kept unnamed: nothing appears beside the
// destination until the verified file does, under a free name.
TEST(PartialFile, OneChunkUnnamedUntilPlaced) {
  struct Row {
    size_t size;
    bool taken;  // the destination name is taken by the user's file
  };
  for (const Row r : {Row{CS, false}, Row{CS - 7, true}, Row{0, false}}) {
    vl_test::TempDir dir;
    const auto dest = dir / "a.bin";
    if (r.taken) vl_test::write_file(dest, bytes_of("mine"));
    auto src = source(r.size);
    auto pf = open_unnamed(dest, src);
    ASSERT_TRUE(pf.ok()) << pf.error().display();
    EXPECT_EQ(pf->missing(), (std::vector<uint32_t>{0}));
    EXPECT_FALSE(any_partial_name(dest)) << r.size;
    ASSERT_TRUE(src.put(*pf, 0).ok());
    EXPECT_FALSE(any_partial_name(dest)) << r.size;
    auto placed = std::move(*pf).finish(src.root());
    ASSERT_TRUE(placed.ok()) << placed.error().display();
    EXPECT_EQ(*placed, r.taken ? dir / "a (1).bin" : dest);
    EXPECT_EQ(vl_test::read_file(*placed), src.data);
    if (r.taken) {
      EXPECT_EQ(vl_test::read_file(dest), bytes_of("mine"));
    }
    EXPECT_FALSE(any_partial_name(dest));
  }
}

// A file made at the partial name while the unnamed file is received is
// someone else's: it stays, and only the verified bytes are placed.
TEST(PartialFile, OneChunkUnnamedPlacesOnlyItsOwnBytes) {
  vl_test::TempDir dir;
  const auto dest = dir / "a.bin";
  auto src = source(CS);
  auto pf = open_unnamed(dest, src);
  ASSERT_TRUE(src.put(*pf, 0).ok());
  vl_test::write_file(with_suffix(dest, ".vlpart"), bytes_of("not the received bytes"));
  auto placed = std::move(*pf).finish(src.root());
  ASSERT_TRUE(placed.ok()) << placed.error().display();
  EXPECT_EQ(vl_test::read_file(*placed), src.data);
  EXPECT_EQ(vl_test::read_file(with_suffix(dest, ".vlpart")), bytes_of("not the received bytes"));
}

// A commit (the link was lost) gives the unnamed file its sidecar and its
// partial name; the next job resumes it with nothing left to ask for. A
// wrong root leaves nothing behind.
TEST(PartialFile, OneChunkUnnamedCommitsToANamedPartial) {
  vl_test::TempDir dir;
  const auto dest = dir / "a.bin";
  auto src = source(CS);
  {
    auto pf = open_unnamed(dest, src);
    ASSERT_TRUE(src.put(*pf, 0).ok());
    ASSERT_TRUE(pf->commit().ok());
    EXPECT_EQ(pf->bytes_done(), CS);
  }
  EXPECT_EQ(committed_on_disk(dest), 1u);
  EXPECT_EQ(vl_test::read_file(with_suffix(dest, ".vlpart")), src.data);
  {
    auto pf = open_unnamed(dest, src);
    ASSERT_TRUE(pf.ok()) << pf.error().display();
    EXPECT_TRUE(pf->missing().empty()) << "resumed from the named partial";
    auto placed = std::move(*pf).finish(src.root());
    ASSERT_TRUE(placed.ok()) << placed.error().display();
    EXPECT_EQ(vl_test::read_file(*placed), src.data);
  }
  EXPECT_FALSE(any_partial_name(dest));

  const auto other = dir / "b.bin";
  auto pf = open_unnamed(other, src);
  ASSERT_TRUE(src.put(*pf, 0).ok());
  Bytes32 wrong{};
  auto r = std::move(*pf).finish(wrong);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::IntegrityFailed);
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_FALSE(any_partial_name(other));
}

// Files of several chunks and files with state of their own keep the named way.
TEST(PartialFile, UnnamedOnlyForAFreshSingleChunk) {
  vl_test::TempDir dir;
  auto big = source(2 * CS);
  auto pf = open_unnamed(dir / "big.bin", big);
  ASSERT_TRUE(pf.ok());
  EXPECT_TRUE(std::filesystem::exists(dir / "big.bin.vlpart"));
  auto small = source(CS);
  { auto named = PartialFile::open(dir / "s.bin", "job", 1, small.data.size(), CS, small.fp); }
  auto resumed = open_unnamed(dir / "s.bin", small);
  ASSERT_TRUE(resumed.ok());
  EXPECT_TRUE(std::filesystem::exists(dir / "s.bin.vlpart.vlstate")) << "its sidecar is reused";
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
