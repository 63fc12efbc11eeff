#pragma once
// The viewer's end of a host session in tests: it writes raw messages, reads
// what the host sends, and runs `desktop::host` on the other end of an
// in-memory pipe or a secure channel on 127.0.0.1.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/secure_pair.h"
#include "vl_core/async/oneshot.h"
#include "vl_core/async/task.h"
#include "vl_core/async/timeout.h"
#include "vl_proto/remote/frame_update.h"
#include "vl_session/desktop/desktop_host.h"
#include "vl_session/desktop/viewer.h"
#include "vl_session/stream/stream.h"
#include "vl_session/stream/json_msg.h"
#include "vl_transport/pipe.h"

namespace vl_test {

namespace desktop = vl_session::desktop;
namespace stream = vl_session::stream;
namespace remote = vl_proto::remote;
using Cmd = remote::DesktopCommand;
using Ev = remote::DesktopEvent;
using namespace std::chrono_literals;

struct Viewer {
  vl_transport::BoxedReader reader;
  vl_transport::BoxedWriter writer;

  asio::awaitable<void> raw(uint8_t kind, std::vector<uint8_t> body) {
    std::vector<uint8_t> out{kind, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) out[1 + i] = uint8_t(body.size() >> (8 * i));
    out.insert(out.end(), body.begin(), body.end());
    auto ec = co_await writer->write_all(out);
    if (!ec) ec = co_await writer->flush();
    (void)ec;
  }
  asio::awaitable<void> cmd(const Cmd& c) {
    auto m = vl_session::stream::json_msg(c);
    co_await raw(m.kind, std::move(m.body));
  }
  asio::awaitable<void> json_text(const std::string& text) {
    co_await raw(stream::KIND_JSON, std::vector<uint8_t>(text.begin(), text.end()));
  }
  // The next message, or nullopt at the end of the stream or after `limit`.
  asio::awaitable<std::optional<stream::DesktopMsg>> next(std::chrono::milliseconds limit = 5000ms) {
    auto r = co_await vl_core::async::with_timeout(limit, stream::read_msg(*reader));
    if (!r.ok() || !r->ok()) co_return std::nullopt;
    co_return std::move(**r);
  }
  // The next JSON event, skipping frames (counted in `frames`).
  asio::awaitable<std::optional<Ev>> event(std::chrono::milliseconds limit = 5000ms, std::vector<uint64_t>* frames = nullptr) {
    for (;;) {
      auto m = co_await next(limit);
      if (!m) co_return std::nullopt;
      if (m->kind == stream::KIND_FRAME) {
        auto f = remote::FrameUpdate::decode(m->body);
        if (frames && f.ok()) frames->push_back(f->seq);
        continue;
      }
      if (m->kind != stream::KIND_JSON) continue;
      auto e = Ev::decode(std::string_view(reinterpret_cast<const char*>(m->body.data()), m->body.size()));
      if (e.ok()) co_return std::move(*e);
    }
  }
};

// The host running on its own task; `result` answers when it returns.
struct HostRun {
  Viewer viewer;
  vl_core::async::OneShotReceiver<desktop::HostStatus> result;
  std::shared_ptr<std::atomic<bool>> stop;
};

struct HostSetup {
  desktop::HostOpts opts;
  vl_remote::capture::CaptureFactory capture = [] {
    return vl_remote::capture::CapturerResult(vl_core::fail(vl_core::AnyError("no screen in this test")));
  };
  std::unique_ptr<vl_remote::input::InputSink> input;
  desktop::CaptureClock clock;
};

inline vl_session::Grants grants_of(bool screen, bool input, bool upload) {
  vl_session::Grants g;
  g.screen_view = screen;
  g.input = input;
  g.file_upload = upload;
  return g;
}

// Starts the host over `ends` (host side first) and gives the viewer's side.
inline asio::awaitable<HostRun> start_host_on(vl_transport::BoxedReader hr, vl_transport::BoxedWriter hw,
                                              vl_transport::BoxedReader vr, vl_transport::BoxedWriter vw,
                                              HostSetup setup) {
  auto ex = co_await asio::this_coro::executor;
  if (!setup.opts.stop) setup.opts.stop = std::make_shared<std::atomic<bool>>(false);
  auto stop = setup.opts.stop;
  auto [tx, rx] = vl_core::async::oneshot<desktop::HostStatus>(ex);
  vl_core::async::spawn(ex, [](auto hr, auto hw, HostSetup s, auto tx) -> asio::awaitable<void> {
    auto r = co_await desktop::host_with_clock(std::move(hr), std::move(hw), std::move(s.opts), std::move(s.capture),
                                               std::move(s.input), std::move(s.clock));
    tx.send(std::move(r));
  }(std::move(hr), std::move(hw), std::move(setup), std::move(tx)));
  co_return HostRun{Viewer{std::move(vr), std::move(vw)}, std::move(rx), stop};
}

inline asio::awaitable<HostRun> start_host_pipe(HostSetup setup, size_t capacity = 1 << 20) {
  auto ex = co_await asio::this_coro::executor;
  auto p = vl_transport::duplex_pipe(ex, capacity);
  co_return co_await start_host_on(std::move(p.a.reader), std::move(p.a.writer), std::move(p.b.reader),
                                   std::move(p.b.writer), std::move(setup));
}

// Over a real secure channel on 127.0.0.1.
inline asio::awaitable<HostRun> start_host_secure(HostSetup setup) {
  auto ends = co_await secure_pair();
  co_return co_await start_host_on(std::move(ends.server.reader), std::move(ends.server.writer),
                                   std::move(ends.client.reader), std::move(ends.client.writer), std::move(setup));
}

// The real viewer loop on the viewer's side of a host run, on its own task:
// the window's control of it, the view it draws into, and its end.
struct ViewerRun {
  desktop::ViewerControl control;
  std::shared_ptr<desktop::RemoteView> view;
  vl_core::async::OneShotReceiver<bool> done;
};

inline ViewerRun start_viewer(const asio::any_io_executor& ex, Viewer v, std::filesystem::path download_dir = {}) {
  auto [control, inbox] = desktop::viewer_channel(ex);
  auto view = std::make_shared<desktop::RemoteView>();
  auto [tx, rx] = vl_core::async::oneshot<bool>(ex);
  vl_core::async::spawn(ex, [](Viewer v, desktop::ViewerInbox in, std::shared_ptr<desktop::RemoteView> view,
                               std::filesystem::path down, vl_core::async::OneShotSender<bool> tx) -> asio::awaitable<void> {
    co_await desktop::view(std::move(v.reader), std::move(v.writer), std::move(in), view, down, {});
    tx.send(true);
  }(std::move(v), std::move(inbox), view, std::move(download_dir), std::move(tx)));
  return ViewerRun{std::move(control), std::move(view), std::move(rx)};
}

inline asio::awaitable<std::optional<desktop::HostStatus>> host_result(HostRun& run, std::chrono::milliseconds limit = 10000ms) {
  auto r = co_await vl_core::async::with_timeout(limit, run.result.receive());
  if (!r.ok()) co_return std::nullopt;
  co_return std::move(*r);
}

}  // namespace vl_test

namespace vl_test {
// Runs a coroutine without a value to its end.
template <typename Rt>
void run_void(Rt& rt, asio::awaitable<void> a) {
  rt.run([](asio::awaitable<void> a) -> asio::awaitable<bool> {
    co_await std::move(a);
    co_return true;
  }(std::move(a)));
}
}  // namespace vl_test

namespace vl_test {
// Polls `pred` without blocking the task's thread: the pipes' wake-ups may be
// posted to this very task's strand.
inline asio::awaitable<bool> eventually(std::function<bool()> pred, std::chrono::milliseconds limit = 10000ms) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (auto waited = 0ms; waited < limit; waited += 5ms) {
    if (pred()) co_return true;
    t.expires_after(5ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return pred();
}
}  // namespace vl_test
