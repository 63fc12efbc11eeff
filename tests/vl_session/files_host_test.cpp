// Files inside a host session: uploads into the receive folder, pushes to the
// viewer, and the host sender's table, through the whole host loop.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "event_log.h"
#include "files_viewer.h"
#include "support/b3sum.h"
#include "support/runtime.h"
#include "support/temp_dir.h"

namespace {

using namespace vl_test;
using vl_session::Event;
using files::RowState;
namespace fs = std::filesystem;

fs::path make_file(const fs::path& p, size_t size, uint8_t seed = 1) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 131 + seed) ^ (i >> 9));
  for (size_t left = size; left > 0;) {
    const size_t n = std::min(left, block.size());
    f.write(block.data(), std::streamsize(n));
    left -= n;
  }
  return p;
}

struct Session {
  TempDir recv;
  TempDir src;
  EventLog log;
  std::optional<files::HostSender> sender;
};

HostSetup upload_setup(Session& s, bool upload_grant = true) {
  HostSetup h;
  h.opts.grants = grants_of(false, false, upload_grant);
  h.opts.files = files::HostFiles{s.recv.path(), s.log.sink()};
  auto [sender, outbox] = files::host_sender();
  s.sender = sender;
  h.opts.outbox.emplace(std::move(outbox));
  return h;
}

// Runs `body` against a host session over the in-memory pipe, with a file viewer attached.
void with_session(Session& s, std::function<asio::awaitable<void>(HostRun&, FileViewer&)> body,
                  bool upload_grant = true) {
  Runtime rt(4);
  run_void(rt, [](Session& s, auto body, bool upload_grant) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto run = co_await start_host_pipe(upload_setup(s, upload_grant));
    FileViewer v(ex);
    v.attach(ex, run.viewer);
    co_await body(run, v);  // the body ends the session itself
  }(s, std::move(body), upload_grant));
}

