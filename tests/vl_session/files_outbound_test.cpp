// Outbound sending: the 2 MiB window, the three slots, and the row rules.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/b3sum.h"
#include "support/temp_dir.h"
#include "vl_core/crypto.h"
#include "vl_core/hex.h"
#include "vl_proto/remote/frame_update.h"
#include "vl_session/files/outbound.h"

namespace {

using namespace vl_session::files;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct TestBoard {
  std::mutex mu;
  vl_session::files::Rows rows;
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(mu);
    return f(rows);
  }
  FileTransfer row(uint64_t id) {
    std::lock_guard lock(mu);
    const FileTransfer* r = rows.find(id);
    return r ? *r : FileTransfer{};
  }
};

struct Results {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<uint64_t, SendResult>> got;
  // Detached sender threads may outlive a test: they hold the results, not the test.
  static DoneSink sink(std::shared_ptr<Results> self) {
    return [self](uint64_t id, SendResult r) {
      std::lock_guard lock(self->mu);
      self->got.emplace_back(id, std::move(r));
      self->cv.notify_all();
    };
  }
  bool wait(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return got.size() >= n; });
  }
};

struct Fixture {
  asio::io_context io;
  vl_session::stream::WriterQueue wq = vl_session::stream::WriterQueue::make(io.get_executor());
  std::shared_ptr<TestBoard> board = std::make_shared<TestBoard>();
  vl_core::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Results> shared_results = std::make_shared<Results>();
  Results& results = *shared_results;
  Outbound<TestBoard> out{board, HOST_SEND_WIRE, wq.tx, stop, Results::sink(shared_results)};
  ~Fixture() { stop->store(true); }
  vl_test::TempDir dir;

  fs::path file(const std::string& name, size_t size) {
    std::ofstream f(dir / name, std::ios::binary);
    for (size_t i = 0; i < size; ++i) f.put(char(i * 7 + name.size()));
    return dir / name;
  }
  void job(uint64_t id, const fs::path& p) {
    add_row(*board, FileTransfer{RowState::waiting(), p.filename().string(), id, 0, 0, true});
    out.enqueue(SendJob{p, p.filename().string(), id});
  }
  // Data bytes of kind-3 messages queued so far, and the JSON texts.
  uint64_t data = 0;
  std::vector<std::string> texts;
  void take() {
    while (auto m = wq.rx.try_receive()) {
      if (m->kind == vl_session::stream::KIND_CHUNK) data += m->body.size() - 8;
      else texts.emplace_back(m->body.begin(), m->body.end());
    }
  }
  // Takes what is queued until `bytes` of data have come, then a while
  // longer so that a sender going past them would be seen.
  void take_until(uint64_t bytes) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (take(); data < bytes && std::chrono::steady_clock::now() < end; take()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    take();
  }
};

TEST(FilesOutbound, WindowStallsASenderWithoutAcknowledgements) {
  Fixture fx;
  const auto p = fx.file("big.bin", 5 * 1024 * 1024 + 123);
  fx.job(1, p);
  fx.out.pump();
  fx.take_until(SEND_WINDOW);
  EXPECT_EQ(fx.data, SEND_WINDOW);
  EXPECT_EQ(fx.board->row(1).state, RowState::active());
  // An ack past what was sent counts only up to it: the row shows what was
  // sent, and the window opens by exactly one more window, not to the end.
  fx.out.acknowledge(1, UINT64_MAX);
  EXPECT_EQ(fx.board->row(1).done, SEND_WINDOW);
  fx.take_until(2 * SEND_WINDOW);
  EXPECT_EQ(fx.data, 2 * SEND_WINDOW);
  // A late, smaller ack lowers nothing.
  fx.out.acknowledge(1, 1000);
  EXPECT_EQ(fx.board->row(1).done, SEND_WINDOW);
  // Acknowledging what arrived carries the file to its end.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!fx.results.wait(1, 20ms) && std::chrono::steady_clock::now() < end) {
    fx.take();
    fx.out.acknowledge(1, fx.data);
  }
  ASSERT_TRUE(fx.results.wait(1));
  fx.take();
  EXPECT_EQ(fx.data, fs::file_size(p));
  fx.out.acknowledge(1, UINT64_MAX);
  EXPECT_EQ(fx.board->row(1).done, fx.board->row(1).size);
  std::lock_guard lock(fx.results.mu);
  EXPECT_EQ(fx.results.got[0].second.value(), vl_test::b3sum(p));
}

