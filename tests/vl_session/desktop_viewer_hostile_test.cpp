// The viewer loop's file transfers against a hostile host written by hand,
// over a secure channel on 127.0.0.1: a host that acknowledges data it was
// never sent, and one that offers files without end under long names. The
// viewer must hold what it queues and what it shows to a bound of its own.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "hostile_host.h"
#include "support/b3sum.h"
#include "support/runtime.h"
#include "support/temp_dir.h"
#include "vl_session/desktop/viewer.h"
#include "vl_session/desktop/viewer_transfers.h"
#include "vl_session/files/outbound.h"
#include "vl_session/files/receiving.h"

namespace {

using namespace vl_test;
namespace fs = std::filesystem;
namespace files = vl_session::files;
using desktop::RemoteView;
using desktop::RemoteViewState;
using files::FileTransfer;
using files::RowState;

// What the host hears, gathered by a task of its own so that the host keeps
// reading while it writes.
struct Heard {
  std::mutex mu;
  std::vector<Cmd> cmds;
  std::map<uint64_t, uint64_t> data;  // file bytes per transfer
  bool ended = false;

  template <typename C>
  std::vector<C> all() {
    std::lock_guard lock(mu);
    std::vector<C> out;
    for (const auto& c : cmds)
      if (auto* x = std::get_if<C>(&c.v)) out.push_back(*x);
    return out;
  }
  uint64_t bytes(uint64_t transfer) {
    std::lock_guard lock(mu);
    return data[transfer];
  }
};

asio::awaitable<void> listen(vl_transport::BoxedReader r, std::shared_ptr<Heard> heard) {
  for (;;) {
    auto m = co_await stream::read_msg(*r);
    if (!m.ok() || !*m) break;
    std::lock_guard lock(heard->mu);
    if ((*m)->kind == stream::KIND_CHUNK) {
      auto ch = remote::decode_file_chunk((*m)->body);
      if (ch.ok()) heard->data[ch->transfer] += ch->data.size();
      continue;
    }
    auto c = Cmd::decode(std::string_view(reinterpret_cast<const char*>((*m)->body.data()), (*m)->body.size()));
    if (c.ok()) heard->cmds.push_back(std::move(*c));
  }
  std::lock_guard lock(heard->mu);
  heard->ended = true;
}

// The shared hostile host, with a task of its own reading all the viewer says.
struct Hostile : HostileSession {
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();