TEST(FilesHost, UploadsLandVerifiedUnderFreeNames) {
  Session s;
  with_session(s, [&](HostRun& run, FileViewer& v) -> asio::awaitable<void> {
    make_file(s.recv / "taken.txt", 3);
    const auto empty = make_file(s.src / "empty.dat", 0);
    const auto big = make_file(s.src / "big.bin", 20 * 1024 * 1024 + 77);
    const auto taken = make_file(s.src / "taken.txt", 5000, 9);
    v.upload(1, empty, "empty.dat");
    v.upload(2, big, "sub/dir/big.bin");
    v.upload(3, taken, "taken.txt");
    EXPECT_TRUE(co_await v.run_until([&] { return v.upload_done.size() == 3; }));
    EXPECT_EQ(v.upload_done[1], (Ev::UploadDone{1, true, "saved", "empty.dat"}));
    EXPECT_EQ(v.upload_done[2], (Ev::UploadDone{2, true, "saved", "sub/dir/big.bin"}));
    EXPECT_EQ(v.upload_done[3], (Ev::UploadDone{3, true, "saved", "taken (1).txt"}));
    EXPECT_EQ(b3sum(s.recv / "sub/dir/big.bin"), b3sum(big));
    EXPECT_EQ(b3sum(s.recv / "taken (1).txt"), b3sum(taken));
    EXPECT_EQ(fs::file_size(s.recv / "taken.txt"), 3u);
    EXPECT_EQ(fs::file_size(s.recv / "empty.dat"), 0u);
    // The empty file was acknowledged at once with 0 bytes; the big one each
    // time 256 KiB more had arrived, that is within one piece after each
    // 256 KiB (pieces follow the link's pace), and at its end.
    std::vector<uint64_t> acks;
    for (const auto& e : v.events)
      if (auto* a = std::get_if<Ev::UploadAck>(&e.v); a && a->transfer == 2) acks.push_back(a->bytes);
    EXPECT_FALSE(acks.empty());
    if (!acks.empty()) EXPECT_EQ(acks.back(), 20u * 1024 * 1024 + 77);
    for (size_t i = 0; i + 1 < acks.size(); ++i) {
      const uint64_t from = i == 0 ? 0 : acks[i - 1];
      EXPECT_GE(acks[i] - from, 262'144u) << "ack " << i;
      EXPECT_LT(acks[i] - from, 262'144u + 65'536u) << "ack " << i;
    }
    auto verified = s.log.of<Event::TransferVerified>();
    EXPECT_EQ(verified.size(), 3u);
    EXPECT_EQ(s.log.of<Event::TransferStarted>().size(), 3u);
    for (const auto& ev : verified)
      if (ev.name == "sub/dir/big.bin") {
        EXPECT_EQ(ev.root_hash, b3sum(big));
      }
    for (auto& p : fs::recursive_directory_iterator(s.recv.path()))
      EXPECT_NE(p.path().extension(), ".vorlan-part") << p.path();
    run.stop->store(true);
    auto r = co_await host_result(run);
    EXPECT_TRUE(r && r->ok());
  });
}

TEST(FilesHost, UploadsWithNamesOfUpTo255BytesArrive) {
  Session s;
  with_session(s, [&](HostRun& run, FileViewer& v) -> asio::awaitable<void> {
    const auto src = make_file(s.src / "long.bin", 100'000, 5);
    std::map<uint64_t, std::string> names;
    for (size_t len = 244; len <= 255; ++len) {
      names[len] = std::string(len - 4, 'L') + ".bin";
      v.upload(len, src, names[len]);
    }
    EXPECT_TRUE(co_await v.run_until([&] { return v.upload_done.size() == names.size(); }));
    for (const auto& [id, name] : names) {
      EXPECT_EQ(v.upload_done[id], (Ev::UploadDone{id, true, "saved", name})) << name.size();
      EXPECT_EQ(b3sum(s.recv / name), b3sum(src)) << name.size();
    }
    run.stop->store(true);
    auto r = co_await host_result(run);
    EXPECT_TRUE(r && r->ok());
  });
}

TEST(FilesHost, UploadRefusals) {
  Session s;
  with_session(s, [&](HostRun& run, FileViewer& v) -> asio::awaitable<void> {
    v.cmd(Cmd::UploadStart{20, std::nullopt, "../escape", 10});
    v.cmd(Cmd::UploadStart{21, std::nullopt, "a/b\\c", 10});
    v.cmd(Cmd::Fs{4, remote::FsRequest::Roots{}});
    v.cmd(Cmd::Download{5, "/etc/passwd"});
    for (uint64_t id = 1; id <= 7; ++id) v.cmd(Cmd::UploadStart{id, std::nullopt, "f" + std::to_string(id), 10});
    v.cmd(Cmd::UploadStart{3, std::nullopt, "again", 10});
    EXPECT_TRUE(co_await v.run_until([&] { return v.upload_done.size() == 4 && v.events.size() >= 7; }, 2000ms));
    const std::string busy = "too many files at once; try again in a moment";
    EXPECT_EQ(v.upload_done[7], (Ev::UploadDone{7, false, busy, std::nullopt}));
    EXPECT_EQ(v.upload_done[3], (Ev::UploadDone{3, false, busy, std::nullopt}));
    EXPECT_EQ(v.upload_done[20].message, "'..' is not a valid file name");
    EXPECT_EQ(v.upload_done[21].message, "'b\\c' is not a valid file name");
    EXPECT_EQ(v.upload_done.size(), 4u);
    const auto privacy = std::string(files::PRIVACY_TEXT);
    EXPECT_EQ(v.events[3], Ev(Ev::Fs{4, remote::FsResponse(remote::FsResponse::Error{privacy})}));
    EXPECT_EQ(v.events[4], Ev(Ev::DownloadFailed{5, privacy}));
    // Cancelled: its partial file goes and the application hears who stopped it.
    EXPECT_TRUE(fs::exists(s.recv / "f1.vorlan-part"));
    v.cmd(Cmd::CancelTransfer{1});
    EXPECT_TRUE(co_await eventually([&] { return s.log.count<Event::TransferFailed>() == 1; }));
    auto failed = s.log.of<Event::TransferFailed>();
    EXPECT_TRUE(!failed.empty() && failed[0].name == "f1" && failed[0].message == "The sender cancelled it.");
    EXPECT_FALSE(fs::exists(s.recv / "f1.vorlan-part"));
    // The session's end takes the other five with it.
    run.stop->store(true);
    auto r = co_await host_result(run);
    EXPECT_TRUE(r && r->ok());
    EXPECT_EQ(s.log.count<Event::TransferFailed>(), 6u);
    for (auto& p : fs::directory_iterator(s.recv.path())) ADD_FAILURE() << "left behind: " << p.path();
  });
}

// A write that fails ends its upload with the answer and the event, leaves no
// partial file, drops the pieces still on the way, and frees the upload's id
// and slot by the time the viewer hears of it: a new start under that id is
// taken at once.
TEST(FilesHost, FailedWriteFreesTheUploadAtItsAnswer) {
  Session s;
  with_session(s, [&](HostRun& run, FileViewer& v) -> asio::awaitable<void> {
    const std::vector<uint8_t> too_much(20, 7), late(4, 8), abc{'a', 'b', 'c'};
    auto piece = [&](uint64_t id, const std::vector<uint8_t>& d) {
      v.tx.send(stream::KIND_CHUNK, remote::encode_file_chunk(id, d));
    };
    // Five more uploads hold the other slots, so a slot the failure kept would refuse the restart.
    for (uint64_t id = 1; id <= 5; ++id) v.cmd(Cmd::UploadStart{id, std::nullopt, "hold" + std::to_string(id), 10});
    v.cmd(Cmd::UploadStart{9, std::nullopt, "over.bin", 10});
    piece(9, too_much);
    piece(9, late);
    EXPECT_TRUE(co_await v.run_until([&] { return v.upload_done.contains(9); }, 5000ms));
    EXPECT_EQ(v.upload_done[9], (Ev::UploadDone{9, false, "more data arrived than the file's size", std::nullopt}));
    EXPECT_FALSE(fs::exists(s.recv / "over.bin.vorlan-part"));
    v.upload_done.clear();
    v.cmd(Cmd::UploadStart{9, std::nullopt, "again.bin", 3});
    piece(9, abc);
    v.cmd(Cmd::UploadEnd{9, vl_core::hex_encode(vl_core::crypto::blake3(abc))});
    EXPECT_TRUE(co_await v.run_until([&] { return v.upload_done.contains(9); }, 5000ms));
    EXPECT_EQ(v.upload_done[9], (Ev::UploadDone{9, true, "saved", "again.bin"}));
    EXPECT_EQ(fs::file_size(s.recv / "again.bin"), 3u);
    auto failed = s.log.of<Event::TransferFailed>();
    EXPECT_TRUE(failed.size() == 1 && failed[0].name == "over.bin");
    run.stop->store(true);
    auto r = co_await host_result(run);
    EXPECT_TRUE(r && r->ok());
    EXPECT_EQ(s.log.count<Event::TransferFailed>(), 6u);
    EXPECT_EQ(s.log.count<Event::TransferVerified>(), 1u);
  });
}

// A viewer that sends an upload slowly: the application hears of its
// progress at most every 250 ms, not once per chunk.
TEST(FilesHost, UploadProgressIsReportedAtMostEveryQuarterSecond) {
  Session s;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> progress_at;
  auto log_sink = s.log.sink();
  HostSetup h = upload_setup(s);
  h.opts.files->sink = vl_session::EventSink([&, log_sink](Event e) {
    if (e.is<Event::TransferProgress>()) {
      std::lock_guard lock(mu);
      progress_at.push_back(std::chrono::steady_clock::now());
    }
    log_sink(std::move(e));
  });
  constexpr int CHUNKS = 8;
  constexpr size_t PIECE = 64 * 1024;
  Runtime rt(4);
  run_void(rt, [](HostSetup h, Session& s) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto run = co_await start_host_pipe(std::move(h));
    FileViewer v(ex);
    v.attach(ex, run.viewer);
    v.cmd(Cmd::UploadStart{9, std::nullopt, "slow.bin", CHUNKS * PIECE});
    const std::vector<uint8_t> piece(PIECE, 0x5a);
    asio::steady_timer pause(ex);
    for (int i = 0; i < CHUNKS; ++i) {
      pause.expires_after(150ms);
      co_await pause.async_wait(asio::use_awaitable);
      v.tx.send(stream::DesktopMsg{stream::KIND_CHUNK, remote::encode_file_chunk(9, piece)});
    }
    EXPECT_TRUE(co_await eventually([&] { return fs::exists(s.recv / "slow.bin.vorlan-part") &&
                                                  fs::file_size(s.recv / "slow.bin.vorlan-part") == CHUNKS * PIECE; }));
    run.stop->store(true);
    auto r = co_await host_result(run);
    EXPECT_TRUE(r && r->ok());
  }(std::move(h), s));

  std::lock_guard lock(mu);
  // Chunks 150 ms apart over 1.2 s: without the limit every chunk would report.
  EXPECT_GE(progress_at.size(), 2u);
  EXPECT_LT(progress_at.size(), size_t{CHUNKS});
  for (size_t i = 1; i < progress_at.size(); ++i)
    EXPECT_GE(progress_at[i] - progress_at[i - 1], 240ms) << "between reports " << i - 1 << " and " << i;
}

TEST(FilesHost, UploadWithoutTheGrantIsRefused) {
  Session s;
  with_session(s, [&](HostRun& run, FileViewer& v) -> asio::awaitable<void> {
    v.cmd(Cmd::UploadStart{1, std::nullopt, "x", 1});
    EXPECT_TRUE(co_await v.run_until([&] { return v.upload_done.size() == 1; }, 2000ms));
    EXPECT_EQ(v.upload_done[1].message, "this session may not send files to this computer");
    run.stop->store(true);
    co_await host_result(run);
  }, false);
}

TEST(FilesHost, PushesWaitForAcceptSendsAndTakeThreeSlots) {
  Session s;
  with_session(s, [&](HostRun& run, FileViewer& v) -> asio::awaitable<void> {
    v.answer_pushes = false;
    auto& sender = *s.sender;
    const auto early = sender.send(make_file(s.src / "early.txt", 10), "early.txt");
    std::vector<fs::path> srcs;
    for (int i = 0; i < 4; ++i) srcs.push_back(make_file(s.src / ("p" + std::to_string(i)), 3 * 1024 * 1024 + i, uint8_t(i)));
    EXPECT_TRUE(co_await v.run_until([&] { return !sender.transfers().empty(); }, 2000ms));
    EXPECT_EQ(sender.transfers()[0].state, RowState::failed(files::NOT_ACCEPTED));
    EXPECT_EQ(sender.transfers()[0].id, early);
    EXPECT_FALSE(sender.can_send());
    v.cmd(Cmd::AcceptSends{});
    co_await v.run_until([&] { return sender.can_send(); }, 200ms);
    EXPECT_TRUE(sender.can_send());
    std::vector<uint64_t> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(sender.send(srcs[i], "p" + std::to_string(i)));
    const auto folder = sender.send(s.src.path(), "folder");
    // Three read to their end and wait for the viewer's answer; the fourth waits.
    EXPECT_TRUE(co_await v.run_until([&] {
      size_t ended = 0;
      for (auto& [id, p] : v.pushed) ended += p.end_hash.has_value();
      return ended == 3;
    }));
    auto rows = sender.transfers();
    EXPECT_EQ(rows.size(), 6u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rows[1 + i].state, RowState::active());
    EXPECT_EQ(rows[4].state, RowState::waiting());
    EXPECT_EQ(rows[5].state, RowState::failed("the file cannot be read"));
    EXPECT_EQ(rows[5].id, folder);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(*v.pushed[ids[i]].end_hash, b3sum(srcs[i]));
    v.answer(ids[0]);
    v.answer_pushes = true;
    EXPECT_TRUE(co_await v.run_until([&] { return v.pushed[ids[3]].end_hash.has_value(); }));
    EXPECT_EQ(*v.pushed[ids[3]].end_hash, b3sum(srcs[3]));
    v.answer(ids[1]);
    v.answer(ids[2]);
    EXPECT_TRUE(co_await v.run_until([&] {
      auto rows = sender.transfers();
      return std::all_of(rows.begin() + 1, rows.begin() + 5, [](auto& r) { return r.state == RowState::done(); });
    }));
    rows = sender.transfers();
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(rows[1 + i].state, RowState::done());
      EXPECT_EQ(rows[1 + i].done, rows[1 + i].size);
    }
    EXPECT_TRUE(co_await eventually([&] { return s.log.count<Event::Note>() == 4; }));
    EXPECT_EQ(s.log.of<Event::Note>()[0].text, "p0 was sent to the other computer");
    sender.clear_finished();
    EXPECT_TRUE(sender.transfers().empty());
    run.stop->store(true);
    co_await host_result(run);
  });
}

