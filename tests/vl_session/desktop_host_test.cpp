// The host loop and the capture loop with a scripted capturer and a recording
// input sink, over the in-memory pipe and a secure channel on 127.0.0.1.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include "desktop_fakes.h"
#include "desktop_peer.h"
#include "slow_peer.h"
#include "support/runtime.h"

namespace {

using namespace vl_test;
using vl_session::files::host_sender;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> logged(InputLog& log, size_t n) {
  co_return co_await eventually([&] { return log.count() >= n; });
}

std::string end_text(const std::optional<desktop::HostStatus>& r) {
  if (!r) return "<still running>";
  return r->ok() ? "ok" : r->error().full_text();
}

TEST(DesktopHost, WithoutScreenGrantOneHelloAndNoFrames) {
  Runtime rt;
  run_void(rt, []() -> asio::awaitable<void> {
    auto [sender, outbox] = host_sender();
    HostSetup s;
    s.opts.grants = grants_of(false, true, true);
    s.opts.outbox.emplace(std::move(outbox));
    auto script = std::make_shared<CaptureScript>();
    s.capture = fake_capture(script);
    auto run = co_await start_host_pipe(std::move(s));
    auto hello = co_await run.viewer.event();
    EXPECT_TRUE(hello);
    const auto* h = hello ? std::get_if<Ev::Hello>(&hello->v) : nullptr;
    EXPECT_TRUE(h && h->monitors.empty() && h->monitor == 0 && h->sends_files && !h->grants.screen_view &&
                h->grants.input);
    EXPECT_FALSE(co_await run.viewer.next(300ms));
    EXPECT_EQ(script->captures.load(), 0);
    run.viewer.writer.reset();  // the viewer closes between messages
    EXPECT_EQ(end_text(co_await host_result(run)), "ok");
  }());
}

TEST(DesktopHost, InputGrantDecidesInputClipboardAndCtrlAltDel) {
  for (bool input : {false, true}) {
    Runtime rt;
    run_void(rt, [](bool input) -> asio::awaitable<void> {
      auto log = std::make_shared<InputLog>();
      HostSetup s;
      s.opts.grants = grants_of(false, input, false);
      s.input = std::make_unique<RecordingSink>(log);
      auto run = co_await start_host_pipe(std::move(s));
      co_await run.viewer.event();  // Hello
      co_await run.viewer.cmd(Cmd::Input{remote::InputEvent::MouseMove{5, 6}});
      co_await run.viewer.cmd(Cmd::Input{remote::InputEvent::Key{65, true}});
      co_await run.viewer.cmd(Cmd::CtrlAltDel{});
      auto reply = co_await run.viewer.event(500ms);
      if (input) {
        // This computer has no way to send the secure attention sequence.
        EXPECT_TRUE(reply && std::get_if<Ev::Notice>(&reply->v) &&
                    std::get<Ev::Notice>(reply->v).message == desktop::CTRL_ALT_DEL_NOTICE);
        EXPECT_TRUE(co_await logged(*log, 2));
        std::lock_guard lock(log->mu);
        EXPECT_EQ(log->events[0], remote::InputEvent(remote::InputEvent::MouseMove{5, 6}));
      } else {
        EXPECT_FALSE(reply);
        EXPECT_EQ(log->count(), 0u);
      }
      run.stop->store(true);
      EXPECT_EQ(end_text(co_await host_result(run)), "ok");
      if (input) {
        // The input thread lets go of held keys when the session ends.
        for (int i = 0; i < 200 && [&] { std::lock_guard l(log->mu); return log->released == 0; }(); ++i)
          co_await pause(10ms);
        std::lock_guard lock(log->mu);
        EXPECT_EQ(log->released, 1);
      }
    }(input));
  }
}

TEST(DesktopHost, BadMessagesEndTheSession) {
  struct Case {
    const char* what;
    uint8_t kind;
    std::vector<uint8_t> body;
    std::string end;
  };
  auto text = [](std::string s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  std::vector<Case> cases = {
      {"frame from the viewer", stream::KIND_FRAME, {1, 2, 3}, "viewer sent an unexpected message type 2"},
      {"kind 0", 0, {}, "viewer sent an unexpected message type 0"},
      {"7-byte chunk", stream::KIND_CHUNK, std::vector<uint8_t>(7), "malformed frame: file chunk of 7 bytes"},
      {"65545-byte chunk", stream::KIND_CHUNK, std::vector<uint8_t>(65545),
       "malformed frame: file chunk of 65545 bytes"},
      {"trailing character", stream::KIND_JSON, text("{\"t\":\"keyframe\"} x"),
       "malformed frame: trailing characters at line 1 column 18"},
  };
  for (const auto& c : cases) {
    Runtime rt;
    auto got = rt.run([](Case c) -> asio::awaitable<std::string> {
      HostSetup s;
      s.opts.grants = grants_of(false, false, false);
      auto run = co_await start_host_pipe(std::move(s));
      co_await run.viewer.event();
      // Accepted first: the smallest and largest chunks, and JSON followed by blanks.
      co_await run.viewer.raw(stream::KIND_CHUNK, std::vector<uint8_t>(8));
      co_await run.viewer.raw(stream::KIND_CHUNK, std::vector<uint8_t>(65544));
      const std::string blanks = "{\"t\":\"keyframe\"} \n";
      co_await run.viewer.raw(stream::KIND_JSON, std::vector<uint8_t>(blanks.begin(), blanks.end()));
      co_await run.viewer.raw(c.kind, c.body);
      co_return end_text(co_await host_result(run));
    }(c));
    EXPECT_EQ(got, c.end) << c.what;
  }
}

TEST(DesktopHost, StopFlagEndsTheSessionPromptly) {
  Runtime rt;
  run_void(rt, []() -> asio::awaitable<void> {
    auto script = std::make_shared<CaptureScript>();
    HostSetup s;
    s.opts.grants = grants_of(true, true, false);
    s.capture = fake_capture(script);
    s.input = std::make_unique<RecordingSink>(std::make_shared<InputLog>());
    auto run = co_await start_host_pipe(std::move(s));
    co_await run.viewer.event();
    const auto t0 = std::chrono::steady_clock::now();
    run.stop->store(true);
    auto r = co_await host_result(run, 3000ms);
    EXPECT_EQ(end_text(r), "ok");
    // Generous: the tick is 200 ms and the capture thread's pass 33 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // The host said nothing more, and closed its side of the stream.
    std::vector<uint64_t> frames;
    for (;;) {
      auto ev = co_await run.viewer.event(1000ms, &frames);
      if (!ev) break;
    }
    EXPECT_FALSE(co_await run.viewer.next(200ms));
  }());
}

// A viewer that never acknowledges gets exactly updates 1 and 2; an ack far
// beyond what was sent counts only up to the last update sent.
TEST(DesktopHost, AtMostTwoUpdatesUnacknowledged) {
  Runtime rt;
  run_void(rt, []() -> asio::awaitable<void> {
    auto script = std::make_shared<CaptureScript>();
    HostSetup s;
    s.opts.grants = grants_of(true, false, false);
    s.opts.fps = 100;
    s.capture = fake_capture(script);
    auto run = co_await start_host_pipe(std::move(s));
    std::vector<uint64_t> frames;
    auto hello = co_await run.viewer.event(1000ms, &frames);
    EXPECT_TRUE(hello && std::get<Ev::Hello>(hello->v).monitors.size() == 3);
    EXPECT_FALSE(co_await run.viewer.event(600ms, &frames));
    EXPECT_EQ(frames, (std::vector<uint64_t>{1, 2}));

    co_await run.viewer.cmd(Cmd::FrameAck{1});
    EXPECT_FALSE(co_await run.viewer.event(400ms, &frames));
    EXPECT_EQ(frames, (std::vector<uint64_t>{1, 2, 3}));

    co_await run.viewer.cmd(Cmd::FrameAck{UINT64_MAX});
    EXPECT_FALSE(co_await run.viewer.event(600ms, &frames));
    // Acked up to 3 at most: 4 and 5 follow, and then nothing.
    EXPECT_EQ(frames, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    run.stop->store(true);
    EXPECT_EQ(end_text(co_await host_result(run)), "ok");
  }());
}

TEST(DesktopHost, LastOfTwoMonitorSelectionsWinsAndFpsZeroIsOne) {
  Runtime rt;
  run_void(rt, []() -> asio::awaitable<void> {
    auto script = std::make_shared<CaptureScript>();
    auto sleeps = std::make_shared<std::vector<std::chrono::steady_clock::duration>>();
    auto sleeps_mu = std::make_shared<std::mutex>();
    HostSetup s;
    s.opts.grants = grants_of(true, false, false);
    s.opts.fps = 0;
    s.capture = fake_capture(script);
    s.clock.sleep = [sleeps, sleeps_mu](std::chrono::steady_clock::duration d) {
      {
        std::lock_guard lock(*sleeps_mu);
        sleeps->push_back(d);
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(d, 1s));
    };
    auto run = co_await start_host_pipe(std::move(s));
    std::vector<uint64_t> frames;
    co_await run.viewer.event(1000ms, &frames);
    co_await run.viewer.cmd(Cmd::SelectMonitor{2});
    co_await run.viewer.cmd(Cmd::SelectMonitor{1});
    auto hello = co_await run.viewer.event(3000ms, &frames);
    EXPECT_TRUE(hello && std::get<Ev::Hello>(hello->v).monitor == 1);
    {
      std::lock_guard lock(script->mu);
      EXPECT_EQ(script->selects, std::vector<size_t>{1});
    }
    // The capture thread pauses after it has sent a frame: on a busy machine
    // that can come after the viewer has read the frame.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(*sleeps_mu);
        if (!sleeps->empty()) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    {
      std::lock_guard lock(*sleeps_mu);
      EXPECT_FALSE(sleeps->empty());
      // One frame a second: the pause after a quick capture is close to 1 s.
      if (!sleeps->empty()) {
        EXPECT_GT(sleeps->front(), 900ms);
      }
    }
    run.stop->store(true);
    EXPECT_EQ(end_text(co_await host_result(run, 5000ms)), "ok");
  }());
}

TEST(DesktopHost, MonitorThatCannotBeSelectedIsToldAndThePictureStays) {
  Runtime rt;
  run_void(rt, []() -> asio::awaitable<void> {
    auto script = std::make_shared<CaptureScript>();
    HostSetup s;
    s.opts.grants = grants_of(true, false, false);
    s.capture = fake_capture(script);
    auto run = co_await start_host_pipe(std::move(s));
    std::vector<uint64_t> frames;
    co_await run.viewer.event(1000ms, &frames);  // Hello
    co_await run.viewer.cmd(Cmd::SelectMonitor{5});
    auto told = co_await run.viewer.event(3000ms, &frames);
    EXPECT_TRUE(told && std::get_if<Ev::Notice>(&told->v) &&
                std::get<Ev::Notice>(told->v).message == desktop::monitor_refused_notice("no monitor 5"));
    EXPECT_EQ(desktop::monitor_refused_notice("no monitor 5"), "The screen you picked cannot be shown (no monitor 5).");
    // The capture loop goes on: acknowledged, it sends the next picture.
    if (!frames.empty()) co_await run.viewer.cmd(Cmd::FrameAck{frames.back()});
    std::optional<stream::DesktopMsg> next;
    do {
      next = co_await run.viewer.next(3000ms);
    } while (next && next->kind != stream::KIND_FRAME);
    EXPECT_TRUE(next.has_value());
    {
      std::lock_guard lock(script->mu);
      EXPECT_EQ(script->selects, std::vector<size_t>{5});
    }
    run.stop->store(true);
    EXPECT_EQ(end_text(co_await host_result(run, 5000ms)), "ok");
  }());
}

TEST(DesktopHost, CapturerThatCannotBeMadeTellsTheViewer) {
  Runtime rt;
  run_void(rt, []() -> asio::awaitable<void> {
    HostSetup s;
    s.opts.grants = grants_of(true, false, false);
    s.capture = [] {
      return vl_remote::capture::CapturerResult(
          vl_core::fail(vl_core::AnyError::caused_by("no display is attached", vl_core::AnyError("DISPLAY unset"))));
    };
    auto run = co_await start_host_pipe(std::move(s));
    auto notice = co_await run.viewer.event();
    EXPECT_TRUE(notice && std::get_if<Ev::Notice>(&notice->v) &&
                std::get<Ev::Notice>(notice->v).message ==
                    "The screen cannot be captured: no display is attached: DISPLAY unset");
    EXPECT_EQ(end_text(co_await host_result(run, 2000ms)), "ok");
  }());
}

TEST(DesktopHost, CaptureFaultEndsTheSessionWithItsError) {
  Runtime rt;
  run_void(rt, []() -> asio::awaitable<void> {
    auto script = std::make_shared<CaptureScript>();
    script->bad_size = true;
    HostSetup s;
    s.opts.grants = grants_of(true, false, false);
    s.capture = fake_capture(script);
    auto run = co_await start_host_pipe(std::move(s));
    co_await run.viewer.event();  // Hello
    auto notice = co_await run.viewer.event();
    EXPECT_TRUE(notice && std::get_if<Ev::Notice>(&notice->v) &&
                std::get<Ev::Notice>(notice->v).message == "The remote screen is not available right now (frame size).");
    EXPECT_EQ(end_text(co_await host_result(run, 2000ms)), "frame size");
  }());
}

TEST(DesktopHost, CaptureFailuresAreNoticedAtMostEveryTenSeconds) {
  Runtime rt;
  run_void(rt, []() -> asio::awaitable<void> {
    auto script = std::make_shared<CaptureScript>();
    script->fail = true;
    // The clock jumps 4 s at every sleep, so 200 ms pauses cross 10 s quickly.
    auto fake_now = std::make_shared<std::atomic<int64_t>>(0);
    HostSetup s;
    s.opts.grants = grants_of(true, false, false);
    s.capture = fake_capture(script);
    s.clock.now = [fake_now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(fake_now->load())); };
    s.clock.sleep = [fake_now](std::chrono::steady_clock::duration) {
      *fake_now += 4;
      std::this_thread::sleep_for(20ms);
    };
    auto run = co_await start_host_pipe(std::move(s));
    co_await run.viewer.event();  // Hello
    std::vector<int> notice_captures;
    for (int i = 0; i < 2; ++i) {
      auto n = co_await run.viewer.event(3000ms);
      EXPECT_TRUE(n && std::get_if<Ev::Notice>(&n->v) &&
                  std::get<Ev::Notice>(n->v).message ==
                      "The remote screen is not available right now (screen copy failed).");
      notice_captures.push_back(script->captures.load());
    }
    // Failures at 0, 4, 8, 12 s: the second notice comes with the fourth (12 - 0 > 10).
    EXPECT_GE(notice_captures[1] - notice_captures[0], 2);
    run.stop->store(true);
    EXPECT_EQ(end_text(co_await host_result(run)), "ok");
  }());
}

// A sink that is held shut fills the input queue; the loop then stops taking
// messages, the reader stops reading, and the viewer's writes wait. Nothing is
// dropped: every event arrives, in order, once the sink opens.
TEST(DesktopHost, InputBackPressureReachesTheViewer) {
  Runtime rt(4);
  run_void(rt, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto log = std::make_shared<InputLog>();
    log->set_open(false);
    HostSetup s;
    s.opts.grants = grants_of(false, true, false);
    s.input = std::make_unique<RecordingSink>(log);
    auto run = co_await start_host_pipe(std::move(s), 64 * 1024);
    co_await run.viewer.event();
    constexpr int N = 6000;  // well past the input queue, the reader's 8 and the pipe
    std::vector<uint8_t> all;
    for (int i = 0; i < N; ++i) {
      auto m = vl_session::stream::json_msg(Cmd(Cmd::Input{remote::InputEvent::MouseMove{i, -i}}));
      std::vector<uint8_t> head{m.kind, uint8_t(m.body.size()), uint8_t(m.body.size() >> 8), 0, 0};
      all.insert(all.end(), head.begin(), head.end());
      all.insert(all.end(), m.body.begin(), m.body.end());
    }
    auto wrote = std::make_shared<std::atomic<bool>>(false);
    vl_core::async::spawn(ex, [](vl_transport::ByteWriter& w, std::vector<uint8_t> all,
                                 std::shared_ptr<std::atomic<bool>> wrote) -> asio::awaitable<void> {
      auto ec = co_await w.write_all(all);
      wrote->store(!ec);
    }(*run.viewer.writer, std::move(all), wrote));
    co_await pause(500ms);
    EXPECT_FALSE(wrote->load());
    EXPECT_LE(log->count(), 1u);
    log->set_open(true);
    EXPECT_TRUE(co_await logged(*log, N));
    for (int i = 0; i < 100 && !wrote->load(); ++i) co_await pause(10ms);
    EXPECT_TRUE(wrote->load());
    {
      std::lock_guard lock(log->mu);
      EXPECT_EQ(log->events.size(), size_t(N));
      for (int i = 0; i < N && size_t(i) < log->events.size(); ++i)
        if (log->events[i] != remote::InputEvent(remote::InputEvent::MouseMove{i, -i})) {
          ADD_FAILURE() << "event " << i << " out of order";
          break;
        }
    }
    run.stop->store(true);
    EXPECT_EQ(end_text(co_await host_result(run)), "ok");
  }());
}

// A platform that refuses every event.
class RefusingSink final : public vl_remote::input::InputSink {
 public:
  explicit RefusingSink(std::shared_ptr<std::atomic<int>> tries) : tries_(std::move(tries)) {}
  void apply(const remote::InputEvent&, int32_t, int32_t) override {
    ++*tries_;
    throw std::runtime_error("no key for that code");
  }
  void release_all() override {}