TEST(FilesOutbound, AFourthFileWaitsForAFinalAnswer) {
  Fixture fx;
  for (uint64_t id = 1; id <= 4; ++id) fx.job(id, fx.file("f" + std::to_string(id), 1000));
  fx.out.pump();
  EXPECT_EQ(fx.out.active_count(), 3u);
  EXPECT_EQ(fx.board->row(4).state, RowState::waiting());
  ASSERT_TRUE(fx.results.wait(3));
  std::vector<std::pair<uint64_t, SendResult>> got;
  {
    std::lock_guard lock(fx.results.mu);
    got = fx.results.got;
  }
  // Finished reading is not enough: the slot stays taken until the peer answers.
  for (auto& [id, r] : got) fx.out.finish(id, std::move(r));
  EXPECT_EQ(fx.board->row(4).state, RowState::waiting());
  EXPECT_TRUE(fx.out.release(2));
  fx.out.pump();
  EXPECT_EQ(fx.board->row(4).state, RowState::active());
  EXPECT_FALSE(fx.out.release(2));
}

TEST(FilesOutbound, RowRules) {
  Fixture fx;
  const auto p = fx.file("a", 10);
  fx.job(1, p);
  fx.job(2, p);
  fx.out.pump();
  fx.take();
  fx.texts.clear();
  // Cancelling: the row says so and the peer hears of it; an unknown id changes nothing.
  fx.out.cancel(1);
  fx.out.cancel(99);
  fx.take();
  EXPECT_EQ(fx.texts, std::vector<std::string>{"{\"t\":\"send_cancel\",\"transfer\":1}"});
  EXPECT_EQ(fx.board->row(1).state, RowState::cancelled());
  // A sender's error for a cancelled file changes nothing; for an active one it fails the row.
  fx.out.finish(1, vl_core::fail(vl_core::AnyError("cancelled")));
  EXPECT_EQ(fx.board->row(1).state, RowState::cancelled());
  fx.out.finish(2, vl_core::fail(vl_core::AnyError::caused_by("cannot open x", vl_core::AnyError("gone"))));
  EXPECT_EQ(fx.board->row(2).state, RowState::failed("cannot open x: gone"));
  set_row_state(*fx.board, 2, RowState::done());
  EXPECT_EQ(fx.board->row(2).state, RowState::failed("cannot open x: gone"));
}

// A thread the system will not start must not keep its slot for the rest of
// the session: the announced file is withdrawn and its row fails.
TEST(FilesOutbound, AThreadThatCannotStartFreesItsSlot) {
  Fixture fx;
  fx.out.set_spawner([](std::filesystem::path, uint64_t, std::shared_ptr<SendCtl>, vl_core::StopFlag,
                        vl_session::stream::MsgSender, DoneSink) -> vl_core::Status<vl_core::AnyError> {
    return vl_core::fail(vl_core::AnyError("Resource temporarily unavailable"));
  });
  for (uint64_t id = 1; id <= 4; ++id) fx.job(id, fx.file("t" + std::to_string(id), 10));
  fx.out.pump();
  EXPECT_EQ(fx.out.active_count(), 0u);
  for (uint64_t id = 1; id <= 4; ++id)
    EXPECT_EQ(fx.board->row(id).state,
              RowState::failed("could not start a file transfer thread: Resource temporarily unavailable"));
  fx.take();
  EXPECT_EQ(fx.texts.size(), 8u);  // each announced, then withdrawn
  EXPECT_EQ(fx.texts[1], "{\"t\":\"send_cancel\",\"transfer\":1}");
}

TEST(FilesOutbound, EmptyFileSendsNoChunk) {
  Fixture fx;
  const auto p = fx.file("empty", 0);
  fx.job(5, p);
  fx.out.pump();
  ASSERT_TRUE(fx.results.wait(1));
  std::pair<uint64_t, SendResult> r = [&] {
    std::lock_guard lock(fx.results.mu);
    return fx.results.got[0];
  }();
  fx.out.finish(r.first, std::move(r.second));
  fx.take();
  EXPECT_EQ(fx.data, 0u);
  EXPECT_EQ(fx.texts, (std::vector<std::string>{
                          "{\"t\":\"send_start\",\"transfer\":5,\"name\":\"empty\",\"size\":0}",
                          "{\"t\":\"send_end\",\"transfer\":5,\"blake3\":\"" + vl_test::b3sum(p) + "\"}"}));
}

}  // namespace
