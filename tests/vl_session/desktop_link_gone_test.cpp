// A whole session, the real host loop and the real viewer loop, on two
// computers of their own (network namespaces joined by a veth pair) whose
// link goes down for good while nobody writes: a picture still unanswered
// on the host's side, or the user's last keys on the viewer's. Nothing
// waits to be written then, and the kernel's keep-alive does not probe a
// connection with data unanswered; the connection's own watch must find
// the partner gone, on both ends. The watch is shortened, so that what
// takes minutes in the program takes seconds here.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include "desktop_fakes.h"
#include "desktop_peer.h"
#include "support/netns.h"
#include "support/runtime.h"
#include "vl_session/desktop/viewer.h"
#include "vl_transport/tcp.h"

namespace {

using namespace vl_test;
using vl_session::desktop::RemoteViewState;
using Clock = std::chrono::steady_clock;
using vl_transport::tcp::Liveness;

// A partner silent for 2 s is given up; the first probe of a quiet
// connection goes after 1 s.
const Liveness SHORT{1s, 1s, 3, 2000ms};

struct ShortLiveness {
  Liveness was = vl_transport::tcp::liveness();
  ShortLiveness() { vl_transport::tcp::set_liveness(SHORT); }
  ~ShortLiveness() { vl_transport::tcp::set_liveness(was); }
};

struct Ends {
  vl_transport::SecureConn host;
  vl_transport::SecureConn viewer;
};

// The host listens on 10.252.0.2 inside its namespace; the viewer dials from its own.
asio::awaitable<Ends> across(int listening, int dialling) {
  auto conns = co_await tcp_pair_across(listening, dialling, asio::ip::make_address("10.252.0.2"));
  auto pair = co_await secure_pair(std::move(conns));
  co_return Ends{std::move(pair.server), std::move(pair.client)};
}

TEST(SessionLinkGone, BothEndsEndWhenThePartnerVanishesWithSomethingUnanswered) {
  if (const auto why = namespaces_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ShortLiveness shortened;
  struct Row {
    const char* name;
    // After the cut: the host's screen changes once (a picture goes out and
    // is never answered), or the user types (keys go out, never answered).
    bool picture_after_cut;
    bool keys_after_cut;
  };
  const Row rows[] = {
      {"a picture in flight, nobody typing", true, false},
      {"keys unanswered, then nobody typing", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NetNs host_ns, viewer_ns;
    ASSERT_TRUE(link(host_ns, "10.252.0.2/30", "vlhost", viewer_ns, "10.252.0.1/30", "vlviewer"));
    const int listening = socket_in(host_ns), dialling = socket_in(viewer_ns);
    ASSERT_GE(listening, 0);
    ASSERT_GE(dialling, 0);
    auto script = std::make_shared<CaptureScript>();
    // The first picture goes out and is answered; then the screen is quiet.
    script->still = true;
    auto input = std::make_shared<InputLog>();

    Runtime rt(4);
    run_void(rt, [](const Row& row, int listening, int dialling, const NetNs& viewer_ns,
                    std::shared_ptr<CaptureScript> script, std::shared_ptr<InputLog> input) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto ends = co_await across(listening, dialling);
      HostSetup setup;
      setup.opts.grants = grants_of(true, true, false);
      setup.capture = fake_capture(script);
      setup.input = std::make_unique<RecordingSink>(input);
      auto run = co_await start_host_on(std::move(ends.host.reader), std::move(ends.host.writer),
                                        std::move(ends.viewer.reader), std::move(ends.viewer.writer),
                                        std::move(setup));
      auto viewing = start_viewer(ex, std::move(run.viewer));
      auto& control = viewing.control;
      auto& view = viewing.view;
      auto& viewer_done = viewing.done;

      // The session under way, its first picture shown and the keys typed so far applied: nothing is
      // left unanswered on either side.
      auto frames = [&] { return view->lock([](RemoteViewState& st) { return st.frames; }); };
      EXPECT_TRUE(co_await eventually([&] { return frames() >= 1; }, 20000ms)) << "no picture reached the viewer";
      control.input(InputEvent{InputEvent::Text{"before"}});
      EXPECT_TRUE(co_await eventually([&] {
        std::lock_guard lock(input->mu);
        return !input->events.empty();
      }, 20000ms)) << "no input reached the host";
      co_await eventually([] { return false; }, 500ms);  // the last acknowledgements come in

      const auto cut = Clock::now();
      EXPECT_EQ(viewer_ns.run("ip link set vlviewer down"), 0);
      if (row.picture_after_cut) script->still = false;
      if (row.keys_after_cut) control.input(InputEvent{InputEvent::Text{"after"}});

      // The program's own limits are minutes (TCP gives up on unanswered
      // data only after about 15); shortened, each end ends within seconds.
      // The host takes a lost connection as the viewer leaving; the viewer
      // tells its user the connection was lost, and why.
      auto host_end = co_await host_result(run, 40000ms);
      EXPECT_TRUE(host_end) << "the host still holds the session "
                            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - cut).count()
                            << " s after the link went";
      auto viewer_end = co_await vl_core::async::with_timeout(40s, viewer_done.receive());
      EXPECT_TRUE(viewer_end.ok()) << "the viewer still holds the session";
      const auto ended = view->lock([](RemoteViewState& st) { return st.ended; });
      EXPECT_TRUE(ended && ended->starts_with(desktop::CONNECTION_LOST_PREFIX) &&
                  ended->find("Connection timed out") != std::string::npos)
          << ended.value_or("<no end>");
      if (!host_end) {
        run.stop->store(true);
        co_await host_result(run, 5000ms);
      }
      if (!viewer_end.ok()) {
        control.disconnect();
        co_await vl_core::async::with_timeout(5s, viewer_done.receive());
      }
    }(row, listening, dialling, viewer_ns, script, input));
  }
}

}  // namespace
