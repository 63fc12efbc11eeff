// The viewer loop against a host that stops reading, or leaves a message
// unfinished, over a secure channel on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <sstream>

#include "hostile_host.h"
#include "slow_peer.h"
#include "support/open_sockets.h"
#include "support/runtime.h"
#include "support/temp_dir.h"

namespace vl_proto::remote {
// Failures show the command as it goes on the wire.
inline void PrintTo(const DesktopCommand& c, std::ostream* os) {
  const auto m = vl_session::stream::json_msg(c);
  *os << std::string(m.body.begin(), m.body.end());
}
}  // namespace vl_proto::remote

namespace {

using namespace vl_test;
namespace fs = std::filesystem;
using desktop::RemoteViewState;
using Input = remote::InputEvent;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

constexpr size_t FILLER = 64 * 1024;

// Long texts typed while the host reads nothing: more than the kernel holds
// for the socket, so that the rest waits in the viewer.
asio::awaitable<void> type_a_lot(desktop::ViewerControl& c, int texts) {
  for (int i = 0; i < texts; ++i) {
    c.input(Input{Input::Text{std::string(FILLER, 'a' + i % 26)}});
    if (i % 8 == 7) co_await pause(2ms);
  }
}

// What the viewer's socket holds that the host has not acknowledged: over
// loopback only what its full receive buffer leaves waiting.
uint64_t unacknowledged(uint16_t viewer_port) {
  uint64_t held = 0;
  for (const auto& line : tcp_sockets_open(viewer_port)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues;
    in >> slot >> local >> remote >> state >> queues;
    held += std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return held;
}

// Types as `type_a_lot` until both sockets' buffers are full and the
// viewer's waits on the host, then as much again for the channel between:
// however slowly a loaded machine types, the typing ends soon after the
// host's last read. Bytes in flight are acknowledged within moments over
// loopback, so only what stays unacknowledged at eight looks in a row
// waits on the full buffer.
asio::awaitable<void> type_until_held(desktop::ViewerControl& c, uint16_t viewer_port) {
  int held_looks = 0;
  int more = -1;
  for (int i = 0; i < 2000 && more != 0; ++i, more -= more > 0) {
    c.input(Input{Input::Text{std::string(FILLER, 'a' + i % 26)}});
    if (i % 8 != 7) continue;
    co_await pause(2ms);
    held_looks = unacknowledged(viewer_port) > 0 ? held_looks + 1 : 0;
    if (more < 0 && held_looks == 8) more = i + 1;
  }
}

TEST(ViewerBounds, AHostThatReadsNothingEndsTheSessionWithItsReason) {
  EXPECT_EQ(desktop::host_stalled_text(std::chrono::seconds(60)), "the host took nothing for 60 seconds");
  TempDir dir;
  Runtime rt(4);
  const auto text = rt.run([](fs::path dir) -> asio::awaitable<std::optional<std::string>> {
    auto s = co_await start_viewer_secure(dir, std::chrono::seconds(2));
    co_await type_a_lot(s.control, 2000);
    co_return co_await s.ended(20000ms);
  }(dir.path()));
  EXPECT_EQ(text, std::optional<std::string>("The connection was lost: the host took nothing for 2 seconds"));
}

constexpr uint64_t UPDATES = 50'000;

// What the host hears once it reads again, in order.
struct Heard {
  std::vector<uint64_t> acks;
  std::vector<Input> inputs;  // all but texts
  uint64_t texts = 0;
};

TEST(ViewerBounds, WhileTheHostReadsNothingItsMessagesWaitAndInputIsHeldAsMade) {
  TempDir dir;
  Runtime rt(4);
  const auto heard = rt.run([](fs::path dir) -> asio::awaitable<Heard> {
    auto ex = co_await asio::this_coro::executor;
    auto s = co_await start_viewer_secure(dir);
    co_await type_a_lot(s.control, 2000);
    // More than a megabyte waits for the host now: the input below is held
    // as it was made, and the host's updates wait to be taken.
    s.control.input(Input{Input::Key{65, true}});
    s.control.input(Input{Input::Key{65, false}});
    s.control.input(Input{Input::MouseButton{remote::MouseButton::Left, true}});
    s.control.input(Input{Input::MouseButton{remote::MouseButton::Left, false}});
    s.control.input(Input{Input::MouseMove{5, 5}});
    auto [tx, rx] = vl_core::async::oneshot<uint64_t>(ex);
    vl_core::async::spawn(ex, [](vl_transport::ByteWriter& w, auto tx) -> asio::awaitable<void> {
      tx.send(co_await flood(w, UPDATES, [](uint64_t i, std::vector<uint8_t>& out) {
        frame_msg(out, stream::KIND_FRAME, remote::FrameUpdate{i + 1, 8, 8, true, {}}.encode());
      }, 60000ms));
    }(*s.host.writer, std::move(tx)));
    co_await pause(500ms);
    const uint64_t taken = s.view->lock([](RemoteViewState& st) { return st.frames; });
    EXPECT_LT(taken, UPDATES) << "the viewer went on taking updates";

    Heard h;
    while (h.acks.size() < UPDATES) {
      auto m = co_await s.host.next();
      if (!m) break;
      auto c = Cmd::decode(std::string_view(reinterpret_cast<const char*>(m->body.data()), m->body.size()));
      if (!c.ok()) continue;
      if (auto* a = std::get_if<Cmd::FrameAck>(&c->v)) h.acks.push_back(a->seq);
      if (auto* in = std::get_if<Cmd::Input>(&c->v)) {
        if (std::holds_alternative<Input::Text>(in->event.v))
          ++h.texts;
        else
          h.inputs.push_back(in->event);
      }
    }
    auto written = co_await rx.receive();
    EXPECT_EQ(written, std::optional<uint64_t>(UPDATES));
    s.control.disconnect();
    EXPECT_TRUE(co_await s.ended());
    co_return h;
  }(dir.path()));

  ASSERT_EQ(heard.acks.size(), UPDATES);
  for (uint64_t i = 0; i < UPDATES; ++i) ASSERT_EQ(heard.acks[i], i + 1);
  EXPECT_GT(heard.texts, 0u);
  EXPECT_LT(heard.texts, 2000u);
  const std::vector<Input> made = {Input{Input::Key{65, true}}, Input{Input::Key{65, false}},
                                   Input{Input::MouseButton{remote::MouseButton::Left, true}},
                                   Input{Input::MouseButton{remote::MouseButton::Left, false}},
                                   Input{Input::MouseMove{5, 5}}};
  EXPECT_EQ(heard.inputs, made);
}

// What the host hears of the window's commands, frame acknowledgements and
// the long texts that put it behind left out.
using Said = std::vector<Cmd>;

bool heard_as_said(const Cmd& c) {
  if (std::holds_alternative<Cmd::FrameAck>(c.v)) return false;
  const auto* in = std::get_if<Cmd::Input>(&c.v);
  const auto* text = in ? std::get_if<Input::Text>(&in->event.v) : nullptr;
  return !text || text->text.size() != FILLER;
}

// Asks for a key frame, which the test sends only as a mark, and reads what
// the viewer sends until it comes, however long the host took to catch up.
asio::awaitable<void> hear_all(HostileSession& s, Said& out) {
  const Cmd mark{Cmd::Keyframe{}};
  s.control.send(mark);
  for (;;) {
    auto m = co_await s.host.next(60000ms);
    if (!m) {
      ADD_FAILURE() << "the host never heard the mark";
      co_return;
    }
    if (m->kind != stream::KIND_JSON) continue;
    auto c = Cmd::decode(std::string_view(reinterpret_cast<const char*>(m->body.data()), m->body.size()));
    if (!c.ok()) continue;
    if (*c == mark) co_return;
    if (heard_as_said(*c)) out.push_back(std::move(*c));
  }
}

// Waits until the viewer has taken everything the window sent before: the
// window asks for an upload of a file that is not there, and the viewer adds
// its row in the order of the window's requests without telling the host.
asio::awaitable<void> taken(HostileSession& s, const fs::path& dir) {
  const uint64_t id = s.control.upload(dir / "not-there", "not-there");
  for (int i = 0; i < 6000; ++i) {
    if (s.view->with([&](vl_session::files::Rows& r) { return r.find(id) != nullptr; })) co_return;
    co_await pause(10ms);
  }
  ADD_FAILURE() << "the viewer never took the window's requests";
}

Cmd in(Input e) { return Cmd(Cmd::Input{std::move(e)}); }
Cmd move(int32_t x, int32_t y) { return in(Input{Input::MouseMove{x, y}}); }
Cmd button(remote::MouseButton b, bool down) { return in(Input{Input::MouseButton{b, down}}); }
Cmd left(bool down) { return button(remote::MouseButton::Left, down); }
Cmd key(uint16_t vk, bool down) { return in(Input{Input::Key{vk, down}}); }
Cmd text(std::string t) { return in(Input{Input::Text{std::move(t)}}); }
Cmd wheel(int32_t dy) { return in(Input{Input::Wheel{0, dy}}); }
Cmd clip(std::string text) { return Cmd(Cmd::Clipboard{std::move(text)}); }
constexpr uint16_t CTRL = 0x11, A = 0x41, C = 0x43, H = 0x48, I = 0x49, V = 0x56;

Said operator+(Said a, const Said& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A key pressed and released.
Said stroke(uint16_t vk) { return {key(vk, true), key(vk, false)}; }
Said word(const std::string& letters) {
  Said out;
  for (char l : letters) {
    out.push_back(key(uint16_t(l), true));
    out.push_back(key(uint16_t(l), false));
  }
  return out;
}

// The window's commands, sent while the host is the test's and falls behind
// between `before` and `behind`, and catches up after `behind`.
struct BehindCase {
  std::string name;
  Said before, behind, after, heard;
};

Said run_behind(Runtime& rt, const fs::path& dir, const BehindCase& c) {
  return rt.run([](fs::path dir, BehindCase c) -> asio::awaitable<Said> {
    auto s = co_await start_viewer_secure(dir);
    Said heard;
    for (const auto& m : c.before) s.control.send(m);
    co_await hear_all(s, heard);
    // The host stops reading: more than it may have waits for it.
    co_await type_a_lot(s.control, 2000);
    for (const auto& m : c.behind) s.control.send(m);
    co_await taken(s, dir);
    // It reads everything, and the user goes on.
    co_await hear_all(s, heard);
    for (const auto& m : c.after) s.control.send(m);
    co_await hear_all(s, heard);
    s.control.disconnect();
    EXPECT_TRUE(co_await s.ended()) << c.name;
    co_return heard;
  }(dir, c));
}

// The window sends only what differs from what it believes the host was
// told, and the user's shortcuts, clicks, drags and words are made of
// changes that start and finish: whatever the user did while the host was
// behind must reach the host as it was made, before anything the user does
// next.
TEST(ViewerBounds, AHostThatFallsBehindAndCatchesUpReceivesTheInputAsMade) {
  Said many_moves;
  for (int i = 0; i < 500; ++i) many_moves.push_back(move(i, i));
  const std::vector<BehindCase> cases = {
      {"a click where the pointer went while the host was behind",
       {move(10, 10)}, many_moves + Said{move(200, 100)}, {left(true), left(false)},
       {move(10, 10), move(200, 100), left(true), left(false)}},
      {"a click at B made while the host was behind, the pointer then at C",
       {move(10, 10)}, many_moves + Said{move(200, 100), left(true), left(false), move(300, 50)}, {},
       {move(10, 10), move(200, 100), left(true), left(false), move(300, 50)}},
      {"a click where the pointer already was, a wheel turn beside it",
       {move(10, 10)}, {wheel(120), left(true), left(false), wheel(-120)}, {},
       {move(10, 10), left(true), left(false)}},
      {"Ctrl+C",
       {}, {key(CTRL, true), key(C, true), key(C, false), key(CTRL, false)}, {},
       {key(CTRL, true), key(C, true), key(C, false), key(CTRL, false)}},
      {"a key pressed with a modifier held down while the host was behind",
       {}, {key(CTRL, true)}, {key(C, true), key(C, false), key(CTRL, false)},
       {key(CTRL, true), key(C, true), key(C, false), key(CTRL, false)}},
      {"a drag made while the host was behind",
       {move(10, 10)}, Said{left(true)} + many_moves + Said{move(80, 80), left(false), move(90, 90)}, {},
       {move(10, 10), left(true), move(80, 80), left(false), move(90, 90)}},
      {"a drag released while the host was behind",
       {move(10, 10), left(true)}, {move(50, 50), move(80, 80), left(false), move(90, 90)}, {},
       {move(10, 10), left(true), move(80, 80), left(false), move(90, 90)}},
      {"a right click inside a left drag",
       {}, {move(5, 5), left(true), move(6, 6), button(remote::MouseButton::Right, true),
            button(remote::MouseButton::Right, false), move(7, 7), left(false)}, {},
       {move(5, 5), left(true), move(6, 6), button(remote::MouseButton::Right, true),
        button(remote::MouseButton::Right, false), move(7, 7), left(false)}},
      {"a typed word", {}, word("HIHI"), {}, word("HIHI")},
      {"characters sent as text among keys",
       {}, Said{text("h\u00e9")} + stroke(H) + Said{text("!"), text("\u00e0 la")}, {},
       Said{text("h\u00e9")} + stroke(H) + Said{text("!"), text("\u00e0 la")}},
      {"the newer of two copies",
       {}, {clip("older"), clip("newer")}, {},
       {clip("newer")}},
      {"a copy pasted with Ctrl+V",
       {}, {clip("pasted"), key(CTRL, true), key(V, true), key(V, false), key(CTRL, false)}, {},
       {clip("pasted"), key(CTRL, true), key(V, true), key(V, false), key(CTRL, false)}},
      {"a command after keys typed while the host was behind",
       {}, stroke(A) + Said{Cmd(Cmd::CtrlAltDel{}), key(I, true)}, {key(I, false)},
       stroke(A) + Said{Cmd(Cmd::CtrlAltDel{}), key(I, true), key(I, false)}},
  };
  TempDir dir;
  Runtime rt(4);
  for (const auto& c : cases) EXPECT_EQ(run_behind(rt, dir.path(), c), c.heard) << c.name;
}

// The last change of each key and button among `changes`, in the order of
// those last changes: the state they leave.
Said final_state(const Said& changes) {
  std::map<std::pair<int, int>, size_t> last;  // (key 0 or button 1, which) -> where
  for (size_t i = 0; i < changes.size(); ++i) {
    const auto& ev = std::get<Cmd::Input>(changes[i].v).event.v;
    if (const auto* k = std::get_if<Input::Key>(&ev)) last[{0, k->vk}] = i;
    if (const auto* b = std::get_if<Input::MouseButton>(&ev)) last[{1, int(b->button)}] = i;
  }
  std::vector<size_t> at;
  for (const auto& [what, i] : last) at.push_back(i);
  std::sort(at.begin(), at.end());
  Said out;
  for (size_t i : at) out.push_back(changes[i]);
  return out;
}

// However long the host stays behind, what the viewer holds for it is
// bounded: past the bound of changes of keys and buttons the rest folds into
// the state it leaves, and past the bound of text the rest is dropped.
TEST(ViewerBounds, InputHeldForAHostThatIsBehindFoldsPastItsBound) {
  static_assert(desktop::HELD_CHANGES == 1024 && desktop::HELD_TEXT == 4096);
  // 1,024 changes: a word of 512 letters.
  std::string letters;
  for (size_t i = 0; i < desktop::HELD_CHANGES / 2; ++i) letters += char('A' + i % 26);
  const Said bound = word(letters);
  std::string many_letters;
  for (int i = 0; i < 40'000; ++i) many_letters += char('A' + i * 7 % 26);
  const Said long_typing = word(many_letters);
  const Said shortcut = {key(CTRL, true), key(C, true), key(C, false), key(CTRL, false)};
  Said text_bound;  // 4 KiB of text
  for (int i = 0; i < 64; ++i) text_bound.push_back(text(std::string(64, char('a' + i % 26))));
  const Said ctrl_a = {key(CTRL, true), key(A, true)};

  const std::vector<BehindCase> cases = {
      {"as many changes as the bound", {}, bound, {}, bound},
      {"a shortcut past the bound", {}, bound + shortcut + Said{key(A, true)}, {key(A, false)},
       bound + Said{key(C, false), key(CTRL, false), key(A, true), key(A, false)}},
      {"a click across the bound",
       {move(1, 1)}, Said(bound.begin() + 1, bound.end()) + Said{move(2, 2), left(true), move(3, 3), left(false), move(4, 4)}, {},
       Said{move(1, 1)} + Said(bound.begin() + 1, bound.end()) + Said{move(2, 2), left(true), move(3, 3), left(false), move(4, 4)}},
      {"a long time behind", {}, long_typing, {},
       Said(long_typing.begin(), long_typing.begin() + desktop::HELD_CHANGES) +
           final_state(Said(long_typing.begin() + desktop::HELD_CHANGES, long_typing.end()))},
      {"as much text as the bound, and one character more",
       {}, text_bound + Said{text("x")} + stroke(A), {},
       text_bound + stroke(A)},
      {"text once keys fold", {}, bound + Said{text("late")} + ctrl_a + Said{text("later")}, {},
       bound + ctrl_a},
  };
  TempDir dir;
  Runtime rt(4);
  for (const auto& c : cases) {
    // Told where the two part, not all of both.
    const Said heard = run_behind(rt, dir.path(), c);
    EXPECT_EQ(heard.size(), c.heard.size()) << c.name;
    const size_t n = std::min(heard.size(), c.heard.size());
    const auto at = size_t(std::mismatch(heard.begin(), heard.begin() + n, c.heard.begin()).first - heard.begin());
    if (at < n) {
      EXPECT_EQ(heard[at], c.heard[at]) << c.name << ", at " << at;
    }
  }
}

// A host that reads slowly but steadily is not one that reads nothing: three
// times the stall limit, and for as long as the user types, of taking 128 KiB
// a second off its socket. Over loopback the host's TCP announces room only
// a whole segment (64 KiB) at a time, every half second at that rate. The
// rate is kept against the clock, so a reader that a loaded machine wakes
// late takes what it owes at once rather than falling further behind with
// every late wake.
TEST(ViewerBounds, AHostThatReadsSlowlyButSteadilyIsNotEnded) {
  TempDir dir;
  Runtime rt(4);
  const auto ended = rt.run([](fs::path dir) -> asio::awaitable<std::optional<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto s = co_await start_viewer_bare_host(dir, std::chrono::seconds(3));
    // The host reads from the start, while the user types.
    auto [tx, rx] = vl_core::async::oneshot<bool>(ex);
    // A loaded machine may type for longer than the reads would last.
    auto typed = std::make_shared<std::atomic<bool>>(false);
    vl_core::async::spawn(ex, [](vl_transport::ByteReader& r, auto tx, auto typed) -> asio::awaitable<void> {
      constexpr uint64_t PER_SECOND = 128 * 1024;
      std::vector<uint8_t> buf(16 * 1024);
      const auto from = std::chrono::steady_clock::now();
      uint64_t taken = 0;
      bool steady = true;
      for (auto now = from; steady && (now < from + 9s || !typed->load()); now = std::chrono::steady_clock::now()) {
        const auto owed =
            uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count()) * PER_SECOND / 1000;
        while (steady && taken < owed) {
          auto [ec, n] = co_await r.read_some(std::span(buf).first(std::min<uint64_t>(buf.size(), owed - taken)));
          steady = !ec && n > 0;
          taken += n;
        }
        co_await pause(250ms);
      }
      tx.send(steady);
    }(*s.host.reader, std::move(tx), typed));
    co_await type_a_lot(s.control, 2000);
    typed->store(true);
    EXPECT_EQ(co_await rx.receive(), std::optional<bool>(true)) << "the host's reads ended early";
    auto ended = s.view->lock([](RemoteViewState& st) { return st.ended; });
    s.control.disconnect();
    EXPECT_TRUE(co_await s.ended());
    co_return ended;
  }(dir.path()));
  EXPECT_EQ(ended, std::nullopt);
}

// However the session ends, its connection goes with it while the host
// takes nothing, even while the secure channel still waits to send what the
// host never read: at the stall limit while the session lives, under the
// closing rule (shortened here to a window of 1 s) once it has ended. A
// Disconnect ends the session at once all the same.
TEST(ViewerBounds, TheConnectionIsClosedWhenTheSessionEndsWhileTheHostReadsNothing) {
  const auto before = vl_transport::secure::closing();
  vl_transport::secure::set_closing({std::chrono::seconds(1), 16 * 1024, std::chrono::seconds(60)});
  enum class End { Stall, Disconnect };
  struct Case {
    std::string name;
    End end;
    std::chrono::seconds stall;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"the host read nothing for the stall limit", End::Stall, std::chrono::seconds(1),
       "The connection was lost: the host took nothing for 1 seconds"},
      {"the user disconnected", End::Disconnect, std::chrono::seconds(10), "The session has ended."},
  };
  TempDir dir;
  Runtime rt(4);
  for (const auto& c : cases) {
    run_void(rt, [](fs::path dir, Case c) -> asio::awaitable<void> {
      auto s = co_await start_viewer_secure(dir, c.stall);
      EXPECT_TRUE(tcp_socket_open(s.viewer_port)) << c.name;
      // More than the two sockets' buffers hold, so that the end has to wait
      // for the host; a Disconnect comes well within its stall limit even on
      // a slow machine.
      co_await type_until_held(s.control, s.viewer_port);
      if (c.end == End::Disconnect) s.control.disconnect();
      EXPECT_EQ(co_await s.ended(20000ms), std::optional<std::string>(c.text)) << c.name;
      bool open = true;
      for (int i = 0; i < 200 && open; ++i) {
        co_await pause(100ms);
        open = tcp_socket_open(s.viewer_port);
      }
      if (open) {
        std::string lines;
        for (const auto& l : tcp_sockets_open(s.viewer_port)) lines += "\n" + l;
        ADD_FAILURE() << c.name << ": the viewer's socket is still open:" << lines;
      }
    }(dir.path(), c));
  }
  vl_transport::secure::set_closing(before);
}

// The viewer loop over a host's two ends, as the window starts it: the
// user's control of it and what the window shows.
std::pair<desktop::ViewerControl, std::shared_ptr<desktop::RemoteView>> start_view(
    const asio::any_io_executor& ex, vl_transport::BoxedReader r, vl_transport::BoxedWriter w, const fs::path& dir) {
  auto [control, inbox] = desktop::viewer_channel(ex);
  auto view = std::make_shared<desktop::RemoteView>();
  vl_core::async::spawn(ex, [](vl_transport::BoxedReader r, vl_transport::BoxedWriter w, desktop::ViewerInbox in,
                               std::shared_ptr<desktop::RemoteView> v, fs::path dir) -> asio::awaitable<void> {
    co_await desktop::view(std::move(r), std::move(w), std::move(in), v, dir, [](std::string) {});
  }(std::move(r), std::move(w), std::move(inbox), view, dir));
  return {std::move(control), std::move(view)};
}

// The window's Disconnect while the host reads slowly, a few KiB at a time
// into a small socket buffer: the user sees the session end before the host
// has taken anything more, yet everything the window queued before the
// Disconnect reaches the host, its last input in order, and the connection
// then ends as a partner ends it (the closing record under the secure
// channel, the socket's end of stream), not with a reset. The host reads
// for longer than a session waits for its writer at the end.
TEST(ViewerBounds, ASessionEndedWhileTheHostReadsSlowlyClosesAfterTheHostReadEverything) {
  static constexpr int TEXTS = 12;  // 768 KiB, less than the viewer lets wait for a host
  static constexpr uint16_t RELEASES = 100;
  for (Channel ch : {Channel::Tcp, Channel::Secure}) {
    TempDir dir;
    Runtime rt(4);
    run_void(rt, [](fs::path dir, Channel ch) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto ends = co_await slow_pair(ch, 4096, 10ms);
      auto [control, view] = start_view(ex, std::move(ends.reader), std::move(ends.writer), dir);

      for (int i = 0; i < TEXTS; ++i) control.input(Input{Input::Text{std::string(64 * 1024, char('a' + i))}});
      std::vector<Input> released;
      for (uint16_t vk = 1; vk <= RELEASES; ++vk) released.push_back(Input{Input::Key{vk, false}});
      for (const auto& e : released) control.input(e);
      control.disconnect();
      auto ended = [&view = view] { return view->lock([](RemoteViewState& st) { return st.ended; }); };
      EXPECT_TRUE(co_await eventually([&] { return ended().has_value(); })) << channel_name(ch);
      EXPECT_EQ(ended(), std::optional<std::string>("The session has ended.")) << channel_name(ch);

      // Only now does the host read.
      std::vector<Input> heard;
      int texts = 0;
      while (auto m = co_await ends.peer.next()) {
        auto c = Cmd::decode(std::string_view(reinterpret_cast<const char*>(m->body.data()), m->body.size()));
        const auto* in = c.ok() ? std::get_if<Cmd::Input>(&c->v) : nullptr;
        if (!in) continue;
        if (const auto* t = std::get_if<Input::Text>(&in->event.v)) {
          EXPECT_EQ(t->text, std::string(64 * 1024, char('a' + texts))) << channel_name(ch);
          ++texts;
        } else {
          heard.push_back(in->event);
        }
      }
      EXPECT_EQ(texts, TEXTS) << channel_name(ch);
      EXPECT_EQ(heard, released) << channel_name(ch);
      EXPECT_TRUE(ends.peer.ended_cleanly()) << channel_name(ch) << ": " << ends.peer.how_it_ended() << " after "
                                             << ends.peer.socket->bytes() << " bytes";
    }(dir.path(), ch));
  }
}

