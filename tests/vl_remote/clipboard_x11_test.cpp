// The X11 clipboard and its sync thread against private Xvfb servers, with
// xclip as the other program.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "support/temp_dir.h"
#include "support/xvfb.h"
#include <asio/io_context.hpp>

#include "vl_remote/clipboard.h"

namespace {

using namespace vl_remote::clipboard;
using namespace std::chrono_literals;

std::string xclip_out() {
  std::string out;
  if (vl_test::run_command("timeout 5 xclip -selection clipboard -o 2>/dev/null", &out) != 0) return "<none>";
  return out;
}

void xclip_in(const vl_test::TempDir& dir, const std::string& text) {
  auto path = dir / "in.txt";
  std::ofstream(path, std::ios::binary) << text;
  // xclip stays behind as the owner; its output must not hold our pipe.
  ASSERT_EQ(vl_test::run_command("xclip -selection clipboard -i " + path.string() + " >/dev/null 2>&1"), 0);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One sync thread on the display DISPLAY names now.
struct SyncThread {
  std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> reports = std::make_shared<std::vector<std::string>>();
  vl_core::StopFlag stop = vl_core::make_stop_flag();
  asio::io_context io;  // owns the queue's wake-up, which nobody awaits here
  std::shared_ptr<TextQueue> queue = std::make_shared<TextQueue>(io.get_executor(), 16);
  std::weak_ptr<Clipboard> alive;  // expires when the thread has ended

  explicit SyncThread(std::function<void(std::string)> forward = {}) {
    std::shared_ptr<Clipboard> clip = platform();  // on this display, used on the thread
    EXPECT_TRUE(clip);
    alive = clip;
    auto started = spawn_sync(queue, stop, [m = m, r = reports, forward](std::string t) {
      {
        std::lock_guard lock(*m);
        r->push_back(t);
      }
      if (forward) forward(std::move(t));
    }, [clip]() mutable -> std::unique_ptr<Clipboard> {
      struct Shared : Clipboard {
        std::shared_ptr<Clipboard> c;
        std::optional<std::string> get_text() override { return c->get_text(); }
        bool set_text(const std::string& t) override { return c->set_text(t); }
        uint32_t sequence() override { return c->sequence(); }
        void wait(std::chrono::milliseconds p) override { c->wait(p); }
      };
      auto s = std::make_unique<Shared>();
      s->c = std::move(clip);
      return s;
    });
    EXPECT_TRUE(started.ok());
  }
  // The thread must be gone before its X server is.
  ~SyncThread() {
    stop->store(true);
    eventually([&] { return alive.expired(); });
  }
  std::vector<std::string> got() {
    std::lock_guard lock(*m);
    return *reports;
  }
};

class ClipboardX11 : public ::testing::Test {
 protected:
  vl_test::Xvfb x{64, 64};
  vl_test::TempDir dir;
};

TEST_F(ClipboardX11, PartnerTextReachesOtherProgramsWithLf) {
  SyncThread s;
  struct Row {
    std::string sent, seen;
  } rows[] = {{"a\nb", "a\nb"},       {"a\r\nb", "a\nb"},      {"a\rb", "a\rb"},
              {"a\r\r\nb", "a\r\nb"}, {"x\r\n\r\n", "x\n\n"}, {"é ✓", "é ✓"}};
  for (const auto& r : rows) {
    s.queue->try_push(std::string(r.sent));
    EXPECT_TRUE(eventually([&] { return xclip_out() == r.seen; })) << r.sent;
  }
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(s.got().empty()) << "our own writes came back";
}

TEST_F(ClipboardX11, OtherProgramsTextReportedOnce) {
  SyncThread s;
  xclip_in(dir, "hello");
  EXPECT_TRUE(eventually([&] { return s.got().size() == 1; }));
  xclip_in(dir, "hello");  // copied again, unchanged
  std::this_thread::sleep_for(700ms);
  xclip_in(dir, "x\ny");  // reported with the line ends texts cross in
  EXPECT_TRUE(eventually([&] { return s.got().size() == 2; }));
  xclip_in(dir, "z\r\nw");
  EXPECT_TRUE(eventually([&] { return s.got().size() == 3; }));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(s.got(), (std::vector<std::string>{"hello", "x\r\ny", "z\r\nw"}));
}

TEST_F(ClipboardX11, LargeTextsInChunksAndTheLimits) {
  SyncThread s;
  std::string big(MAX_WRITE_BYTES, 'q');
  big[12345] = 'Z';
  s.queue->try_push(std::string(big));
  EXPECT_TRUE(eventually([&] { return xclip_out() == big; }, 5000ms)) << "xclip read 1 MiB";
  // A reader of ours takes at most MAX_READ_UNITS, so that one is refused...
  auto reader = platform();
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->get_text().has_value());
  // ...and one unit less goes through, in chunks.
  big.pop_back();
  s.queue->try_push(std::string(big));
  EXPECT_TRUE(eventually([&] {
    auto read = reader->get_text();
    return read && *read == big;
  }));
  // One byte more is not written: the clipboard keeps what it had.
  auto direct = platform();
  EXPECT_FALSE(direct->set_text(std::string(MAX_WRITE_BYTES + 1, 'r')));
  EXPECT_TRUE(direct->set_text(std::string(MAX_WRITE_BYTES, 'r')));
}

TEST_F(ClipboardX11, ReadLimitInUtf16Units) {
  auto clip = platform();
  ASSERT_TRUE(clip);
  // xclip takes the clipboard in a child it leaves behind: wait for it.
  auto copy = [&](const std::string& text) {
    uint32_t before = clip->sequence();
    xclip_in(dir, text);
    ASSERT_TRUE(eventually([&] { return clip->sequence() != before; }));
  };
  // A read gives up on an owner that is slow to answer, as xclip is on a
  // loaded machine, so a text that fits is read until it comes.
  auto reads = [&](const std::string& text) { return eventually([&] { return clip->get_text() == text; }); };
  std::string fits(MAX_READ_UNITS, 'a');
  copy(fits);
  EXPECT_TRUE(reads(fits));
  copy(fits + "b");
  EXPECT_FALSE(clip->get_text().has_value());
  // U+1F600 counts two units.
  std::string two_units = std::string(MAX_READ_UNITS - 2, 'a') + "\xF0\x9F\x98\x80";
  copy(two_units);
  EXPECT_TRUE(reads(two_units));
  copy(std::string(MAX_READ_UNITS - 1, 'a') + "\xF0\x9F\x98\x80");
  EXPECT_FALSE(clip->get_text().has_value());
  copy("a\xFF\xC3" "b");  // not UTF-8: each bad byte reads as U+FFFD
  EXPECT_TRUE(reads("a\xEF\xBF\xBD\xEF\xBF\xBD" "b"));
}

TEST(ClipboardPair, TwoDisplaysKeptInStep) {
  vl_test::Xvfb a{64, 64};
  std::string da = a.display();
  vl_test::TempDir dir;
  std::shared_ptr<TextQueue> to_a, to_b;
  std::mutex m;
  SyncThread sa([&](std::string t) {
    std::lock_guard lock(m);
    if (to_b) to_b->try_push(std::move(t));
  });
  {
    vl_test::Xvfb b{64, 64};
    std::string db = b.display();
    SyncThread sb([&](std::string t) {
      std::lock_guard lock(m);
      if (to_a) to_a->try_push(std::move(t));
    });
    {
      std::lock_guard lock(m);
      to_a = sa.queue;
      to_b = sb.queue;
    }
    auto out_on = [](const std::string& d) {
      std::string out;
      vl_test::run_command("DISPLAY=" + d + " timeout 5 xclip -selection clipboard -o 2>/dev/null", &out);
      return out;
    };
    auto in_on = [&](const std::string& d, const std::string& text) {
      std::ofstream(dir / "t.txt", std::ios::binary) << text;
      vl_test::run_command("DISPLAY=" + d + " xclip -selection clipboard -i " + (dir / "t.txt").string() +
                           " >/dev/null 2>&1");
    };
    in_on(da, "from a");
    EXPECT_TRUE(eventually([&] { return out_on(db) == "from a"; }));
    in_on(db, "from b\n");
    EXPECT_TRUE(eventually([&] { return out_on(da) == "from b\n"; }));
    std::this_thread::sleep_for(800ms);
    // Each change crossed once; nothing bounced back.
    EXPECT_EQ(sa.got(), (std::vector<std::string>{"from a"}));
    EXPECT_EQ(sb.got(), (std::vector<std::string>{"from b\r\n"}));
    {
      std::lock_guard lock(m);
      to_a.reset();
      to_b.reset();
    }
  }
}

}  // namespace
