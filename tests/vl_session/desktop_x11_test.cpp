// One whole host session on a private X server: the real capturer, input
// sink and clipboard, a viewer over a secure channel on 127.0.0.1. Frames
// flow, input reaches the X server, clipboard text crosses both ways, and
// files cross both ways.
#include <gtest/gtest.h>

#include <fstream>

#include "event_log.h"
#include "files_viewer.h"
#include "support/b3sum.h"
#include "support/runtime.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

using namespace vl_test;
namespace fs = std::filesystem;

std::string command_output(const std::string& cmd) {
  std::string out;
  run_command(cmd, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(DesktopX11, WholeSessionOnAPrivateXServer) {
  Xvfb x(320, 200);
  TempDir recv, src;
  EventLog log;
  {
    std::ofstream f(src / "up.txt");
    for (int i = 0; i < 100000; ++i) f << i << '\n';
  }
  {
    std::ofstream f(src / "down.txt");
    for (int i = 0; i < 50000; ++i) f << "line " << i << '\n';
  }
  auto input = vl_remote::input::platform();
  ASSERT_TRUE(input.ok()) << input.error().full_text();
  auto [sender, outbox] = files::host_sender();
  HostSetup setup;
  setup.opts.grants = grants_of(true, true, true);
  setup.opts.files = files::HostFiles{recv.path(), log.sink()};
  setup.opts.outbox.emplace(std::move(outbox));
  setup.opts.clipboard = true;
  setup.capture = vl_remote::capture::platform;
  setup.input = std::move(input).value();

  Runtime rt(4);
  run_void(rt, [](HostSetup setup, files::HostSender sender, fs::path src, fs::path recv) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto run = co_await start_host_secure(std::move(setup));
    FileViewer v(ex);
    v.attach(ex, run.viewer);
    EXPECT_TRUE(co_await v.run_until([&] { return !v.frames.empty(); }));
    const auto* hello = v.events.empty() ? nullptr : std::get_if<Ev::Hello>(&v.events[0].v);
    EXPECT_TRUE(hello && !hello->monitors.empty() && hello->sends_files);
    EXPECT_TRUE(!v.frames.empty() && v.frames[0].keyframe && v.frames[0].width == 320 && v.frames[0].height == 200);

    // Input reaches the X server.
    v.cmd(Cmd::Input{remote::InputEvent::MouseMove{123, 45}});
    EXPECT_TRUE(co_await eventually([] { return command_output("xdotool getmouselocation").rfind("x:123 y:45", 0) == 0; }));

    // Clipboard text, viewer to host and host to viewer.
    v.cmd(Cmd::Clipboard{"from the viewer"});
    EXPECT_TRUE(co_await eventually([] { return command_output("xclip -o -selection clipboard 2>/dev/null") == "from the viewer"; }));
    // A text over 1 MiB is dropped; one of exactly 1 MiB is passed on.
    v.cmd(Cmd::Clipboard{std::string(1'048'577, 'a')});
    v.cmd(Cmd::Clipboard{std::string(1'048'576, 'b')});
    EXPECT_TRUE(co_await eventually([] { return command_output("xclip -o -selection clipboard 2>/dev/null | wc -c") == "1048576"; }));
    EXPECT_EQ(command_output("xclip -o -selection clipboard 2>/dev/null | tr -d b | wc -c"), "0");
    run_command("printf 'from the host' | xclip -i -selection clipboard >/dev/null 2>&1 &");
    EXPECT_TRUE(co_await v.run_until([&] {
      for (const auto& e : v.events)
        if (auto* c = std::get_if<Ev::Clipboard>(&e.v); c && c->text == "from the host") return true;
      return false;
    }));

    // Files both ways.
    v.upload(1, src / "up.txt", "up.txt");
    v.cmd(Cmd::AcceptSends{});
    EXPECT_TRUE(co_await eventually([&] { return sender.can_send(); }));
    const uint64_t pushed = sender.send(src / "down.txt", "down.txt");
    EXPECT_TRUE(co_await v.run_until([&] {
      return v.upload_done.size() == 1 && !sender.transfers().empty() &&
             sender.transfers()[0].state == files::RowState::done();
    }));
    EXPECT_TRUE(v.upload_done[1].ok);
    EXPECT_EQ(b3sum(recv / "up.txt"), b3sum(src / "up.txt"));
    EXPECT_EQ(v.pushed[pushed].end_hash.value_or(""), b3sum(src / "down.txt"));
    EXPECT_EQ(vl_core::hex_encode(v.pushed[pushed].hasher.finalize()), b3sum(src / "down.txt"));

    run.stop->store(true);
    auto r = co_await host_result(run);
    EXPECT_TRUE(r && r->ok());
  }(std::move(setup), sender, src.path(), recv.path()));
}

}  // namespace