// A host that empties a 4 KiB socket buffer only every 3 s, for several
// times the connection's limit on a silent partner (shortened to 2 s),
// while far more waits for it: the viewer's socket probes the closed window
// all along, and the host's computer answers every probe, so the session
// lives on (its own rule on a host that takes nothing does not fire either,
// as the host takes something every 3 s). Once the host reads on,
// everything the window queued arrives in order.
TEST(ViewerBounds, AHostThatEmptiesASmallBufferRarelyIsNotEnded) {
  static constexpr int TEXTS = 4;  // 256 KiB
  struct Kept {
    vl_transport::tcp::Liveness was = vl_transport::tcp::liveness();
    ~Kept() { vl_transport::tcp::set_liveness(was); }
  } kept;
  vl_transport::tcp::set_liveness({1s, 1s, 3, 2000ms});
  TempDir dir;
  Runtime rt(4);
  run_void(rt, [](fs::path dir) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ends = co_await slow_pair(Channel::Secure, 4096, 3000ms);
    const uint16_t viewer_port = ends.peer.conn().peer.port();
    auto [control, view] = start_view(ex, std::move(ends.reader), std::move(ends.writer), dir);
    for (int i = 0; i < TEXTS; ++i) control.input(Input{Input::Text{std::string(64 * 1024, char('a' + i))}});

    // The host reads all along, at its pace.
    auto [tx, rx] = vl_core::async::oneshot<int>(ex);
    vl_core::async::spawn(ex, [](SlowPeer& peer, auto tx) -> asio::awaitable<void> {
      int texts = 0;
      while (auto m = co_await peer.next()) {
        auto c = Cmd::decode(std::string_view(reinterpret_cast<const char*>(m->body.data()), m->body.size()));
        const auto* in = c.ok() ? std::get_if<Cmd::Input>(&c->v) : nullptr;
        const auto* t = in ? std::get_if<Input::Text>(&in->event.v) : nullptr;
        if (!t) continue;
        EXPECT_EQ(t->text, std::string(64 * 1024, char('a' + texts)));
        if (++texts == TEXTS) break;
      }
      tx.send(texts);
    }(ends.peer, std::move(tx)));

    co_await pause(9500ms);
    const auto ended = [&view = view] { return view->lock([](RemoteViewState& st) { return st.ended; }); };
    EXPECT_EQ(ended(), std::nullopt) << "the session ended while the host read slowly";
    EXPECT_TRUE(probes_a_closed_window(viewer_port)) << "the host's window was not closed: nothing was tested";
    ends.peer.socket->set_pace(0ms);
    auto texts = co_await vl_core::async::with_timeout(60s, rx.receive());
    EXPECT_TRUE(texts && *texts == std::optional<int>(TEXTS)) << "not every text arrived";
    control.disconnect();
    EXPECT_TRUE(co_await eventually([&] { return ended().has_value(); }));
    EXPECT_EQ(ended(), std::optional<std::string>("The session has ended."));
  }(dir.path()));
}

