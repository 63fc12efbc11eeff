// The sync thread's rules on a clipboard held in memory.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <asio/io_context.hpp>

#include "vl_remote/clipboard.h"

namespace {

using namespace vl_remote::clipboard;
using namespace std::chrono_literals;

TEST(Crlf, LineEndsBecomeCrLfOrLf) {
  struct Row {
    std::string in, crlf, lf;
  } rows[] = {
      {"a\nb", "a\r\nb", "a\nb"},          {"a\r\nb", "a\r\nb", "a\nb"},   {"a\rb", "a\rb", "a\rb"},
      {"a\r\r\nb", "a\r\r\nb", "a\r\nb"}, {"\n\n", "\r\n\r\n", "\n\n"}, {"", "", ""},
      {"x\r", "x\r", "x\r"},                {"\r\n\n", "\r\n\r\n", "\n\n"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(crlf(r.in), r.crlf) << r.in;
    EXPECT_EQ(lf(r.in), r.lf) << r.in;
  }
}

// A clipboard in memory, shared by the test and the sync thread.
struct MemBoard {
  std::mutex m;
  std::optional<std::string> text;
  uint32_t seq = 1;
  std::vector<std::string> writes;
  void local_copy(std::optional<std::string> t) {
    std::lock_guard lock(m);
    text = std::move(t);
    ++seq;
  }
};

class MemClipboard : public Clipboard {
 public:
  explicit MemClipboard(std::shared_ptr<MemBoard> b) : b_(std::move(b)) {}
  std::optional<std::string> get_text() override {
    std::lock_guard lock(b_->m);
    return b_->text;
  }
  bool set_text(const std::string& t) override {
    if (t.size() > MAX_WRITE_BYTES) return false;
    std::lock_guard lock(b_->m);
    b_->text = crlf(t);
    b_->writes.push_back(*b_->text);
    ++b_->seq;
    return true;
  }
  uint32_t sequence() override {
    std::lock_guard lock(b_->m);
    return b_->seq;
  }

 private:
  std::shared_ptr<MemBoard> b_;
};

struct Reports {
  std::mutex m;
  std::vector<std::string> texts;
  std::vector<std::string> get() {
    std::lock_guard lock(m);
    return texts;
  }
};

struct Sync {
  std::shared_ptr<MemBoard> board = std::make_shared<MemBoard>();
  std::shared_ptr<Reports> reports = std::make_shared<Reports>();
  vl_core::StopFlag stop = vl_core::make_stop_flag();
  asio::io_context io;  // owns the queue's wake-up, which nobody awaits here
  std::shared_ptr<TextQueue> queue = std::make_shared<TextQueue>(io.get_executor(), 16);
  Sync() {
    auto b = board;
    auto r = reports;
    auto started = spawn_sync(queue, stop, [r](std::string t) {
      std::lock_guard lock(r->m);
      r->texts.push_back(std::move(t));
    }, [b] { return std::make_unique<MemClipboard>(b); });
    EXPECT_TRUE(started.ok());
  }
  void send(std::string text) { EXPECT_EQ(queue->try_push(std::move(text)), TextQueue::Push::Queued); }
  ~Sync() { stop->store(true); }
  static void pass() { std::this_thread::sleep_for(600ms); }  // two periods and a bit
};

TEST(ClipboardSync, LocalCopiesReportedOnceAndOwnWritesNotEchoed) {
  Sync s;
  s.board->local_copy("one");
  Sync::pass();
  s.board->local_copy("one");  // same text again
  Sync::pass();
  s.board->local_copy("");  // empty: not reported
  s.board->local_copy(std::nullopt);
  Sync::pass();
  s.send("from partner");
  Sync::pass();
  s.board->local_copy("from partner");  // copied again unchanged
  s.send("a\nb");
  Sync::pass();
  s.board->local_copy("a\r\nb");  // the clipboard's form of it differs
  Sync::pass();
  s.board->local_copy("two");
  Sync::pass();
  EXPECT_EQ(s.reports->get(), (std::vector<std::string>{"one", "a\r\nb", "two"}));
  std::lock_guard lock(s.board->m);
  EXPECT_EQ(s.board->writes, (std::vector<std::string>{"from partner", "a\r\nb"}));
}

TEST(ClipboardSync, OversizedPartnerTextDropped) {
  Sync s;
  s.send(std::string(MAX_WRITE_BYTES + 1, 'x'));
  s.send(std::string(MAX_WRITE_BYTES, 'y'));
  Sync::pass();
  std::lock_guard lock(s.board->m);
  ASSERT_EQ(s.board->writes.size(), 1u);
  EXPECT_EQ(s.board->writes[0].size(), MAX_WRITE_BYTES);
}

TEST(ClipboardSync, EndsOnStopAndOnClosedQueue) {
  // The thread holds the board; once it ends, the board is ours alone.
  {
    Sync s;
    std::weak_ptr<MemBoard> watch = s.board;
    s.board.reset();
    s.stop->store(true);
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(watch.expired());
  }
  {
    Sync s;
    std::weak_ptr<MemBoard> watch = s.board;
    s.board.reset();
    s.queue->close();  // stop stays clear
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(watch.expired());
  }
}

// A session that pushes after the thread has stopped is refused at once
// instead of filling a queue that nobody drains.
TEST(ClipboardSync, AStoppedThreadRefusesFurtherTexts) {
  Sync s;
  s.stop->store(true);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(s.queue->try_push("late"), TextQueue::Push::Gone);
}

}  // namespace
