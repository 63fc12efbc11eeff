// Expanding a send selection over real files in a temporary folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"
#include "vlx_desk/remote/plan_send.h"

using namespace vlx_desk::files_panel;
namespace fs = std::filesystem;

namespace {

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

std::vector<std::string> names(const SendPlan& plan) {
  std::vector<std::string> out;
  for (const auto& f : plan.files) out.push_back(f.name);
  return out;
}

std::string numbered(const char* prefix, size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%05zu", prefix, i);
  return buf;
}

// Folders of many files, made once for the whole suite.
class PlanSendMany : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vl_test::TempDir;
    for (size_t i = 0; i < 10001; ++i) touch(*dir_ / ("over/" + numbered("f", i)));
    for (size_t i = 0; i < 10000; ++i) touch(*dir_ / ("exact/" + numbered("f", i)));
    // After the 10000 files: only things that are no files.
    fs::create_directories(*dir_ / "exact/zz/empty/deeper");
    fs::create_directory_symlink(*dir_ / "over", *dir_ / "exact/zz/link-to-folder");
    fs::create_symlink(*dir_ / "over/f00000", *dir_ / "exact/zz/link-to-file");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path p(const std::string& rel) { return *dir_ / rel; }
  static vl_test::TempDir* dir_;
};
vl_test::TempDir* PlanSendMany::dir_ = nullptr;

}  // namespace

TEST(PlanSend, SingleFileAndNothing) {
  vl_test::TempDir d;
  touch(d / "report.pdf");
  auto plan = plan_send({d / "report.pdf"});
  ASSERT_EQ(plan.files.size(), 1u);
  EXPECT_EQ(plan.files[0], (PlannedFile{(d / "report.pdf").native(), "report.pdf"}));
  EXPECT_FALSE(plan.note);

  fs::create_directories(d / "hollow/a/b");
  fs::create_directories(d / "hollow/c");
  fs::create_directories(d / "links");
  fs::create_symlink(d / "report.pdf", d / "links/file");
  fs::create_directory_symlink(d / "hollow", d / "links/folder");
  fs::create_symlink(d / "nowhere", d / "links/dangling");
  for (const auto& picked : std::vector<std::vector<fs::path>>{
           {}, {"/"}, {d / "hollow"}, {d / "links"}, {d / "missing"}, {d / "links/dangling"}, {d / "."}, {d / ".."}}) {
    auto empty = plan_send(picked);
    EXPECT_TRUE(empty.files.empty()) << (picked.empty() ? "" : picked[0].string());
    EXPECT_EQ(empty.note, std::optional<std::string>("There was nothing to send in that."));
  }
}

TEST(PlanSend, FolderOrderIsByBytes) {
  vl_test::TempDir d;
  for (const char* n : {"b.txt", "A.txt", "sub/c.txt"}) touch(d / "Docs" / n);
  EXPECT_EQ(names(plan_send({d / "Docs"})), (std::vector<std::string>{"Docs/A.txt", "Docs/b.txt", "Docs/sub/c.txt"}));

  // Unsigned bytes, a prefix first: "B" (0x42) < "a" < "a.txt" < "ab" < "é" (0xC3 0xA9) < 0xFF.
  for (const char* n : {"ab", "\xc3\xa9.txt", "a.txt", "B.txt", "a", "\xff.bin"}) touch(d / "Mixed" / n);
  auto plan = plan_send({d / "Mixed/"});  // a trailing separator names the folder all the same
  EXPECT_EQ(names(plan), (std::vector<std::string>{"Mixed/B.txt", "Mixed/a", "Mixed/a.txt", "Mixed/ab", "Mixed/\xc3\xa9.txt",
                                                   "Mixed/\xef\xbf\xbd.bin"}));
  // The name is made valid UTF-8; the path keeps the bytes on disk.
  EXPECT_EQ(fs::path(plan.files.back().path).filename().native(), "\xff.bin");
  EXPECT_TRUE(fs::exists(plan.files.back().path));
}

TEST(PlanSend, LinksInsideAreNotFollowedPickedOnesAre) {
  vl_test::TempDir d;
  touch(d / "real/a.txt");
  touch(d / "real/sub/b.txt");
  touch(d / "outside/secret.txt");
  fs::create_symlink(d / "outside/secret.txt", d / "real/link-file");
  fs::create_directory_symlink(d / "outside", d / "real/link-dir");
  fs::create_directory_symlink(d / "real", d / "real/sub/loop");  // would never end if followed
  EXPECT_EQ(names(plan_send({d / "real"})), (std::vector<std::string>{"real/a.txt", "real/sub/b.txt"}));
  // Picked by themselves, links count as what they point to, under their own name.
  auto plan = plan_send({d / "real/link-file", d / "real/link-dir"});
  EXPECT_EQ(names(plan), (std::vector<std::string>{"link-file", "link-dir/secret.txt"}));
  EXPECT_EQ(plan.files[1].path, (d / "real/link-dir/secret.txt").native());
}

