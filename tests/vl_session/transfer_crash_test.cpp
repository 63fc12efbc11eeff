// A receiver process killed with SIGKILL in the middle of a transfer, then
// started again: the resumed transfer sends only what was not committed and
// the saved file is verified and byte-identical.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/run_async.h"
#include "support/temp_files.h"
#include "transfer_pair.h"
#include "vl_core/crypto.h"
#include "vl_session/session/transfer_job.h"
#include "vl_transfer/chunk.h"
#include "vl_transfer/state.h"

extern char** environ;

namespace vl_session::session {
namespace {

constexpr uint32_t MiB = 1 << 20;

// The child receiver: its pid and the pipe carrying its stdout.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;

  static Child start(const std::filesystem::path& folder) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    const std::string exe = TRANSFER_RECEIVER_CHILD, dir = folder.string();
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(dir.c_str()), nullptr};
    Child c;
    if (posix_spawn(&c.pid, exe.c_str(), &fa, nullptr, argv, environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    c.out = fdopen(fds[0], "r");
    return c;
  }
  std::string line() {
    char buf[512];
    if (!out || !fgets(buf, sizeof buf, out)) return {};
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  int wait() {
    int st = 0;
    waitpid(pid, &st, 0);
    if (out) fclose(out);
    out = nullptr;
    return st;
  }
};

JobResult<SendOutcome> send_to(uint16_t port, const std::filesystem::path& src, const SendOpts& opts,
                               const EventSink& sink = EventSink()) {
  return vl_test::run_async<JobResult<SendOutcome>>([&](asio::any_io_executor) -> asio::awaitable<JobResult<SendOutcome>> {
    auto conn = co_await vl_transport::tcp::connect({asio::ip::make_address("127.0.0.1"), port});
    if (!conn) co_return vl_core::fail(AnyError("connect failed"));
    vl_core::crypto::Key32 key;
    vl_core::crypto::random_bytes(key);
    auto secure = co_await vl_transport::secure::connect(std::move(conn).value(), key);
    if (!secure) co_return vl_core::fail(AnyError("handshake failed"));
    auto plain = vl_test::plain_of(std::move(secure).value());
    co_return co_await run_sender(std::move(plain), src, opts, sink);
  });
}

uint16_t port_of(const std::string& line) { return static_cast<uint16_t>(std::stoi(line.substr(5))); }

TEST(TransferCrash, ReceiverKilledMidTransferResumes) {
  vl_test::TempDir dir;
  // The first commit comes after 64 MiB; the rest must outlast the killer's
  // reaction time even on a fast loopback, or the receiver finishes first.
  const auto data = vl_test::random_bytes(128 * MiB + 3, 11);
  vl_test::write_file(dir / "big.bin", data);
  std::filesystem::path folder;
  bool killed = false;
  // A receiver that finishes before the killer reacts (a loaded machine can
  // hold the killer's thread that long) proves nothing: start over in a new
  // folder, a few times at most.
  for (int attempt = 0; attempt < 3 && !killed; ++attempt) {
    folder = dir / ("in" + std::to_string(attempt));
    const auto store = vl_transfer::SidecarStore::for_part(folder / "big.bin.vlpart");
    SendOpts opts;
    opts.chunk_size = MiB;
    opts.control.emplace();
    auto child = Child::start(folder);
    ASSERT_GT(child.pid, 0);
    const auto first_port = port_of(child.line());

    // Once a commit has reached the sidecar, hold the sender and kill the receiver.
    std::thread killer([&] {
      for (int i = 0; i < 15000; ++i) {
        auto saved = store.load();
        if (saved.ok() && *saved && (*saved)->bitmap.count_set() > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      opts.control->set_paused(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      kill(child.pid, SIGKILL);
      opts.control->cancel();
    });
    auto first = send_to(first_port, dir / "big.bin", opts);
    killer.join();
    const int st = child.wait();
    // A receiver that finished and was killed while it waited for more
    // left the whole file and no part: that try proves nothing either.
    killed = WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL && std::filesystem::exists(folder / "big.bin.vlpart");
    if (killed) {
      ASSERT_FALSE(first.ok());
    }
  }
  ASSERT_TRUE(killed) << "the receiver finished before it was killed, three times";
  const auto part = folder / "big.bin.vlpart";
  const auto store = vl_transfer::SidecarStore::for_part(part);

  // Every chunk the sidecar marks present holds the source's bytes.
  auto saved = store.load();
  ASSERT_TRUE(saved.ok() && *saved);
  const auto& bitmap = (*saved)->bitmap;
  const uint32_t committed = bitmap.count_set();
  ASSERT_GT(committed, 0u);
  ASSERT_LT(committed, bitmap.chunks());
  const auto on_disk = vl_test::read_file(part);
  for (uint32_t i = 0; i < bitmap.chunks(); ++i) {
    if (!bitmap.is_set(i)) continue;
    const auto r = vl_transfer::chunk_range(i, data.size(), MiB);
    ASSERT_TRUE(std::equal(data.begin() + r.offset, data.begin() + r.offset + r.length, on_disk.begin() + r.offset))
        << "chunk " << i;
  }

  auto again = Child::start(folder);
  const auto second_port = port_of(again.line());
  SendOpts resume;
  resume.chunk_size = MiB;
  auto second = send_to(second_port, dir / "big.bin", resume);
  EXPECT_EQ(again.line(), "verified");
  again.wait();
  ASSERT_TRUE(second.ok()) << second.error().full_text();
  const auto* done = second->get_if<SendOutcome::Completed>();
  ASSERT_TRUE(done);
  uint64_t committed_bytes = 0;
  for (uint32_t i = 0; i < bitmap.chunks(); ++i)
    if (bitmap.is_set(i)) committed_bytes += vl_transfer::chunk_range(i, data.size(), MiB).length;
  EXPECT_EQ(done->bytes_sent, data.size() - committed_bytes) << "only the missing chunks travel";
  EXPECT_EQ(done->root, vl_core::crypto::blake3(data));
  EXPECT_EQ(vl_test::read_file(folder / "big.bin"), data);
  EXPECT_FALSE(std::filesystem::exists(part));
}

// Killed at varied points around the end of a transfer (last chunks, the
// whole-file check, the rename): what is left is either the verified file in
// place or a partial file that a second job completes; never a file at the
// final name with other bytes.
TEST(TransferCrash, ReceiverKilledWhileFinishingLeavesOldOrNewState) {
  vl_test::TempDir dir;
  const auto data = vl_test::random_bytes(6 * MiB + 5, 12);
  vl_test::write_file(dir / "small.bin", data);
  int placed = 0, resumed = 0;
  for (int delay_us : {0, 1000, 5000, 10000, 20000, 30000, 40000, 60000, 80000, 150000}) {
    const auto folder = dir / ("in" + std::to_string(delay_us));
    const auto sidecar = folder / "small.bin.vlpart.vlstate";
    SendOpts opts;
    opts.chunk_size = MiB;
    auto child = Child::start(folder);
    ASSERT_GT(child.pid, 0);
    const auto port = port_of(child.line());
    std::thread killer([&] {
      // The receiver has opened its partial file: the chunks follow at once.
      for (int i = 0; i < 2000 && !std::filesystem::exists(sidecar); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      kill(child.pid, SIGKILL);
    });
    (void)send_to(port, dir / "small.bin", opts);
    killer.join();
    child.wait();

    const auto final_path = folder / "small.bin";
    if (std::filesystem::exists(final_path)) {
      EXPECT_EQ(vl_test::read_file(final_path), data) << delay_us;
      ++placed;
      continue;
    }
    auto again = Child::start(folder);
    auto second = send_to(port_of(again.line()), dir / "small.bin", opts);
    EXPECT_EQ(again.line(), "verified") << delay_us;
    again.wait();
    ASSERT_TRUE(second.ok()) << delay_us << ": " << second.error().full_text();
    EXPECT_EQ(vl_test::read_file(final_path), data) << delay_us;
    EXPECT_FALSE(std::filesystem::exists(folder / "small (1).bin")) << "the partial was found again";
    ++resumed;
  }
  std::printf("killed runs: %d left the file placed, %d resumed\n", placed, resumed);
}

// A file of one chunk killed at varied points of its short life: the folder
// holds the verified file at its name or nothing at all, no partial file or
// sidecar, and a second job places it at its own name.
TEST(TransferCrash, OneChunkFileKilledLeavesTheFileOrNothing) {
  vl_test::TempDir dir;
  const auto data = vl_test::random_bytes(64 * 1024 + 9, 13);
  vl_test::write_file(dir / "one.bin", data);
  int placed = 0, absent = 0;
  for (int delay_us : {0, 50, 100, 200, 300, 500, 800, 1200, 2000, 5000}) {
    const auto folder = dir / ("in" + std::to_string(delay_us));
    SendOpts opts;
    opts.chunk_size = MiB;
    auto child = Child::start(folder);
    ASSERT_GT(child.pid, 0);
    const auto port = port_of(child.line());
    // The receiver has its state for the file once the sender starts sending.
    std::atomic<bool> started{false};
    const EventSink sink([&](Event e) {
      if (e.get_if<Event::TransferStarted>()) started = true;
    });
    std::thread killer([&] {
      for (int i = 0; i < 20000 && !started; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      kill(child.pid, SIGKILL);
    });
    (void)send_to(port, dir / "one.bin", opts, sink);
    killer.join();
    child.wait();

    std::vector<std::string> left;
    if (std::filesystem::exists(folder))
      for (const auto& e : std::filesystem::directory_iterator(folder)) left.push_back(e.path().filename().string());
    if (left.empty()) {
      ++absent;
    } else {
      EXPECT_EQ(left, std::vector<std::string>{"one.bin"}) << delay_us;
      EXPECT_EQ(vl_test::read_file(folder / "one.bin"), data) << delay_us;
      ++placed;
      continue;
    }
    auto again = Child::start(folder);
    auto second = send_to(port_of(again.line()), dir / "one.bin", opts);
    EXPECT_EQ(again.line(), "verified") << delay_us;
    again.wait();
    ASSERT_TRUE(second.ok()) << delay_us << ": " << second.error().full_text();
    EXPECT_EQ(vl_test::read_file(folder / "one.bin"), data) << delay_us;
  }
  std::printf("killed runs: %d left the file placed, %d left nothing\n", placed, absent);
}

}  // namespace
}  // namespace vl_session::session
