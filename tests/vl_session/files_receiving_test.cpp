// Receiving a file in a session: the peer's names, free names, the checks at
// the end, and the folder walk that never follows a planted link.
#include <gtest/gtest.h>

#include <fstream>

#include "support/b3sum.h"
#include "support/temp_dir.h"
#include "vl_core/crypto.h"
#include "vl_core/hex.h"
#include "vl_session/files/receiving.h"

namespace {

using vl_session::files::Receiving;
using vl_session::files::unique;
namespace fs = std::filesystem;

std::string hash_of(std::string_view data) {
  return vl_core::hex_encode(vl_core::crypto::blake3(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
}
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
void touch(const fs::path& p, std::string_view text = "old") { std::ofstream(p) << text; }
std::string read(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
std::string deep(int levels) {
  std::string n;
  for (int i = 0; i < levels; ++i) n += (i ? "/" : "") + std::string("d");
  return n;
}

TEST(FilesReceiving, NamesFromThePeer) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"a.txt", ""},
      {"x/y/a..b.txt", ""},
      {deep(32), ""},
      {deep(33), "'" + deep(33) + "' is nested too deeply"},
      {std::string(255, 'n') + "/x", ""},
      {std::string(256, 'n'), "'" + std::string(256, 'n') + "' is not a valid file name"},
      {"..", "'..' is not a valid file name"},
      {"a/./b", "'.' is not a valid file name"},
      {"../escape", "'..' is not a valid file name"},
      {"/etc/passwd", "'' is not a valid file name"},
      {"dir/", "'' is not a valid file name"},
      {"a\\b", "'a\\b' is not a valid file name"},
      {"C:x", "'C:x' is not a valid file name"},
      {"bell\x07", "'bell\x07' is not a valid file name"},
      {"c1\xc2\x85", "'c1\xc2\x85' is not a valid file name"},
      {"p.vorlan-part/x", "'p.vorlan-part' is not a valid file name"},
      {"x.vorlan-part", "'x.vorlan-part' is not a valid file name"},
  };
  for (const auto& c : cases) {
    vl_test::TempDir dir;
    auto r = Receiving::create(dir.path(), c.name, 0);
    EXPECT_EQ(r.ok() ? "" : r.error().full_text(), c.error) << c.name;
    if (r.ok()) {
      auto saved = std::move(*r).finish(hash_of(""));
      EXPECT_TRUE(saved.ok()) << c.name;
      if (saved.ok()) {
        EXPECT_EQ(saved->lexically_relative(dir.path()).generic_string(), c.name);
      }
    }
  }
}

TEST(FilesReceiving, FreeNames) {
  vl_test::TempDir dir;
  touch(dir / "photo.jpg");
  EXPECT_EQ(unique(dir / "photo.jpg"), dir / "photo (1).jpg");
  touch(dir / "photo (1).jpg");
  EXPECT_EQ(unique(dir / "photo.jpg"), dir / "photo (2).jpg");
  touch(dir / "archive.tar.gz");
  EXPECT_EQ(unique(dir / "archive.tar.gz"), dir / "archive.tar (1).gz");
  touch(dir / ".bashrc");
  EXPECT_EQ(unique(dir / ".bashrc"), dir / ".bashrc (1)");
  touch(dir / "dot.");
  EXPECT_EQ(unique(dir / "dot."), dir / "dot (1).");
  touch(dir / "r.pdf.vorlan-part");
  EXPECT_EQ(unique(dir / "r.pdf.vorlan-part"), dir / "r.pdf (1).vorlan-part");
  EXPECT_EQ(unique(dir / "free.txt"), dir / "free.txt");
}

TEST(FilesReceiving, ChecksAtTheEnd) {
  vl_test::TempDir dir;
  const std::string data = "hello, session";
  {  // upper-case hash accepted; the data lands whole
    auto r = Receiving::create(dir.path(), "ok.txt", data.size());
    EXPECT_TRUE(r->write(bytes(data)).ok());
    std::string upper = hash_of(data);
    for (auto& ch : upper) ch = char(std::toupper(ch));
    auto saved = std::move(*r).finish(upper);
    EXPECT_TRUE(saved.ok());
    EXPECT_EQ(vl_test::b3sum(*saved), hash_of(data));
  }
  {  // one byte too many is refused without writing
    auto r = Receiving::create(dir.path(), "over.txt", 3);
    EXPECT_EQ(r->write(bytes("abcd")).error().full_text(), "more data arrived than the file's size");
    EXPECT_EQ(r->written(), 0u);
    EXPECT_EQ(std::move(*r).finish(hash_of("")).error().full_text(), "the file is incomplete (0 of 3 bytes)");
  }
  {  // wrong hash: the partial file goes
    auto r = Receiving::create(dir.path(), "bad.txt", 3);
    EXPECT_TRUE(r->write(bytes("abc")).ok());
    const auto part = r->part_path();
    EXPECT_TRUE(fs::exists(part));
    EXPECT_EQ(std::move(*r).finish(hash_of("abd")).error().full_text(),
              "the file was damaged on the way (checksum mismatch)");
    EXPECT_FALSE(fs::exists(part));
  }
  EXPECT_FALSE(fs::exists(dir / "over.txt"));
  EXPECT_FALSE(fs::exists(dir / "bad.txt"));
}

TEST(FilesReceiving, ANameTakenMeanwhileIsNeverReplaced) {
  vl_test::TempDir dir;
  auto r = Receiving::create(dir.path(), "report.pdf", 3);
  EXPECT_EQ(r->part_path(), dir / "report.pdf.vorlan-part");
  EXPECT_TRUE(r->write(bytes("new")).ok());
  touch(dir / "report.pdf", "mine");
  auto saved = std::move(*r).finish(hash_of("new"));
  EXPECT_EQ(*saved, dir / "report (1).pdf");
  EXPECT_EQ(read(dir / "report.pdf"), "mine");
  EXPECT_EQ(read(dir / "report (1).pdf"), "new");
}

TEST(FilesReceiving, PlantedLinksAreNotFollowed) {
  vl_test::TempDir dir, outside;
  fs::create_directories(dir / "in");
  fs::create_directory_symlink(outside.path(), dir / "in" / "link");
  auto r = Receiving::create(dir / "in", "link/evil.txt", 1);
  EXPECT_FALSE(r.ok());
  if (!r.ok()) {
    EXPECT_EQ(r.error().message(), "cannot create " + (dir / "in" / "link").string());
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // A link in the final name's place is taken, not written through.
  fs::create_symlink(outside / "target.txt", dir / "in" / "plain.txt");
  auto p = Receiving::create(dir / "in", "plain.txt", 0);
  EXPECT_TRUE(p.ok());
  auto saved = std::move(*p).finish(hash_of(""));
  EXPECT_EQ(*saved, dir / "in" / "plain (1).txt");
  EXPECT_FALSE(fs::exists(outside / "target.txt"));
}

TEST(FilesReceiving, AbortRemovesThePartialFile) {
  vl_test::TempDir dir;
  auto r = Receiving::create(dir.path(), "sub/a.bin", 10);
  EXPECT_TRUE(r->write(bytes("12345")).ok());
  const auto part = r->part_path();
  std::move(*r).abort();
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(fs::is_directory(dir / "sub"));
}

}  // namespace