 private:
  std::shared_ptr<std::atomic<int>> tries_;
};

// Input the platform cannot inject is seen: the viewer hears of the first
// failure, later ones are counted without a word, and the session goes on.
TEST(DesktopHost, InputThePlatformRefusesIsToldOnceAndTheSessionGoesOn) {
  Runtime rt;
  run_void(rt, []() -> asio::awaitable<void> {
    auto tries = std::make_shared<std::atomic<int>>(0);
    HostSetup s;
    s.opts.grants = grants_of(false, true, false);
    s.input = std::make_unique<RefusingSink>(tries);
    auto run = co_await start_host_pipe(std::move(s));
    co_await run.viewer.event();  // Hello
    for (int i = 0; i < 3; ++i) co_await run.viewer.cmd(Cmd::Input{remote::InputEvent::Key{65, i % 2 == 0}});
    auto told = co_await run.viewer.event();
    const auto* notice = told ? std::get_if<Ev::Notice>(&told->v) : nullptr;
    EXPECT_TRUE(notice && notice->message == desktop::input_fault_notice("no key for that code"));
    EXPECT_TRUE(co_await eventually([&] { return tries->load() == 3; }));
    EXPECT_FALSE(co_await run.viewer.event(300ms)) << "a later failure was told again";
    // Still running: another command is answered.
    co_await run.viewer.cmd(Cmd::CtrlAltDel{});
    auto reply = co_await run.viewer.event();
    EXPECT_TRUE(reply && std::get_if<Ev::Notice>(&reply->v) &&
                std::get<Ev::Notice>(reply->v).message == desktop::CTRL_ALT_DEL_NOTICE);
    run.stop->store(true);
    EXPECT_EQ(end_text(co_await host_result(run)), "ok");
  }());
}

template <size_t... I>
std::vector<Cmd> one_of_each(std::index_sequence<I...>) {
  return {Cmd(std::variant_alternative_t<I, Cmd::Variant>{})...};
}

// Every command the viewer can send is handled by the loop or by the host's
// transfers: none is answered with the notice for a command nobody handles.
TEST(DesktopHost, EveryCommandHasAHandler) {
  Runtime rt;
  run_void(rt, []() -> asio::awaitable<void> {
    auto [sender, outbox] = host_sender();
    HostSetup s;
    s.opts.grants = grants_of(false, true, true);
    s.opts.outbox.emplace(std::move(outbox));
    s.input = std::make_unique<RecordingSink>(std::make_shared<InputLog>());
    auto run = co_await start_host_pipe(std::move(s));
    co_await run.viewer.event();  // Hello
    const auto all = one_of_each(std::make_index_sequence<std::variant_size_v<Cmd::Variant>>{});
    EXPECT_EQ(all.size(), 14u);
    for (const auto& c : all) co_await run.viewer.cmd(c);
    while (auto e = co_await run.viewer.event(500ms)) {
      const auto* n = std::get_if<Ev::Notice>(&e->v);
      EXPECT_FALSE(n && n->message == desktop::UNHANDLED_COMMAND_NOTICE);
    }
    run.stop->store(true);
    EXPECT_EQ(end_text(co_await host_result(run)), "ok");
  }());
}

TEST(DesktopHost, SessionOverTheSecureChannel) {
  Runtime rt(4);
  run_void(rt, []() -> asio::awaitable<void> {
    auto script = std::make_shared<CaptureScript>();
    auto log = std::make_shared<InputLog>();
    HostSetup s;
    s.opts.grants = grants_of(true, true, false);
    s.capture = fake_capture(script);
    s.input = std::make_unique<RecordingSink>(log);
    auto run = co_await start_host_secure(std::move(s));
    // Every update is acknowledged as it arrives, the way a viewer does.
    std::vector<uint64_t> frames;
    bool hello = false;
    while (frames.size() < 10) {
      auto m = co_await run.viewer.next(5000ms);
      if (!m) break;
      if (m->kind == stream::KIND_JSON) hello = true;
      if (m->kind != stream::KIND_FRAME) continue;
      auto f = remote::FrameUpdate::decode(m->body);
      EXPECT_TRUE(f.ok());
      if (!f.ok()) break;
      frames.push_back(f->seq);
      co_await run.viewer.cmd(Cmd::FrameAck{f->seq});
    }
    EXPECT_TRUE(hello);
    EXPECT_GE(frames.size(), 10u);
    co_await run.viewer.cmd(Cmd::Input{remote::InputEvent::MouseMove{1, 2}});
    EXPECT_TRUE(co_await logged(*log, 1));
    {
      std::lock_guard lock(log->mu);
      // The input thread places the pointer relative to the captured monitor.
      EXPECT_EQ(log->origins[0], (std::pair<int32_t, int32_t>{0, 7}));
    }
    run.viewer.writer.reset();
    EXPECT_EQ(end_text(co_await host_result(run)), "ok");
  }());
}

// The host's own stop while its viewer reads slowly, a few KiB at a time into
// a small socket buffer: the host's end does not wait for the viewer to take
// what is left, yet the viewer gets every answer queued before the end, and
// then an end of stream as a partner ends it (the closing record under the
// secure channel), not a reset. The viewer reads for longer than the host
// waits for its writer at the end.
TEST(DesktopHost, ASessionEndedWhileTheViewerReadsSlowlyClosesAfterTheViewerReadEverything) {
  static constexpr int ASKED = 6000;  // answered with about 700 KB of notices
  for (Channel ch : {Channel::Tcp, Channel::Secure}) {
    Runtime rt(4);
    run_void(rt, [](Channel ch) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto ends = co_await slow_pair(ch, 4096, 10ms);
      auto log = std::make_shared<InputLog>();
      HostSetup s;
      s.opts.grants = grants_of(false, true, false);
      s.opts.stop = std::make_shared<std::atomic<bool>>(false);
      s.input = std::make_unique<RecordingSink>(log);
      auto stop = s.opts.stop;
      auto [tx, rx] = vl_core::async::oneshot<desktop::HostStatus>(ex);
      vl_core::async::spawn(ex, [](auto r, auto w, HostSetup s, auto tx) -> asio::awaitable<void> {
        tx.send(co_await desktop::host_with_clock(std::move(r), std::move(w), std::move(s.opts), std::move(s.capture),
                                                  std::move(s.input), std::move(s.clock)));
      }(std::move(ends.reader), std::move(ends.writer), std::move(s), std::move(tx)));

      // Every Ctrl+Alt+Del is answered with a notice; the key after them
      // shows that the host has taken them all.
      std::vector<stream::DesktopMsg> asks(ASKED, stream::json_msg(Cmd(Cmd::CtrlAltDel{})));
      asks.push_back(stream::json_msg(Cmd(Cmd::Input{remote::InputEvent::Key{65, true}})));
      co_await ends.peer.send_all(asks);
      EXPECT_TRUE(co_await logged(*log, 1)) << channel_name(ch);
      stop->store(true);
      auto ended = co_await vl_core::async::with_timeout(10000ms, rx.receive());
      EXPECT_TRUE(ended.ok() && *ended && (*ended)->ok()) << channel_name(ch) << ": the host's end waited";

      // Only now does the viewer read.
      int hellos = 0, notices = 0;
      while (auto m = co_await ends.peer.next()) {
        auto e = Ev::decode(std::string_view(reinterpret_cast<const char*>(m->body.data()), m->body.size()));
        if (!e.ok()) continue;
        if (std::holds_alternative<Ev::Hello>(e->v)) ++hellos;
        if (const auto* n = std::get_if<Ev::Notice>(&e->v); n && n->message == desktop::CTRL_ALT_DEL_NOTICE)
          ++notices;
      }
      EXPECT_EQ(hellos, 1) << channel_name(ch);
      EXPECT_EQ(notices, ASKED) << channel_name(ch);
      EXPECT_TRUE(ends.peer.ended_cleanly()) << channel_name(ch) << ": " << ends.peer.how_it_ended() << " after "
                                             << ends.peer.socket->bytes() << " bytes";
    }(ch));
  }
}

}  // namespace