  asio::awaitable<void> ev(const Ev& e) {
    auto m = stream::json_msg(e);
    co_await host.raw(m.kind, std::move(m.body));
  }
  template <typename F>
  auto rows(F&& f) {
    return view->lock([&](RemoteViewState& st) { return f(st.transfers); });
  }
};

asio::awaitable<Hostile> start_viewer(fs::path dir) {
  Hostile s;
  static_cast<HostileSession&>(s) = co_await start_viewer_secure(std::move(dir));
  vl_core::async::spawn(co_await asio::this_coro::executor, listen(std::move(s.host.reader), s.heard));
  co_return std::move(s);
}

asio::awaitable<std::optional<std::string>> finish(Hostile& s) {
  s.control.disconnect();
  auto r = co_await vl_core::async::with_timeout(5000ms, s.done->receive());
  (void)r;
  co_return s.view->lock([](RemoteViewState& st) { return st.ended; });
}

// A host that acknowledges 2^64 − 1 bytes of an upload as soon as it starts.
// Counted only up to what was sent, the claim opens the window by one more
// window, not to the end of the file; acknowledging what arrived then
// carries the upload to its end.
TEST(ViewerHostile, AnAcknowledgementPastWhatWasSentCountsOnlyUpToIt) {
  TempDir dir;
  const fs::path big = dir.path() / "big.bin";
  {
    std::ofstream f(big, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 + 7);
    for (int i = 0; i < 32; ++i) f.write(block.data(), std::streamsize(block.size()));
  }
  Runtime rt(3);
  run_void(rt, [](fs::path dir, fs::path big) -> asio::awaitable<void> {
    auto s = co_await start_viewer(dir / "in");
    const uint64_t id = s.control.upload(big, "big.bin");
    EXPECT_TRUE(co_await eventually([&] { return !s.heard->all<Cmd::UploadStart>().empty(); }));
    {
      const Ev e_ = Ev::UploadAck{id, UINT64_MAX};
      co_await s.ev(e_);
    }
    // Whatever had arrived when the claim was read, at most two windows
    // come before the sender waits again.
    EXPECT_TRUE(co_await eventually([&] { return s.heard->bytes(id) >= files::SEND_WINDOW; }));
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(1500ms);
    co_await t.async_wait(asio::use_awaitable);
    const uint64_t got = s.heard->bytes(id);
    EXPECT_LE(got, 2 * files::SEND_WINDOW) << "the claim opened the window past what was sent";
    const uint64_t shown = s.rows([&](files::Rows& r) { return r.find(id)->done; });
    EXPECT_LE(shown, got) << "the row shows bytes the host cannot have";

    // An honest host from here on: what arrived is acknowledged.
    bool ended = false;
    uint64_t acked = 0;
    for (int i = 0; i < 6000 && !ended; ++i) {
      const uint64_t now = s.heard->bytes(id);
      if (now > acked) {
        acked = now;
        const Ev e_ = Ev::UploadAck{id, now};
        co_await s.ev(e_);
      }
      ended = !s.heard->all<Cmd::UploadEnd>().empty();
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(s.heard->bytes(id), fs::file_size(big));
    if (ended) {
      EXPECT_EQ(s.heard->all<Cmd::UploadEnd>()[0].blake3, b3sum(big));
    }
    EXPECT_EQ(co_await finish(s), "The session has ended.");
  }(dir.path(), big));
}

// A host that accepts the viewer's offer to take files and then offers them
// without end: six it never finishes, a thousand refused because six are
// open, some under names of a mebibyte, and a refusal of the user's upload
// with a mebibyte of text. The rows of its files stay few and short, the
// open ones and the user's own stay, and the window's copy of the rows is
// taken again only after a change.
TEST(ViewerHostile, TheRowsAHostMakesAreFewAndShort) {
  TempDir dir;
  const fs::path small = dir.path() / "small.txt";
  std::ofstream(small) << "hello";
  Runtime rt(3);
  run_void(rt, [](fs::path dir, fs::path small) -> asio::awaitable<void> {
    auto s = co_await start_viewer(dir / "in");
    {
      const Ev e_ = Ev::Hello{{}, 0, grants_of(true, true, true), true};
      co_await s.ev(e_);
    }
    EXPECT_TRUE(co_await eventually([&] { return !s.heard->all<Cmd::AcceptSends>().empty(); }));
    const uint64_t upload = s.control.upload(small, "small.txt");
    EXPECT_TRUE(co_await eventually([&] { return !s.heard->all<Cmd::UploadStart>().empty(); }));

    for (uint64_t t = 1; t <= 6; ++t) {
      const Ev e_ = Ev::SendStart{t, "open" + std::to_string(t) + ".bin", 100};
      co_await s.ev(e_);
    }
    constexpr uint64_t REFUSED = 1000;
    for (uint64_t t = 100; t < 100 + REFUSED; ++t) {
      const Ev e_ = Ev::SendStart{t, "refused" + std::to_string(t) + ".bin", 1};
      co_await s.ev(e_);
    }
    const std::string long_name(1 << 20, 'n');
    for (uint64_t t = 5000; t < 5004; ++t) {
      const Ev e_ = Ev::SendStart{t, long_name + "/x.bin", 1};
      co_await s.ev(e_);
    }
    // With one slot free, a long name is refused for itself, its text quoting it.
    {
      const Ev e_ = Ev::SendCancel{6};
      co_await s.ev(e_);
    }
    {
      const Ev e_ = Ev::SendStart{6000, long_name, 1};
      co_await s.ev(e_);
    }
    EXPECT_TRUE(co_await eventually([&] { return s.heard->all<Cmd::SendDone>().size() == REFUSED + 5; }));

    const auto rows = s.rows([](files::Rows& r) { return r.copy(); });
    std::map<uint64_t, FileTransfer> by_id;
    size_t held = 0;
    for (const auto& r : rows) {
      by_id[r.id] = r;
      held += r.name.size() + (r.state.text ? r.state.text->size() : 0);
      EXPECT_LE(r.name.size(), files::MAX_QUOTED_NAME + 3);
    }
    // The host's finished rows are bounded; its five open files and the
    // user's upload are never among those that go.
    size_t from_host = 0;
    for (const auto& r : rows) from_host += !r.outgoing;
    EXPECT_EQ(from_host, desktop::MAX_HOST_ROWS);
    EXPECT_LT(rows.size(), size_t(REFUSED) / 2) << "rows kept of a thousand refused offers";
    EXPECT_LT(held, size_t(1) << 20) << "bytes of names and texts in the rows";
    size_t open = 0;
    for (const auto& r : rows) open += r.state == RowState::active() && !r.outgoing;
    EXPECT_EQ(open, 5u);
    EXPECT_EQ(by_id[upload].state, RowState::active());
    // The newest rows are there, cut: the long names end in "…".
    if (rows.size() >= 2) {
      const FileTransfer& last = rows.back();
      // Compared without printing: a failure would show a mebibyte of name.
      EXPECT_TRUE(last.name == files::quoted_name(long_name)) << last.name.size() << " bytes of name";
      EXPECT_TRUE(last.name.ends_with("…"));
      EXPECT_TRUE(last.state == RowState::failed("'" + files::quoted_name(long_name) + "' is not a valid file name"));
      const FileTransfer& before = rows[rows.size() - 2];
      EXPECT_TRUE(before.name == files::quoted_name(long_name + "/x.bin")) << before.name.size() << " bytes of name";
      EXPECT_EQ(before.state, RowState::failed(desktop::TOO_MANY_FILES));
    }

    // Nothing changed since: the window's copy is not taken again. A change
    // makes it take the new rows.
    uint64_t seen = 0;
    std::vector<FileTransfer> copy;
    s.rows([&](files::Rows& r) { EXPECT_TRUE(r.copy_if_changed(seen, copy)); });
    EXPECT_EQ(copy, rows);
    s.rows([&](files::Rows& r) { EXPECT_FALSE(r.copy_if_changed(seen, copy)); });
    {
      const Ev e_ = Ev::UploadDone{upload, false, std::string(1 << 20, 'm'), std::nullopt};
      co_await s.ev(e_);
    }
    EXPECT_TRUE(co_await eventually([&] {
      return s.rows([&](files::Rows& r) { return r.copy_if_changed(seen, copy); });
    }));
    const auto refused = s.rows([&](files::Rows& r) { return *r.find(upload); });
    EXPECT_TRUE(refused.state == RowState::failed(files::quoted_name(std::string(1 << 20, 'm'))))
        << (refused.state.text ? refused.state.text->size() : 0) << " bytes of text";
    EXPECT_EQ(co_await finish(s), "The session has ended.");
  }(dir.path(), small));
}

struct PlainBoard {
  files::Rows r;
  template <typename F>
  auto with(F&& f) {
    return f(r);
  }
};

// The table finds, changes and removes rows by id whatever was removed
// before them, and counts every change.
TEST(TransferRows, FoundByIdThroughRemovalsAndCounted) {
  files::Rows rows;
  uint64_t seen = 0;
  std::vector<FileTransfer> copy;
  EXPECT_TRUE(rows.copy_if_changed(seen, copy));
  EXPECT_TRUE(copy.empty());
  for (uint64_t id = 1; id <= 6; ++id)
    rows.add(FileTransfer{id % 2 ? RowState::done() : RowState::active(), "f" + std::to_string(id), id, 10, 0, false});
  EXPECT_TRUE(rows.copy_if_changed(seen, copy));
  EXPECT_EQ(copy.size(), 6u);
  EXPECT_FALSE(rows.copy_if_changed(seen, copy));

  EXPECT_TRUE(rows.erase(2));
  EXPECT_FALSE(rows.erase(2));
  EXPECT_EQ(rows.find(2), nullptr);
  ASSERT_NE(rows.find(4), nullptr);
  EXPECT_EQ(rows.find(4)->name, "f4");
  rows.erase_finished();  // 1, 3, 5
  std::vector<uint64_t> left;
  for (const auto& r : rows) left.push_back(r.id);
  EXPECT_EQ(left, (std::vector<uint64_t>{4, 6}));
  EXPECT_EQ(rows.find(1), nullptr);
  EXPECT_TRUE(rows.update(6, [](FileTransfer& r) { r.done = 7; }));
  EXPECT_FALSE(rows.update(5, [](FileTransfer& r) { r.done = 7; }));
  EXPECT_EQ(rows.find(6)->done, 7u);
  rows.add(FileTransfer{RowState::waiting(), "f7", 7, 0, 0, true});
  EXPECT_TRUE(rows.copy_if_changed(seen, copy));
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy[1].done, 7u);
  EXPECT_EQ(copy[2].name, "f7");
  // A change through the board's operations counts as well.
  PlainBoard b;
  b.r = rows;
  uint64_t board_seen = b.r.version();
  files::set_row_state(b, 4, RowState::cancelled());
  EXPECT_NE(b.r.version(), board_seen);
  EXPECT_EQ(b.r.find(4)->state, RowState::cancelled());
  // The copy has rows of its own: the table it came from is unchanged.
  EXPECT_EQ(rows.find(4)->state, RowState::active());
  EXPECT_EQ(b.r.copy()[0].state, RowState::cancelled());
}

}  // namespace