TEST(FilesHost, AfterTheSessionEveryPushFailsVisibly) {
  Session s;
  with_session(s, [&](HostRun& run, FileViewer& v) -> asio::awaitable<void> {
    v.answer_pushes = false;
    auto& sender = *s.sender;
    v.cmd(Cmd::AcceptSends{});
    co_await v.run_until([&] { return sender.can_send(); }, 2000ms);
    sender.send(make_file(s.src / "slow.bin", 8 * 1024 * 1024), "slow.bin");
    co_await v.run_until([&] { return !v.pushed.empty(); }, 2000ms);
    run.stop->store(true);
    auto r = co_await host_result(run);
    EXPECT_TRUE(r && r->ok());
    EXPECT_FALSE(sender.can_send());
    const auto late = sender.send(s.src / "slow.bin", "late.bin");
    auto rows = sender.transfers();
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].state, RowState::failed("the session ended"));
    EXPECT_EQ(rows[1].state, RowState::failed("the session ended"));
    EXPECT_EQ(rows[1].id, late);
    EXPECT_EQ(rows[1].name, "late.bin");
  });
}

// One big upload over a real secure channel on 127.0.0.1.
TEST(FilesHost, OneGibibyteUploadOverTheSecureChannel) {
  Session s;
  Runtime rt(4);
  const auto big = make_file(s.src / "huge.bin", size_t(1) << 30, 42);
  run_void(rt, [](Session& s, fs::path big) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto run = co_await start_host_secure(upload_setup(s));
    FileViewer v(ex);
    v.attach(ex, run.viewer);
    v.upload(1, big, "huge.bin");
    EXPECT_TRUE(co_await v.run_until([&] { return v.upload_done.size() == 1; }, 30000ms));
    EXPECT_EQ(v.upload_done[1], (Ev::UploadDone{1, true, "saved", "huge.bin"}));
    run.stop->store(true);
    co_await host_result(run);
  }(s, big));
  EXPECT_EQ(b3sum(s.recv / "huge.bin"), b3sum(big));
}

}  // namespace
