#include <gtest/gtest.h>

#include "vlx_desk/app/transfer_tasks.h"

using namespace vlx_desk::app;
namespace fs = std::filesystem;

TEST(SendQueue, AddPathsSortsByComponentsAndDropsRepeats) {
  struct Row {
    std::vector<std::string> have, add, want;
  } rows[] = {
      {{}, {"/d/b.txt", "/d/a.txt", "/d/a.txt"}, {"/d/a.txt", "/d/b.txt"}},
      {{"/d/b.txt"}, {"/d/a.txt"}, {"/d/a.txt", "/d/b.txt"}},
      {{"/d/photos"}, {"/d/Photos"}, {"/d/Photos", "/d/photos"}},        // upper case first
      {{"/d/x"}, {"/d/x/"}, {"/d/x"}},                                   // trailing separator
      {{"/d//x"}, {"/d/x"}, {"/d//x"}},                                  // empty component
      {{"/d/a\\b"}, {"/d/a/b"}, {"/d/a/b", "/d/a\\b"}},                   // '\' is a name byte
      {{"/d/a-b"}, {"/d/a/b"}, {"/d/a/b", "/d/a-b"}},                     // components, not strings
      {{"/d/folder"}, {"/d/folder"}, {"/d/folder"}},
  };
  for (const auto& r : rows) {
    std::vector<fs::path> q(r.have.begin(), r.have.end());
    add_paths(q, std::vector<fs::path>(r.add.begin(), r.add.end()));
    std::vector<std::string> got;
    for (const auto& p : q) got.push_back(p.string());
    EXPECT_EQ(got, r.want);
  }
}

TEST(SendQueue, CardVisibility) {
  EXPECT_FALSE(queue_card_view(nullptr).visible);

  QueueRun run(3);
  auto v = queue_card_view(&run);
  EXPECT_TRUE(v.visible);
  EXPECT_TRUE(v.buttons);
  EXPECT_EQ(v.note, "");

  run.control.set_paused(true);
  EXPECT_EQ(queue_card_view(&run).note, "Paused safely between chunks");
  run.control.cancel();
  EXPECT_EQ(queue_card_view(&run).note, "Cancelling — partial data stays resumable");

  QueueRun stopped(3);
  stopped.done = 1;
  stopped.running = false;
  v = queue_card_view(&stopped);
  EXPECT_TRUE(v.visible);
  EXPECT_FALSE(v.buttons);
  EXPECT_EQ(v.shown, 1u);
  EXPECT_FLOAT_EQ(v.fraction, 1.0f / 3);

  QueueRun finished(3);
  finished.done = 3;
  finished.running = false;
  EXPECT_TRUE(queue_card_view(&finished).drop);

  // A file whose connection dropped did not arrive: the card stays and says so.
  QueueRun dropped(3);
  dropped.done = 2;
  dropped.interrupted = true;
  dropped.running = false;
  v = queue_card_view(&dropped);
  EXPECT_TRUE(v.visible);
  EXPECT_EQ(v.shown, 2u);
  EXPECT_EQ(v.note, "Connection dropped — connect again to resume from here");

  QueueRun nothing(0);
  nothing.running = true;
  EXPECT_FLOAT_EQ(queue_card_view(&nothing).fraction, 1.0f);
}