constexpr size_t ANNOUNCED = 64 << 20, PIECE = 1 << 20;

TEST(ViewerBounds, TheReaderStopsAndTheConnectionGoesWhenTheSessionEndsInsideAnUpdate) {
  TempDir dir;
  Runtime rt(4);
  const size_t sent = rt.run([](fs::path dir) -> asio::awaitable<size_t> {
    auto s = co_await start_viewer_secure(dir);
    std::vector<uint8_t> head{stream::KIND_FRAME, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) head[1 + i] = uint8_t(ANNOUNCED >> (8 * i));
    const std::vector<uint8_t> piece(PIECE, 7);
    EXPECT_FALSE(co_await s.host.writer->write_all(head));
    EXPECT_FALSE(co_await s.host.writer->write_all(piece));
    EXPECT_FALSE(co_await s.host.writer->flush());
    co_await pause(300ms);
    s.control.disconnect();
    EXPECT_EQ(co_await s.ended(), std::optional<std::string>("The session has ended."));
    // The viewer has let go of the connection: the rest of the update finds
    // nobody reading it.
    size_t sent = PIECE;
    while (sent < ANNOUNCED) {
      auto wrote = co_await vl_core::async::with_timeout(2000ms, [](vl_transport::ByteWriter& w,
                                                                    std::span<const uint8_t> b) -> asio::awaitable<bool> {
        co_return !(co_await w.write_all(b)) && !(co_await w.flush());
      }(*s.host.writer, piece));
      if (!wrote.ok() || !*wrote) break;
      sent += PIECE;
    }
    co_return sent;
  }(dir.path()));
  EXPECT_LT(sent, ANNOUNCED) << "the viewer read on after its session ended";
}

}  // namespace

