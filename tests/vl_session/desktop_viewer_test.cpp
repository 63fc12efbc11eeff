// The viewer loop against a host of the test's own over an in-memory pipe
// (every message under the test's control), and against the real host loop
// over a secure channel on 127.0.0.1 with a private X server as its screen.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "desktop_peer.h"
#include "event_log.h"
#include "support/b3sum.h"
#include "support/runtime.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "support/xvfb.h"
#include "vl_core/crypto.h"
#include "vl_core/hex.h"
#include "vl_session/desktop/viewer.h"
#include "vl_session/files/host_sender.h"

namespace {

using namespace vl_test;
namespace fs = std::filesystem;
namespace files = vl_session::files;
using desktop::RemoteView;
using desktop::RemoteViewState;
using files::RowState;

// The host's end, written by hand.
struct FakeHost {
  Viewer end;  // raw message writer and reader
  asio::awaitable<void> ev(const Ev& e) {
    auto m = vl_session::stream::json_msg(e);
    co_await end.raw(m.kind, std::move(m.body));
  }
  asio::awaitable<void> frame(const remote::FrameUpdate& u) { co_await end.raw(stream::KIND_FRAME, u.encode()); }
  // The next command, skipping nothing; nullopt at the end or after `limit`.
  asio::awaitable<std::optional<Cmd>> cmd(std::chrono::milliseconds limit = 5000ms) {
    auto m = co_await end.next(limit);
    if (!m || m->kind != stream::KIND_JSON) co_return std::nullopt;
    auto c = Cmd::decode(std::string_view(reinterpret_cast<const char*>(m->body.data()), m->body.size()));
    if (!c.ok()) co_return std::nullopt;
    co_return std::move(*c);
  }
  // Commands until one of type C arrives.
  template <typename C>
  asio::awaitable<std::optional<C>> until(std::chrono::milliseconds limit = 5000ms) {
    for (;;) {
      auto c = co_await cmd(limit);
      if (!c) co_return std::nullopt;
      if (auto* x = std::get_if<C>(&c->v)) co_return *x;
    }
  }
};

// What a host hears of uploads: starts, data, ends and withdrawals.
struct UploadWire {
  std::map<uint64_t, Cmd::UploadStart> started;
  std::map<uint64_t, std::vector<uint8_t>> bytes;
  std::map<uint64_t, std::string> ended;
  std::set<uint64_t> cancelled;
  asio::awaitable<bool> read_until(FakeHost& h, std::function<bool()> done) {
    while (!done()) {
      auto m = co_await h.end.next();
      if (!m) co_return done();
      if (m->kind == stream::KIND_CHUNK) {
        auto ch = remote::decode_file_chunk(m->body);
        if (ch.ok()) bytes[ch->transfer].insert(bytes[ch->transfer].end(), ch->data.begin(), ch->data.end());
        continue;
      }
      auto c = Cmd::decode(std::string_view(reinterpret_cast<const char*>(m->body.data()), m->body.size()));
      if (!c.ok()) continue;
      if (auto* st = std::get_if<Cmd::UploadStart>(&c->v)) started[st->transfer] = *st;
      if (auto* e = std::get_if<Cmd::UploadEnd>(&c->v)) ended[e->transfer] = e->blake3;
      if (auto* x = std::get_if<Cmd::CancelTransfer>(&c->v)) cancelled.insert(x->transfer);
    }
    co_return true;
  }
};

struct Session {
  FakeHost host;
  desktop::ViewerControl control;
  std::shared_ptr<RemoteView> view = std::make_shared<RemoteView>();
  std::optional<vl_core::async::OneShotReceiver<bool>> done;
  std::shared_ptr<std::vector<std::string>> clip = std::make_shared<std::vector<std::string>>();
  vl_core::StopFlag stop;  // the session's, as `disconnect` sets it
};

asio::awaitable<Session> start_viewer(fs::path dir,
                                      std::chrono::steady_clock::duration stop_look = desktop::STOP_LOOK) {
  auto ex = co_await asio::this_coro::executor;
  auto p = vl_transport::duplex_pipe(ex, 1 << 20);
  auto [control, inbox] = desktop::viewer_channel(ex);
  auto [tx, rx] = vl_core::async::oneshot<bool>(ex);
  // Filled member by member: g++ 12 destroys temporaries of a brace
  // initialiser inside a coroutine twice.
  Session s;
  s.host.end.reader = std::move(p.b.reader);
  s.host.end.writer = std::move(p.b.writer);
  s.control = control;
  s.stop = inbox.stop;
  s.done.emplace(std::move(rx));
  vl_core::async::spawn(ex, [](auto r, auto w, desktop::ViewerInbox in, std::shared_ptr<RemoteView> v, fs::path dir,
                               std::shared_ptr<std::vector<std::string>> clip, auto tx,
                               std::chrono::steady_clock::duration look) -> asio::awaitable<void> {
    desktop::ClipboardSink sink = [clip](std::string t) { clip->push_back(std::move(t)); };
    co_await desktop::view(std::move(r), std::move(w), std::move(in), v, dir, std::move(sink), look);
    tx.send(true);
  }(std::move(p.a.reader), std::move(p.a.writer), std::move(inbox), std::shared_ptr<RemoteView>(s.view), std::move(dir),
    std::shared_ptr<std::vector<std::string>>(s.clip), std::move(tx), stop_look));
  co_return std::move(s);
}

asio::awaitable<std::optional<std::string>> ended(Session& s, std::chrono::milliseconds limit = 5000ms) {
  auto r = co_await vl_core::async::with_timeout(limit, s.done->receive());
  (void)r;
  co_return s.view->lock([](RemoteViewState& st) { return st.ended; });
}

// A frame of one solid colour, as raw tiles of 64 × 64.
remote::FrameUpdate solid(uint64_t seq, uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, bool key = true) {
  remote::FrameUpdate u{seq, w, h, key, {}};
  for (uint32_t y = 0; y < h; y += 64)
    for (uint32_t x = 0; x < w; x += 64) {
      const uint32_t tw = std::min(64u, w - x), th = std::min(64u, h - y);
      std::vector<uint8_t> px;
      for (uint32_t i = 0; i < tw * th; ++i) px.insert(px.end(), {r, g, b});
      u.tiles.push_back(remote::Tile{uint16_t(x), uint16_t(y), uint16_t(tw), uint16_t(th), remote::TILE_RAW, std::move(px)});
    }
  return u;
}

remote::MonitorInfo monitor(std::string name, int x) { return remote::MonitorInfo{std::move(name), x, 0, 640, 480, x == 0}; }

TEST(ViewerLoop, UpdatesAreDrawnCountedAndAcknowledged) {
  TempDir dir;
  Runtime rt(2);
  run_void(rt, [](fs::path dir) -> asio::awaitable<void> {
    auto s = co_await start_viewer(dir);
    // The first update always changes the size: a whole redraw, no rectangles.
    {
      const auto f_ = solid(1, 100, 70, 10, 20, 30);
      co_await s.host.frame(f_);
    }
    auto ack = co_await s.host.until<Cmd::FrameAck>();
    EXPECT_TRUE(ack && ack->seq == 1);
    s.view->lock([](RemoteViewState& st) {
      EXPECT_TRUE(st.full_redraw);
      EXPECT_TRUE(st.dirty.empty());
      EXPECT_EQ(st.frames, 1u);
      EXPECT_EQ(st.canvas.width, 100u);
      EXPECT_EQ(st.canvas.height, 70u);
      ASSERT_EQ(st.canvas.rgba.size(), 100u * 70 * 4);
      EXPECT_EQ(st.canvas.rgba[0], 10);
      EXPECT_EQ(st.canvas.rgba[(69 * 100 + 99) * 4 + 2], 30);
      EXPECT_EQ(st.canvas.rgba[3], 255);
      st.full_redraw = false;  // the window took it
    });
    // Same size: the changed rectangles are appended to what the window has not taken.
    remote::FrameUpdate small{2, 100, 70, false, {}};
    small.tiles.push_back(remote::Tile{64, 0, 36, 64, remote::TILE_RAW, std::vector<uint8_t>(36 * 64 * 3, 200)});
    co_await s.host.frame(small);
    small.seq = 3;
    co_await s.host.frame(small);
    ack = co_await s.host.until<Cmd::FrameAck>();
    ack = co_await s.host.until<Cmd::FrameAck>();
    EXPECT_TRUE(ack && ack->seq == 3);
    const uint64_t body = small.encode().size();
    s.view->lock([&](RemoteViewState& st) {
      EXPECT_FALSE(st.full_redraw);
      EXPECT_EQ(st.dirty, (std::vector<desktop::Rect>{{64, 0, 36, 64}, {64, 0, 36, 64}}));
      EXPECT_EQ(st.frames, 3u);
      EXPECT_EQ(st.bytes, solid(1, 100, 70, 10, 20, 30).encode().size() + 2 * body);
      EXPECT_EQ(st.canvas.rgba[(10 * 100 + 70) * 4], 200);
      EXPECT_EQ(st.canvas.rgba[(10 * 100 + 10) * 4], 10);
    });
    s.control.disconnect();
    EXPECT_EQ(co_await ended(s), std::optional<std::string>("The session has ended."));
  }(dir.path()));
}

TEST(ViewerLoop, ABadUpdateChangesNothingSendsNoAckAndEndsTheSession) {
  TempDir dir;
  Runtime rt(2);
  // A tile with an unknown codec, then a body that is no update at all, then a kind nobody knows.
  struct BadCase {
    std::function<asio::awaitable<void>(FakeHost&)> send;
    std::string expect;
  };
  const std::vector<BadCase> cases = {
      {[](FakeHost& h) -> asio::awaitable<void> {
         remote::FrameUpdate u{2, 100, 70, false, {}};
         u.tiles.push_back(remote::Tile{0, 0, 8, 8, 9, std::vector<uint8_t>(10, 1)});
         co_await h.frame(u);
       },
       std::string("The connection was lost: unknown tile codec 9")},
      {[](FakeHost& h) -> asio::awaitable<void> { co_await h.end.raw(stream::KIND_FRAME, std::vector<uint8_t>(3, 1)); },
       std::string("The connection was lost: malformed frame: frame update: truncated header")},
      {[](FakeHost& h) -> asio::awaitable<void> { co_await h.end.raw(7, std::vector<uint8_t>{}); },
       std::string("The connection was lost: host sent an unexpected message type 7")},
      {[](FakeHost& h) -> asio::awaitable<void> { co_await h.end.raw(stream::KIND_CHUNK, std::vector<uint8_t>(65545)); },
       std::string("The connection was lost: malformed frame: file chunk of 65545 bytes")},
      {[](FakeHost& h) -> asio::awaitable<void> { co_await h.end.json_text("{\"t\":\"nope\"}"); },
       std::string("The connection was lost: malformed frame: unknown variant `nope`")},
  };
  for (const auto& [bad, expect] : cases) {
    (void)0;
    run_void(rt, [](fs::path dir, std::function<asio::awaitable<void>(FakeHost&)> bad, std::string expect) -> asio::awaitable<void> {
      auto s = co_await start_viewer(dir);
      {
        const auto f_ = solid(1, 100, 70, 1, 2, 3);
        co_await s.host.frame(f_);
      }
      EXPECT_TRUE(co_await s.host.until<Cmd::FrameAck>());
      s.view->lock([](RemoteViewState& st) { st.full_redraw = false; });
      co_await bad(s.host);
      auto text = co_await ended(s);
      EXPECT_TRUE(text && text->rfind(expect, 0) == 0) << text.value_or("(none)") << " / " << expect;
      s.view->lock([](RemoteViewState& st) {
        EXPECT_EQ(st.frames, 1u);
        EXPECT_TRUE(st.dirty.empty());
        EXPECT_EQ(st.canvas.rgba[0], 1);
      });
      // No acknowledgement for the bad update: only the end of the stream follows.
      auto next = co_await s.host.cmd(2000ms);
      EXPECT_FALSE(next && std::holds_alternative<Cmd::FrameAck>(next->v));
    }(dir.path(), bad, expect));
  }
}

TEST(ViewerLoop, HelloNoticeAndClipboardReachTheView) {
  TempDir dir;
  Runtime rt(2);
  run_void(rt, [](fs::path dir) -> asio::awaitable<void> {
    auto s = co_await start_viewer(dir);
    // (Lists are built apart: g++ 12 cannot keep a brace list's array in a coroutine frame.)
    std::vector<remote::MonitorInfo> two, b, c;
    two.push_back(monitor("A", 0));
    two.push_back(monitor("B", 640));
    b.push_back(monitor("B", 640));
    c.push_back(monitor("C", 0));
    {
      const Ev e_ = Ev::Hello{two, 0, grants_of(true, true, false), false};
      co_await s.host.ev(e_);
    }
    {
      const Ev e_ = Ev::Hello{b, 0, grants_of(true, false, true), true};
      co_await s.host.ev(e_);
    }
    {
      const Ev e_ = Ev::Hello{c, 0, grants_of(true, false, true), true};
      co_await s.host.ev(e_);
    }
    {
      const Ev e_ = Ev::Notice{"hello there"};
      co_await s.host.ev(e_);
    }
    {
      const Ev e_ = Ev::Clipboard{"clip"};
      co_await s.host.ev(e_);
    }
    // AcceptSends goes out once, at the first hello that offers files.
    auto accept = co_await s.host.until<Cmd::AcceptSends>();
    EXPECT_TRUE(accept);
    EXPECT_TRUE(co_await eventually([&] { return s.view->lock([](RemoteViewState& st) { return st.notice.has_value(); }); }));
    s.view->lock([](RemoteViewState& st) {
      ASSERT_EQ(st.monitors.size(), 1u);
      EXPECT_EQ(st.monitors[0].name, "C");
      EXPECT_TRUE(st.grants && !st.grants->input && st.grants->file_upload);
      EXPECT_TRUE(st.host_sends);
      EXPECT_EQ(st.notice->text, "hello there");
    });
    EXPECT_EQ(s.clip->size(), 1u);
    EXPECT_EQ(s.clip->empty() ? "" : s.clip->front(), "clip");
    s.control.disconnect();
    EXPECT_EQ(co_await ended(s), std::optional<std::string>("The session has ended."));
    // Nothing but the end of the stream after the single AcceptSends.
    EXPECT_FALSE(co_await s.host.until<Cmd::AcceptSends>(1000ms));
  }(dir.path()));
}

TEST(ViewerLoop, TheHostClosingEndsTheSessionButDroppingTheControlDoesNot) {
  TempDir dir;
  Runtime rt(2);
  run_void(rt, [](fs::path dir) -> asio::awaitable<void> {
    auto s = co_await start_viewer(dir);
    {
      auto gone = std::move(s.control);  // the window's only handle
    }
    EXPECT_FALSE(co_await ended(s, 600ms));
    // The loop still answers the host after its window let go.
    {
      const auto f_ = solid(1, 64, 64, 1, 1, 1);
      co_await s.host.frame(f_);
    }
    EXPECT_TRUE(co_await s.host.until<Cmd::FrameAck>());
    auto shut = co_await s.host.end.writer->shutdown();
    (void)shut;
    EXPECT_EQ(co_await ended(s), std::optional<std::string>("The session has ended."));
  }(dir.path()));
}

// Disconnect does not wait for the loop's own look at the stop flag (made
// an hour here, so only the wake-up can end the session), and what the
// window sent just before it, the releases of held keys, still reaches the
// host ahead of the stream's end.
TEST(ViewerLoop, DisconnectEndsTheSessionAtOnceAfterWhatWasQueuedBeforeIt) {
  TempDir dir;
  Runtime rt(2);
  run_void(rt, [](fs::path dir) -> asio::awaitable<void> {
    auto s = co_await start_viewer(dir, std::chrono::hours(1));
    {
      const auto f_ = solid(1, 64, 64, 1, 1, 1);
      co_await s.host.frame(f_);
    }
    EXPECT_TRUE(co_await s.host.until<Cmd::FrameAck>());
    s.control.input(remote::InputEvent::Key{0x10, false});
    s.control.input(remote::InputEvent::MouseButton{remote::MouseButton::Left, false});
    s.control.disconnect();
    std::vector<remote::InputEvent> released;
    for (;;) {
      auto c = co_await s.host.cmd();
      if (!c) break;  // the end of the stream
      if (auto* in = std::get_if<Cmd::Input>(&c->v)) released.push_back(in->event);
    }
    EXPECT_EQ(released, (std::vector<remote::InputEvent>{remote::InputEvent::Key{0x10, false},
                                                         remote::InputEvent::MouseButton{remote::MouseButton::Left, false}}));
    EXPECT_EQ(co_await ended(s), std::optional<std::string>("The session has ended."));
  }(dir.path()));
}

// The loop's own look at the stop flag, which Disconnect sets at once, may
// come while the window's last requests are still on their way to the loop:
// what the window queued before the Disconnect still goes out, in order,
// before the end of the stream. The window queues from a thread of its own,
// as the GUI thread does; the look comes every millisecond here, and the
// race is run a number of times.
TEST(ViewerLoop, WhatTheWindowQueuedBeforeDisconnectGoesOutWhenTheLookAtTheStopFlagComesFirst) {
  TempDir dir;
  Runtime rt(2);
  for (int round = 0; round < 100; ++round) {
    run_void(rt, [](fs::path dir, int round) -> asio::awaitable<void> {
      auto s = co_await start_viewer(dir, 1ms);
      std::vector<remote::InputEvent> queued;
      for (uint16_t vk = 1; vk <= 200; ++vk) queued.push_back(remote::InputEvent::Key{vk, false});
      std::thread window([control = s.control, queued] {
        for (const auto& e : queued) control.input(e);
        control.disconnect();
      });
      std::vector<remote::InputEvent> heard;
      for (;;) {
        auto c = co_await s.host.cmd();
        if (!c) break;  // the end of the stream
        if (auto* in = std::get_if<Cmd::Input>(&c->v)) heard.push_back(in->event);
      }
      window.join();
      EXPECT_EQ(heard.size(), queued.size()) << "round " << round;
      EXPECT_TRUE(heard == queued) << "round " << round;
      EXPECT_EQ(co_await ended(s), std::optional<std::string>("The session has ended.")) << "round " << round;
    }(dir.path(), round));
  }
}

// Over a secure channel on 127.0.0.1, with the host's end driven by hand: a
// host that closes its side of the channel has ended the session; one whose
// connection just stops (its program killed: the socket closes without the
// channel's closing record) is a lost connection.
TEST(ViewerLoop, AHostThatClosesEndsTheSessionAndOneThatIsCutOffIsALostConnection) {
  struct Row {
    const char* name;
    bool closes;
    std::string want;
  };
  const Row rows[] = {
      {"the host closes", true, "The session has ended."},
      {"the host is killed", false, "The connection was lost: the connection ended without the peer closing it"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    Runtime rt(2);
    run_void(rt, [](const Row& row, fs::path dir) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto sc_raw = co_await secure_vs_raw();
      auto& host = sc_raw.raw;
      auto [control, inbox] = desktop::viewer_channel(ex);
      auto view = std::make_shared<RemoteView>();
      auto [tx, rx] = vl_core::async::oneshot<bool>(ex);
      vl_core::async::spawn(ex, [](vl_transport::SecureConn c, desktop::ViewerInbox in, std::shared_ptr<RemoteView> view,
                                   fs::path dir, auto tx) -> asio::awaitable<void> {
        co_await desktop::view(std::move(c.reader), std::move(c.writer), std::move(in), view, dir, {});
        tx.send(true);
      }(std::move(sc_raw.secure), std::move(inbox), view, dir, std::move(tx)));

      auto hello = vl_session::stream::json_msg(Ev(Ev::Hello{{monitor("one", 0)}, 0, grants_of(true, true, false), false}));
      std::vector<uint8_t> wire{hello.kind, 0, 0, 0, 0};
      for (int i = 0; i < 4; ++i) wire[1 + i] = uint8_t(hello.body.size() >> (8 * i));
      wire.insert(wire.end(), hello.body.begin(), hello.body.end());
      auto records = host.record(wire);
      co_await put(*host.conn.writer, records);
      EXPECT_TRUE(co_await eventually([&] { return view->lock([](RemoteViewState& st) { return st.grants.has_value(); }); }));

      if (row.closes) co_await put(*host.conn.writer, host.record({}));
      host.conn.writer.reset();
      host.conn.reader.reset();
      auto end = co_await vl_core::async::with_timeout(5000ms, rx.receive());
      EXPECT_TRUE(end.ok());
      EXPECT_EQ(view->lock([](RemoteViewState& st) { return st.ended; }), std::optional<std::string>(row.want));
    }(row, dir.path()));
  }
}

TEST(ViewerTransfers, FilesFromTheHostAreAcceptedCheckedAndSaved) {
  TempDir dir;
  Runtime rt(2);
  run_void(rt, [](fs::path dir) -> asio::awaitable<void> {
    auto s = co_await start_viewer(dir / "in");
    // Before the viewer accepts, a pushed file is refused and leaves no row.
    {
      const Ev e_ = Ev::SendStart{5, "early.txt", 3};
      co_await s.host.ev(e_);
    }
    auto refused = co_await s.host.until<Cmd::SendDone>();
    EXPECT_TRUE(refused && !refused->ok && refused->message == "unexpected file");
    {
      const Ev e_ = Ev::Hello{{}, 0, grants_of(true, true, true), true};
      co_await s.host.ev(e_);
    }
    EXPECT_TRUE(co_await s.host.until<Cmd::AcceptSends>());

    // 300 KiB in chunks of 64 KiB: acknowledged after 256 KiB and at the last byte.
    std::vector<uint8_t> data(300 * 1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    const std::string hash = vl_core::hex_encode(vl_core::crypto::blake3(data));
    {
      const Ev e_ = Ev::SendStart{9, "a/b.bin", data.size()};
      co_await s.host.ev(e_);
    }
    for (size_t off = 0; off < data.size(); off += 65536) {
      const size_t n = std::min<size_t>(65536, data.size() - off);
      co_await s.host.end.raw(stream::KIND_CHUNK,
                              remote::encode_file_chunk(9, std::span(data).subspan(off, n)));
    }
    auto a1 = co_await s.host.until<Cmd::SendAck>();
    auto a2 = co_await s.host.until<Cmd::SendAck>();
    EXPECT_TRUE(a1 && a1->bytes == 262144);
    EXPECT_TRUE(a2 && a2->bytes == data.size());
    {
      const Ev e_ = Ev::SendEnd{9, hash};
      co_await s.host.ev(e_);
    }
    auto done = co_await s.host.until<Cmd::SendDone>();
    EXPECT_TRUE(done && done->ok && done->message == "saved");
    EXPECT_EQ(b3sum(dir / "in/a/b.bin"), hash);
    EXPECT_FALSE(fs::exists(dir / "in/a/b.bin.vorlan-part"));
    // The same name again is saved beside it, and the row says where.
    {
      const Ev e_ = Ev::SendStart{10, "a/b.bin", 0};
      co_await s.host.ev(e_);
    }
    {
      const Ev e_ = Ev::SendEnd{10, vl_core::hex_encode(vl_core::crypto::blake3({}))};
      co_await s.host.ev(e_);
    }
    done = co_await s.host.until<Cmd::SendDone>();
    EXPECT_TRUE(done && done->ok);
    s.view->lock([&](RemoteViewState& st) {
      ASSERT_EQ(st.transfers.size(), 2u);
      EXPECT_EQ(st.transfers.copy()[0].state, RowState::done((dir / "in/a/b.bin").string()));
      EXPECT_EQ(st.transfers.copy()[0].done, data.size());
      EXPECT_FALSE(st.transfers.copy()[0].outgoing);
      EXPECT_EQ(st.transfers.copy()[1].state, RowState::done((dir / "in/a/b (1).bin").string()));
      EXPECT_NE(st.transfers.copy()[0].id, st.transfers.copy()[1].id);
      ASSERT_TRUE(st.notice);
      EXPECT_EQ(st.notice->text, "Received a/b.bin from the other computer.");
    });

    // A wrong hash, a name that climbs out, and a file too large for the disk fail only their file.
    {
      const Ev e_ = Ev::SendStart{11, "bad.txt", 2};
      co_await s.host.ev(e_);
    }
    co_await s.host.end.raw(stream::KIND_CHUNK, remote::encode_file_chunk(11, std::vector<uint8_t>(2, 'h')));
    {
      const Ev e_ = Ev::SendEnd{11, std::string(64, '0')};
      co_await s.host.ev(e_);
    }
    done = co_await s.host.until<Cmd::SendDone>();
    EXPECT_TRUE(done && !done->ok);
    EXPECT_FALSE(fs::exists(dir / "in/bad.txt"));
    EXPECT_FALSE(fs::exists(dir / "in/bad.txt.vorlan-part"));
    {
      const Ev e_ = Ev::SendStart{12, "../out.txt", 2};
      co_await s.host.ev(e_);
    }
    done = co_await s.host.until<Cmd::SendDone>();
    EXPECT_TRUE(done && !done->ok);
    EXPECT_FALSE(fs::exists(dir / "out.txt"));
    {
      const Ev e_ = Ev::SendStart{13, "huge.bin", uint64_t{1} << 62};
      co_await s.host.ev(e_);
    }
    done = co_await s.host.until<Cmd::SendDone>();
    EXPECT_TRUE(done && !done->ok && done->message.rfind("not enough free space", 0) == 0) << done->message;
    EXPECT_FALSE(fs::exists(dir / "in/huge.bin.vorlan-part"));
    s.control.disconnect();
    EXPECT_TRUE(co_await ended(s));
  }(dir.path()));
}

TEST(ViewerTransfers, AtMostSixFilesFromTheHostAreOpen) {
  TempDir dir;
  Runtime rt(2);
  run_void(rt, [](fs::path dir) -> asio::awaitable<void> {
    auto s = co_await start_viewer(dir);
    {
      const Ev e_ = Ev::Hello{{}, 0, grants_of(true, true, true), true};
      co_await s.host.ev(e_);
    }
    EXPECT_TRUE(co_await s.host.until<Cmd::AcceptSends>());
    for (uint64_t t = 1; t <= 7; ++t) {
      const Ev e = Ev::SendStart{t, "f" + std::to_string(t), 10};
      co_await s.host.ev(e);
    }
    auto done = co_await s.host.until<Cmd::SendDone>();
    EXPECT_TRUE(done && done->transfer == 7 && done->message == "too many files at once; try again in a moment");
    // The user cancels one of them: the host hears it, the partial file goes.
    uint64_t row = 0;
    s.view->lock([&](RemoteViewState& st) {
      ASSERT_EQ(st.transfers.size(), 7u);
      EXPECT_EQ(st.transfers.copy()[6].state, RowState::failed("too many files at once; try again in a moment"));
      row = st.transfers.copy()[2].id;
    });
    EXPECT_TRUE(fs::exists(dir / "f3.vorlan-part"));
    s.control.cancel(row);
    done = co_await s.host.until<Cmd::SendDone>();
    EXPECT_TRUE(done && done->transfer == 3 && !done->ok && done->message == "They cancelled it.");
    EXPECT_FALSE(fs::exists(dir / "f3.vorlan-part"));
    // A cancel from the host removes another; the session's end fails the rest.
    {
      const Ev e_ = Ev::SendCancel{1};
      co_await s.host.ev(e_);
    }
    EXPECT_TRUE(co_await eventually([&] {
      return s.view->lock([](RemoteViewState& st) { return st.transfers.copy()[0].state == RowState::cancelled(); });
    }));
    auto shut = co_await s.host.end.writer->shutdown();
    (void)shut;
    EXPECT_EQ(co_await ended(s), std::optional<std::string>("The session has ended."));
    s.view->lock([](RemoteViewState& st) {
      EXPECT_EQ(st.transfers.copy()[1].state, RowState::failed("the session ended"));
      EXPECT_EQ(st.transfers.copy()[2].state, RowState::cancelled());
      EXPECT_FALSE(st.host_sends);
    });
    for (int i = 1; i <= 7; ++i) EXPECT_FALSE(fs::exists(dir / ("f" + std::to_string(i) + ".vorlan-part")));
  }(dir.path()));
}

TEST(ViewerTransfers, UploadsAndTheirCancels) {
  TempDir dir;
  {
    std::ofstream f(dir / "up.txt");
    for (int i = 0; i < 200000; ++i) f << i << '\n';
  }
  fs::create_directories(dir / "folder");
  Runtime rt(2);
  run_void(rt, [](fs::path dir) -> asio::awaitable<void> {
    auto s = co_await start_viewer(dir / "in");
    // A folder and a missing file fail at once and send nothing.
    const uint64_t folder = s.control.upload(dir / "folder", "folder");
    const uint64_t missing = s.control.upload(dir / "missing", "missing");
    // Four files: three start, the fourth waits and is cancelled before it starts.
    const uint64_t a = s.control.upload(dir / "up.txt", "a.txt");
    const uint64_t b = s.control.upload(dir / "up.txt", "b.txt");
    const uint64_t c = s.control.upload(dir / "up.txt", "c.txt");
    const uint64_t d = s.control.upload(dir / "up.txt", "d.txt");
    s.control.cancel(d);
    UploadWire w;
    EXPECT_TRUE(co_await w.read_until(s.host, [&] { return w.started.size() == 3; }));
    EXPECT_TRUE(w.started.contains(a) && w.started.contains(b) && w.started.contains(c));
    EXPECT_EQ(w.started[a].name, "a.txt");
    EXPECT_EQ(w.started[a].size, fs::file_size(dir / "up.txt"));
    // The host refuses b; the user cancels c while it runs.
    {
      const Ev e_ = Ev::UploadDone{b, false, "no room here", std::nullopt};
      co_await s.host.ev(e_);
    }
    s.control.cancel(c);
    EXPECT_TRUE(co_await w.read_until(s.host, [&] { return w.cancelled.contains(c); }));
    // a is read to its end; the host confirms it.
    EXPECT_TRUE(co_await w.read_until(s.host, [&] { return w.ended.contains(a); }));
    EXPECT_EQ(w.ended[a], b3sum(dir / "up.txt"));
    EXPECT_EQ(w.bytes[a].size(), fs::file_size(dir / "up.txt"));
    EXPECT_FALSE(w.started.contains(d));
    EXPECT_FALSE(w.cancelled.contains(d));
    {
      const Ev e_ = Ev::UploadDone{a, true, "saved", std::string("a.txt")};
      co_await s.host.ev(e_);
    }
    // An answer after the user's cancel changes nothing.
    {
      const Ev e_ = Ev::UploadDone{c, true, "saved", std::string("c.txt")};
      co_await s.host.ev(e_);
    }
    EXPECT_TRUE(co_await eventually([&] {
      return s.view->lock([&](RemoteViewState& st) {
        for (auto& r : st.transfers)
          if (r.id == a) return r.state.kind == RowState::Kind::Done;
        return false;
      });
    }));
    s.view->lock([&](RemoteViewState& st) {
      std::map<uint64_t, files::FileTransfer> rows;
      for (auto& r : st.transfers) rows[r.id] = r;
      EXPECT_EQ(rows[folder].state, RowState::failed("the file cannot be read"));
      EXPECT_EQ(rows[missing].state, RowState::failed("the file cannot be read"));
      EXPECT_EQ(rows[a].state, RowState::done(std::string("a.txt")));
      EXPECT_EQ(rows[a].done, rows[a].size);
      EXPECT_EQ(rows[b].state, RowState::failed("no room here"));
      EXPECT_EQ(rows[c].state, RowState::cancelled());
      EXPECT_EQ(rows[d].state, RowState::cancelled());
      EXPECT_TRUE(rows[a].outgoing);
    });
    s.control.disconnect();
    EXPECT_TRUE(co_await ended(s));
    // Ids keep coming after the end, and nothing else happens.
    EXPECT_GT(s.control.upload(dir / "up.txt", "late.txt"), d);
  }(dir.path()));
}

// The end stops the file-send threads before the loop takes the request
// that ends it: a sender stopped that way is no failed file, and the host
// hears no cancel for it, only the session's end.
TEST(ViewerTransfers, AnUploadStoppedByTheEndIsNotCancelledToTheHost) {
  TempDir dir;
  write_text(dir / "big.bin", std::string(3 << 20, 'u'));  // more than the window the host never acknowledges
  Runtime rt(2);
  run_void(rt, [](fs::path dir) -> asio::awaitable<void> {
    // The stop flag is looked at once a second: the sender stops long before.
    auto s = co_await start_viewer(dir / "in", 1s);
    const uint64_t id = s.control.upload(dir / "big.bin", "big.bin");
    UploadWire w;
    EXPECT_TRUE(co_await w.read_until(s.host, [&] { return w.bytes[id].size() >= files::SEND_WINDOW; }));
    s.stop->store(true);
    // Everything the viewer sends until it closes the stream.
    EXPECT_FALSE(co_await w.read_until(s.host, [] { return false; }));
    EXPECT_FALSE(w.cancelled.contains(id));
    EXPECT_FALSE(w.ended.contains(id));
    EXPECT_TRUE(co_await ended(s));
    s.view->lock([&](RemoteViewState& st) {
      for (auto& r : st.transfers) {
        if (r.id == id) {
          EXPECT_EQ(r.state, RowState::failed("the session ended"));
        }
      }
    });
  }(dir.path()));
}

// (Messages are built before they are awaited: g++ 12 may destroy a
// temporary of a co_await expression twice.)

// Against the real host loop: the picture equals the host's screen, and
// files cross both ways through the real transfer machinery.
TEST(ViewerX11, SessionWithTheRealHostLoop) {
  Xvfb x(320, 200);
  ASSERT_EQ(run_command("xsetroot -solid '#336699'"), 0);
  TempDir recv, down, src;
  {
    std::ofstream f(src / "up.txt");
    for (int i = 0; i < 100000; ++i) f << i << '\n';
  }
  {
    std::ofstream f(src / "down.txt");
    for (int i = 0; i < 50000; ++i) f << "line " << i << '\n';
  }
  EventLog log;
  auto input = vl_remote::input::platform();
  ASSERT_TRUE(input.ok()) << input.error().full_text();
  auto [sender, outbox] = files::host_sender();
  HostSetup setup;
  setup.opts.grants = grants_of(true, true, true);
  setup.opts.files = files::HostFiles{recv.path(), log.sink()};
  setup.opts.outbox.emplace(std::move(outbox));
  setup.capture = vl_remote::capture::platform;
  setup.input = std::move(input).value();
  Runtime rt(4);
  run_void(rt, [](HostSetup setup, files::HostSender sender, fs::path src, fs::path recv,
                  fs::path down) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto run = co_await start_host_secure(std::move(setup));
    auto [control, inbox] = desktop::viewer_channel(ex);
    auto view = std::make_shared<RemoteView>();
    auto [tx, rx] = vl_core::async::oneshot<bool>(ex);
    vl_core::async::spawn(ex, [](Viewer v, desktop::ViewerInbox in, std::shared_ptr<RemoteView> view, fs::path down,
                                 auto tx) -> asio::awaitable<void> {
      desktop::ClipboardSink none;
      co_await desktop::view(std::move(v.reader), std::move(v.writer), std::move(in), view, down, std::move(none));
      tx.send(true);
    }(std::move(run.viewer), std::move(inbox), view, down, std::move(tx)));

    EXPECT_TRUE(co_await eventually([&] {
      return view->lock([](RemoteViewState& st) { return st.frames >= 1 && st.monitors.size() >= 1 && st.host_sends; });
    }));
    view->lock([](RemoteViewState& st) {
      EXPECT_EQ(st.canvas.width, 320u);
      EXPECT_EQ(st.canvas.height, 200u);
      EXPECT_TRUE(st.full_redraw);
      // The root window's colour everywhere but under the pointer.
      size_t same = 0;
      for (size_t i = 0; i + 3 < st.canvas.rgba.size(); i += 4)
        same += st.canvas.rgba[i] == 0x33 && st.canvas.rgba[i + 1] == 0x66 && st.canvas.rgba[i + 2] == 0x99;
      EXPECT_GT(same, size_t{320 * 200 - 32 * 32});
    });
    // A change on the host's screen arrives as rectangles of the same canvas.
    run_command("xsetroot -solid '#ff0000'");
    EXPECT_TRUE(co_await eventually([&] {
      return view->lock([](RemoteViewState& st) { return st.canvas.rgba[(100 * 320 + 300) * 4] == 0xff; });
    }));

    control.upload(src / "up.txt", "up.txt");
    EXPECT_TRUE(co_await eventually([&] { return sender.can_send(); }));
    sender.send(src / "down.txt", "down.txt");
    EXPECT_TRUE(co_await eventually([&] {
      return view->lock([](RemoteViewState& st) {
        return st.transfers.size() == 2 && st.transfers.copy()[0].state.kind == RowState::Kind::Done &&
               st.transfers.copy()[1].state.kind == RowState::Kind::Done;
      });
    }, 20000ms));
    EXPECT_EQ(b3sum(recv / "up.txt"), b3sum(src / "up.txt"));
    EXPECT_EQ(b3sum(down / "down.txt"), b3sum(src / "down.txt"));

    control.disconnect();
    auto r = co_await host_result(run);
    EXPECT_TRUE(r && r->ok());
    auto end = co_await vl_core::async::with_timeout(5000ms, rx.receive());
    EXPECT_TRUE(end.ok());
    EXPECT_EQ(view->lock([](RemoteViewState& st) { return st.ended; }), std::optional<std::string>("The session has ended."));
  }(std::move(setup), sender, src.path(), recv.path(), down.path()));
}

// The host ending the session: the viewer says so, and a host that dies
// mid-session is a lost connection.
TEST(ViewerX11, TheHostsStopEndsTheViewer) {
  TempDir down;
  Runtime rt(2);
  run_void(rt, [](fs::path down) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    HostSetup setup;
    setup.opts.grants = grants_of(false, false, false);
    auto run = co_await start_host_secure(std::move(setup));
    auto [control, inbox] = desktop::viewer_channel(ex);
    auto view = std::make_shared<RemoteView>();
    auto [tx, rx] = vl_core::async::oneshot<bool>(ex);
    vl_core::async::spawn(ex, [](Viewer v, desktop::ViewerInbox in, std::shared_ptr<RemoteView> view, fs::path down,
                                 auto tx) -> asio::awaitable<void> {
      desktop::ClipboardSink none;
      co_await desktop::view(std::move(v.reader), std::move(v.writer), std::move(in), view, down, std::move(none));
      tx.send(true);
    }(std::move(run.viewer), std::move(inbox), view, down, std::move(tx)));
    EXPECT_TRUE(co_await eventually([&] { return view->lock([](RemoteViewState& st) { return st.grants.has_value(); }); }));
    run.stop->store(true);
    auto end = co_await vl_core::async::with_timeout(5000ms, rx.receive());
    EXPECT_TRUE(end.ok());
    EXPECT_EQ(view->lock([](RemoteViewState& st) { return st.ended; }), std::optional<std::string>("The session has ended."));
  }(down.path()));
}

}  // namespace
