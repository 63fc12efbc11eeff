// Receiving a file in a session: the peer's names, free names, the checks at
// the end, and the folder walk that never follows a planted link.
#include <gtest/gtest.h>

#include <fstream>

#include "support/b3sum.h"
#include "support/temp_dir.h"
#include "vl_core/crypto.h"
#include "vl_core/hex.h"
#include "vl_core/utf8.h"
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
      // Megabytes of name are quoted cut, at a character boundary.
      {std::string(4 << 20, 'n'), "'" + std::string(1024, 'n') + "…' is not a valid file name"},
      {std::string(1023, 'n') + "é" + std::string(4 << 20, 'n'),
       "'" + std::string(1023, 'n') + "…' is not a valid file name"},
      {deep(1 << 16), "'" + deep(1 << 16).substr(0, 1024) + "…' is nested too deeply"},
  };
  for (const auto& c : cases) {
    vl_test::TempDir dir;
    auto r = Receiving::create(dir.path(), c.name, 0);
    EXPECT_EQ(r.ok() ? "" : r.error().full_text(), c.error) << c.name.substr(0, 80);
    if (r.ok()) {
      auto saved = std::move(*r).finish(hash_of(""));
      EXPECT_TRUE(saved.ok()) << c.name.substr(0, 80);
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

bool valid_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();)
    if (vl_core::next_utf8(s, i) == 0xFFFD) return false;
  return true;
}

// Names of one level near the system's limit of 255 bytes: the partial file
// and the free name of a second copy must fit as well.
TEST(FilesReceiving, NamesUpToTheLongestTheSystemTakes) {
  struct Case {
    std::string what;
    std::string name;
  };
  std::vector<Case> cases;
  for (size_t len = 240; len <= 255; ++len) {
    cases.push_back({"ascii " + std::to_string(len), std::string(len - 4, 'a') + ".bin"});
    // Two-byte characters, so that some cuts fall inside one.
    std::string wide;
    while (wide.size() + 2 <= len - 4) wide += "é";
    wide.append(len - 4 - wide.size(), 'x');
    cases.push_back({"two-byte " + std::to_string(len), wide + ".bin"});
    cases.push_back({"no extension " + std::to_string(len), std::string(len, 'z')});
  }
  cases.push_back({"long extension", "a." + std::string(253, 'e')});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vl_test::TempDir dir;
    // Two copies at once, then a third after both are saved.
    auto first = Receiving::create(dir.path(), c.name, 3);
    auto second = Receiving::create(dir.path(), c.name, 3);
    ASSERT_TRUE(first.ok()) << first.error().full_text();
    ASSERT_TRUE(second.ok()) << second.error().full_text();
    EXPECT_NE(first->part_path(), second->part_path());
    for (const auto* r : {&*first, &*second}) {
      const std::string part = r->part_path().filename().string();
      EXPECT_LE(part.size(), 255u);
      EXPECT_TRUE(part.ends_with(".vorlan-part")) << part;
      EXPECT_TRUE(valid_utf8(part));
      EXPECT_TRUE(fs::exists(r->part_path()));
    }
    EXPECT_TRUE(first->write(bytes("one")).ok());
    EXPECT_TRUE(second->write(bytes("two")).ok());
    auto a = std::move(*first).finish(hash_of("one"));
    auto b = std::move(*second).finish(hash_of("two"));
    ASSERT_TRUE(a.ok()) << a.error().full_text();
    ASSERT_TRUE(b.ok()) << b.error().full_text();
    auto third = Receiving::create(dir.path(), c.name, 5);
    ASSERT_TRUE(third.ok()) << third.error().full_text();
    EXPECT_TRUE(third->write(bytes("three")).ok());
    auto t = std::move(*third).finish(hash_of("three"));
    ASSERT_TRUE(t.ok()) << t.error().full_text();

    EXPECT_EQ(a->filename().string(), c.name);
    EXPECT_EQ(read(*a), "one");
    EXPECT_EQ(read(*b), "two");
    EXPECT_EQ(read(*t), "three");
    for (const auto& saved : {*b, *t}) {
      const std::string n = saved.filename().string();
      EXPECT_NE(n, c.name);
      EXPECT_LE(n.size(), 255u);
      EXPECT_TRUE(valid_utf8(n)) << n;
    }
    EXPECT_NE(*b, *t);
    // Nothing partial is left behind.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      ++files;
      EXPECT_FALSE(e.path().filename().string().ends_with(".vorlan-part"));
    }
    EXPECT_EQ(files, 3u);
  }
  // A second copy of a short name keeps the plain rule.
  vl_test::TempDir dir;
  touch(dir / (std::string(240, 'a') + ".bin"));
  EXPECT_EQ(unique(dir / (std::string(240, 'a') + ".bin")), dir / (std::string(240, 'a') + " (1).bin"));
  touch(dir / (std::string(251, 'a') + ".bin"));
  EXPECT_EQ(unique(dir / (std::string(251, 'a') + ".bin")), dir / (std::string(247, 'a') + " (1).bin"));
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
