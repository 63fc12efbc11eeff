#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_files.h"
#include "support/text_files.h"
#include "vl_session/connect/upload_queue.h"

namespace fs = std::filesystem;
using namespace vl_session::connect;
using vl_test::TempDir;

namespace {

std::vector<std::string> rels(const UploadQueue& q) {
  std::vector<std::string> out;
  for (const auto& f : q.files) out.push_back(f.rel);
  return out;
}

}  // namespace

TEST(UploadQueue, FolderTreeSortedByBytesWithSizesAndPaths) {
  TempDir t;
  vl_test::write_text(t / "photos/2024/trip.jpg", "12345");
  vl_test::write_text(t / "photos/B.txt", "b");
  vl_test::write_text(t / "photos/a.txt", "aa");
  fs::create_directories(t / "photos/empty");
  vl_test::write_text(t / "photos.txt", "x");
  vl_test::write_text(t / "other/photos.txt", "y");

  auto q = collect_paths({t / "photos", t / "photos.txt", t / "other/photos.txt"});
  ASSERT_TRUE(q.ok()) << q.error().full_text();
  EXPECT_EQ(rels(*q), (std::vector<std::string>{"photos.txt", "photos.txt", "photos/2024/trip.jpg",
                                                "photos/B.txt", "photos/a.txt"}));
  // Equal names keep the order of the picks.
  EXPECT_EQ(q->files[0].path, t / "photos.txt");
  EXPECT_EQ(q->files[1].path, t / "other/photos.txt");
  EXPECT_EQ(q->files[2].path, t / "photos/2024/trip.jpg");
  EXPECT_EQ(q->files[2].size, 5u);
  EXPECT_TRUE(q->notes.empty());
}

TEST(UploadQueue, LinksFifosAndRoots) {
  TempDir t;
  vl_test::write_text(t / "dir/real.txt", "r");
  fs::create_symlink(t / "dir/real.txt", t / "dir/link.txt");
  fs::create_directory_symlink(t / "dir", t / "dir/loop");
  ASSERT_EQ(::mkfifo((t / "dir/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((t / "picked-pipe").c_str(), 0600), 0);

  // Inside a folder: links skipped silently, the FIFO skipped with a note.
  auto q = collect_paths({t / "dir"});
  ASSERT_TRUE(q.ok()) << q.error().full_text();
  EXPECT_EQ(rels(*q), std::vector<std::string>{"dir/real.txt"});
  ASSERT_EQ(q->notes.size(), 1u);
  EXPECT_EQ(q->notes[0], "skipped " + (t / "dir/pipe").string() + ": not a regular file");

  // A FIFO picked directly is skipped as well, never opened.
  auto p = collect_paths({t / "picked-pipe"});
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->files.empty());
  EXPECT_EQ(p->notes.size(), 1u);

  struct Case {
    fs::path picked;
    std::string text;
  };
  const Case cases[] = {
      {t / "dir/link.txt", "symbolic links are not transferred: " + (t / "dir/link.txt").string()},
      {"/", "cannot transfer a filesystem root"},
      {t / "dir/..", "cannot transfer a filesystem root"},
      {t / "missing", "cannot read " + (t / "missing").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = collect_paths({t / "dir/real.txt", c.picked});
    ASSERT_FALSE(r.ok()) << c.picked;
    EXPECT_EQ(r.error().full_text(), c.text);
  }
}

namespace {

// How a walk run by a user without privileges ended, told by the exit
// status of the program that ran it (connect_walk_child).
enum class Walk { Refused = 0, Listed = 1, OtherError = 2, StillPrivileged = 3, Crashed = 4 };

// Root lists every folder, so the walk runs in a program of its own that
// gives up root for the unprivileged user "nobody" (and cannot take it
// back). A program started afresh, not a forked copy of this process: a
// copy of a process with threads may only exec.
Walk walk_unprivileged(const fs::path& top, const std::string& refusal) {
  const std::string program = CONNECT_WALK_CHILD, folder = top.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(folder.c_str()),
                  const_cast<char*>(refusal.c_str()), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return Walk::Crashed;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return Walk::Crashed;
  return static_cast<Walk>(WEXITSTATUS(status));
}

}  // namespace

TEST(UploadQueue, UnlistableSubfolderFailsTheWholeCall) {
  TempDir t;
  vl_test::write_text(t / "top/locked/f", "x");
  vl_test::write_text(t / "top/open.txt", "y");
  // Everyone may pass through the test's folders and list them, except the one locked.
  const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                    fs::perms::others_exec;
  fs::permissions(t.path(), open);
  fs::permissions(t / "top", open);
  fs::permissions(t / "top/locked", fs::perms::none);
  const Walk walked = walk_unprivileged(t / "top", "Permission denied");
  fs::permissions(t / "top/locked", fs::perms::owner_all);
  EXPECT_EQ(walked, Walk::Refused);
  // The same tree with the folder unlocked is listed, by the same user.
  fs::permissions(t / "top/locked", open);
  EXPECT_EQ(walk_unprivileged(t / "top", "Permission denied"), Walk::Listed);
}

TEST(UploadQueue, FileLimit) {
  TempDir t;
  fs::create_directories(t / "many");
  for (int i = 0; i < 9999; ++i) std::ofstream(t / "many" / std::to_string(i));
  vl_test::write_text(t / "one", "");
  vl_test::write_text(t / "two", "");
  auto ok = collect_paths({t / "many", t / "one"});
  ASSERT_TRUE(ok.ok()) << ok.error().full_text();
  EXPECT_EQ(ok->files.size(), 10000u);

  const std::string limit = "a queue may contain at most 10000 files";
  auto picks = collect_paths({t / "many", t / "one", t / "two"});
  ASSERT_FALSE(picks.ok());
  EXPECT_EQ(picks.error().full_text(), limit);

  std::ofstream(t / "many" / "extra1");
  std::ofstream(t / "many" / "extra2");
  auto folder = collect_paths({t / "many"});
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().full_text(), limit);
}
