// Which download requests reach a shared file, and that a file swapped for a
// link after the check is not served.
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_files.h"
#include "vl_session/agent/shared_file.h"

namespace fs = std::filesystem;
using vl_session::agent::open_shared_file;
using vl_session::agent::resolve_shared_file;

namespace {

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

TEST(AgentSharedFile, ResolvesOnlyPlainPathsToFilesInside) {
  vl_test::TempDir tmp;
  const fs::path shared = tmp.path() / "shared";
  fs::create_directories(shared / "a" / "b");
  write(shared / "a" / "b" / "f.txt", "x");
  write(shared / "top.bin", "y");
  write(tmp.path() / "secret", "z");
  fs::create_symlink(tmp.path() / "secret", shared / "out-link");
  fs::create_symlink(shared / "top.bin", shared / "in-link");

  struct Row {
    std::string req;
    const char* error;  // nullptr: resolves
  };
  const char* outside = "remote path must stay inside the shared folder";
  const char* not_shared = "requested path is not a shared file";
  const Row rows[] = {
      {"top.bin", nullptr},
      {"a/./b/f.txt", nullptr},
      {"a\\b\\f.txt", nullptr},
      {"a//b/f.txt", nullptr},
      {"in-link", nullptr},  // a link that stays inside resolves to its target
      {"", "invalid remote path"},
      {std::string(1025, 'a'), "invalid remote path"},
      {"./a", outside},
      {"..\\x", outside},
      {"a/../top.bin", outside},
      {"\\x", outside},
      {"/etc/passwd", outside},
      {"C:x", outside},
      {"C:\\x", outside},
      {"a", not_shared},         // a folder
      {"out-link", not_shared},  // a link that leads out
  };
  for (const auto& r : rows) {
    auto got = resolve_shared_file(shared, r.req);
    if (!r.error) {
      ASSERT_TRUE(got.ok()) << r.req << ": " << got.error().full_text();
      EXPECT_TRUE(fs::is_regular_file(got.value())) << r.req;
    } else {
      ASSERT_FALSE(got.ok()) << r.req;
      EXPECT_EQ(got.error().message(), r.error) << r.req;
    }
  }
  EXPECT_FALSE(resolve_shared_file(shared, "missing.txt").ok());  // an I/O error of its own
  auto ok = resolve_shared_file(shared, "in-link");
  EXPECT_EQ(ok.value(), fs::canonical(shared / "top.bin"));
}

TEST(AgentSharedFile, OpeningAgainRefusesASwappedFile) {
  vl_test::TempDir tmp;
  const fs::path shared = tmp.path() / "shared";
  fs::create_directories(shared / "d");
  write(shared / "d" / "f", "hello");
  write(tmp.path() / "secret", "secret");
  auto resolved = resolve_shared_file(shared, "d/f");
  ASSERT_TRUE(resolved.ok());

  {
    auto open = open_shared_file(shared, resolved.value());
    ASSERT_TRUE(open.ok()) << open.error().full_text();
    EXPECT_EQ(open.value().size(), 5u);
    std::ifstream in(open.value().stable_path());
    std::string s;
    in >> s;
    EXPECT_EQ(s, "hello");
  }

  fs::remove(shared / "d" / "f");
  fs::create_symlink(tmp.path() / "secret", shared / "d" / "f");
  EXPECT_FALSE(open_shared_file(shared, resolved.value()).ok());

  fs::remove(shared / "d" / "f");
  EXPECT_FALSE(open_shared_file(shared, resolved.value()).ok());

  // A folder on the way swapped for a link to a folder outside.
  fs::create_directories(tmp.path() / "elsewhere");
  write(tmp.path() / "elsewhere" / "f", "other");
  fs::remove_all(shared / "d");
  fs::create_directory_symlink(tmp.path() / "elsewhere", shared / "d");
  EXPECT_FALSE(open_shared_file(shared, resolved.value()).ok());

  // A folder where the file was.
  fs::remove(shared / "d");
  fs::create_directories(shared / "d" / "f");
  auto r = open_shared_file(shared, resolved.value());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "requested path is not a shared file");
}

}  // namespace