TEST(PlanSend, OnlyRegularFiles) {
  vl_test::TempDir d;
  touch(d / "box/a.txt");
  ASSERT_EQ(::mkfifo((d / "box/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  // A pipe would hold its sender forever: neither inside a folder nor picked.
  EXPECT_EQ(names(plan_send({d / "box", d / "pipe"})), (std::vector<std::string>{"box/a.txt"}));
}

TEST(PlanSend, DuplicatesStayAndUnreadableFoldersAreSkipped) {
  vl_test::TempDir d;
  touch(d / "p/a.txt");
  touch(d / "q/a.txt");
  EXPECT_EQ(names(plan_send({d / "p", d / "p/a.txt", d / "q/a.txt"})),
            (std::vector<std::string>{"p/a.txt", "a.txt", "a.txt"}));
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  touch(d / "r/locked/hidden.txt");
  touch(d / "r/open.txt");
  fs::permissions(d / "r/locked", fs::perms::none);
  EXPECT_EQ(names(plan_send({d / "r"})), (std::vector<std::string>{"r/open.txt"}));
  fs::permissions(d / "r/locked", fs::perms::owner_all);
}

TEST_F(PlanSendMany, ExactlyTheLimitHasNoNote) {
  std::vector<fs::path> picked;
  for (size_t i = 0; i < 10000; ++i) picked.push_back(p("over/" + numbered("f", i)));
  auto plan = plan_send(picked);
  EXPECT_EQ(plan.files.size(), 10000u);
  EXPECT_FALSE(plan.note);
  // A folder of exactly 10000 files, followed only by empty folders and links.
  plan = plan_send({p("exact")});
  ASSERT_EQ(plan.files.size(), 10000u);
  EXPECT_EQ(plan.files.back().name, "exact/f09999");
  EXPECT_FALSE(plan.note);
}

TEST_F(PlanSendMany, BeyondTheLimitIsCutWithANote) {
  // 10001 files in a folder: the first 10000 in walk order.
  auto plan = plan_send({p("over")});
  ASSERT_EQ(plan.files.size(), 10000u);
  EXPECT_EQ(plan.files.front().name, "over/f00000");
  EXPECT_EQ(plan.files.back().name, "over/f09999");
  EXPECT_EQ(plan.note, std::optional<std::string>("Only the first 10000 files were queued."));

  // 12000 files picked: the first 10000 in picker order.
  std::vector<fs::path> picked;
  for (size_t i = 0; i < 12000; ++i) picked.push_back(p("over/" + numbered("f", 10000 - i % 10001)));
  plan = plan_send(picked);
  ASSERT_EQ(plan.files.size(), 10000u);
  EXPECT_EQ(plan.files[0].name, "f10000");
  EXPECT_EQ(plan.files[9999].name, numbered("f", 10000 - 9999));
  EXPECT_EQ(plan.note, std::optional<std::string>("Only the first 10000 files were queued."));

  // Files picked before a large folder stay ahead of it; one file more than the room is enough for the note.
  plan = plan_send({p("over/f00005"), p("exact")});
  ASSERT_EQ(plan.files.size(), 10000u);
  EXPECT_EQ(plan.files[0].name, "f00005");
  EXPECT_EQ(plan.files[1].name, "exact/f00000");
  EXPECT_EQ(plan.files.back().name, "exact/f09998");
  EXPECT_TRUE(plan.note);
  // A full list followed by a folder holding nothing to send: nothing was left out.
  plan = plan_send({p("exact"), p("exact/zz")});
  EXPECT_EQ(plan.files.size(), 10000u);
  EXPECT_FALSE(plan.note);
}

TEST_F(PlanSendMany, PlannerRunsOffTheCallingThread) {
  SendPlanner planner({p("over")});
  std::optional<SendPlan> plan;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(plan = planner.poll()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->files, plan_send({p("over")}).files);
  EXPECT_TRUE(plan->note);
  EXPECT_FALSE(planner.poll());  // given out once

  // Dropped while it walks: the walk is abandoned and the thread joined.
  for (int i = 0; i < 5; ++i) SendPlanner gone({p("over"), p("exact")});
  std::atomic<bool> cancel{true};
  EXPECT_LT(plan_send({p("over")}, &cancel).files.size(), 10000u);
}