namespace {

// An update of `w` × `h` whose raw tiles paint columns [x0, x1) in one colour.
remote::FrameUpdate columns(uint64_t seq, uint32_t w, uint32_t h, uint32_t x0, uint32_t x1, uint8_t v) {
  remote::FrameUpdate u{seq, w, h, false, {}};
  for (uint32_t y = 0; y < h; y += 64)
    for (uint32_t x = x0; x < x1; x += 64) {
      const uint32_t tw = std::min(64u, x1 - x), th = std::min(64u, h - y);
      u.tiles.push_back(remote::Tile{uint16_t(x), uint16_t(y), uint16_t(tw), uint16_t(th), remote::TILE_RAW,
                                     std::vector<uint8_t>(size_t{tw} * th * 3, v)});
    }
  return u;
}

// Updates that change most of the picture hand the decoder's canvas to the
// view; the decoder must still hold the whole picture for the next one.
TEST(ViewerPicture, AfterAWholeUpdateTheNextStillDrawsOnTheWholePicture) {
  struct Case {
    std::string name;
    std::vector<remote::FrameUpdate> updates;
    uint32_t width;
    std::vector<std::pair<uint32_t, uint8_t>> expect;  // column, red value on every row
  };
  const std::vector<Case> cases = {
      {"same size", {columns(1, 100, 70, 0, 100, 10), columns(2, 100, 70, 0, 64, 20), columns(3, 100, 70, 36, 100, 30)},
       100, {{0, 20}, {35, 20}, {36, 30}, {99, 30}}},
      {"new size", {columns(1, 100, 70, 0, 100, 10), columns(2, 80, 60, 0, 64, 20), columns(3, 80, 60, 16, 80, 30),
                    columns(4, 80, 60, 0, 8, 40)},
       80, {{0, 40}, {8, 20}, {15, 20}, {16, 30}, {79, 30}}},
  };
  TempDir dir;
  Runtime rt(2);
  for (const auto& c : cases) {
    run_void(rt, [](fs::path dir, Case c) -> asio::awaitable<void> {
      auto s = co_await start_viewer_secure(dir);
      for (const auto& u : c.updates) {
        co_await s.host.raw(stream::KIND_FRAME, u.encode());
        EXPECT_TRUE(co_await s.host.next()) << c.name;
      }
      s.view->lock([&](RemoteViewState& st) {
        ASSERT_EQ(st.canvas.width, c.width) << c.name;
        for (const auto& [x, red] : c.expect)
          for (uint32_t y = 0; y < st.canvas.height; ++y)
            ASSERT_EQ(st.canvas.rgba[(size_t{y} * st.canvas.width + x) * 4], red) << c.name << " at " << x << "," << y;
      });
      s.control.disconnect();
      EXPECT_TRUE(co_await s.ended());
    }(dir.path(), c));
  }
}

}  // namespace
