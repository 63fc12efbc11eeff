#pragma once
// The viewer loop against a host of the test's own over a secure channel on
// 127.0.0.1: the test writes whatever it likes as the host, reads the
// viewer's messages only when it chooses to, and holds the viewer's window
// handle and view.
#include <asio/this_coro.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_peer.h"
#include "vl_core/async/oneshot.h"
#include "vl_core/async/task.h"
#include "vl_core/async/timeout.h"
#include "vl_session/desktop/viewer.h"

namespace vl_test {

struct HostileSession {
  Viewer host;  // the host's end: raw writes, reads of the viewer's messages
  desktop::ViewerControl control;
  std::shared_ptr<desktop::RemoteView> view = std::make_shared<desktop::RemoteView>();
  std::optional<vl_core::async::OneShotReceiver<bool>> done;
  uint16_t viewer_port = 0;  // the viewer's end of the TCP connection on 127.0.0.1

  // The viewer's end text once its loop returned within `limit`.
  asio::awaitable<std::optional<std::string>> ended(std::chrono::milliseconds limit = 10000ms) {
    auto r = co_await vl_core::async::with_timeout(limit, done->receive());
    if (!r.ok()) co_return std::nullopt;
    co_return view->lock([](desktop::RemoteViewState& st) { return st.ended; });
  }
};

// The viewer on `viewer`, the test as the host on `host`.
inline asio::awaitable<HostileSession> start_viewer_on(vl_transport::SecureConn viewer, Viewer host,
                                                       std::filesystem::path dir,
                                                       std::chrono::steady_clock::duration stall) {
  auto ex = co_await asio::this_coro::executor;
  auto [control, inbox] = desktop::viewer_channel(ex);
  auto [tx, rx] = vl_core::async::oneshot<bool>(ex);
  // Filled member by member: g++ 12 destroys temporaries of a brace
  // initialiser inside a coroutine twice.
  HostileSession s;
  s.host = std::move(host);
  s.control = control;
  s.done.emplace(std::move(rx));
  vl_core::async::spawn(ex, [](vl_transport::BoxedReader r, vl_transport::BoxedWriter w, desktop::ViewerInbox in,
                               std::shared_ptr<desktop::RemoteView> v, std::filesystem::path dir, auto tx,
                               std::chrono::steady_clock::duration stall) -> asio::awaitable<void> {
    co_await desktop::view(std::move(r), std::move(w), std::move(in), v, dir, [](std::string) {}, desktop::STOP_LOOK,
                           stall);
    tx.send(true);
  }(std::move(viewer.reader), std::move(viewer.writer), std::move(inbox), std::shared_ptr<desktop::RemoteView>(s.view),
    std::move(dir), std::move(tx), stall));
  co_return std::move(s);
}

inline asio::awaitable<HostileSession> start_viewer_secure(
    std::filesystem::path dir, std::chrono::steady_clock::duration stall = desktop::HOST_STALL) {
  auto ends = co_await secure_pair();
  // Member by member, as above.
  Viewer host;
  host.reader = std::move(ends.server.reader);
  host.writer = std::move(ends.server.writer);
  auto s = co_await start_viewer_on(std::move(ends.client), std::move(host), dir, stall);
  s.viewer_port = ends.server.peer.port();
  co_return std::move(s);
}

// The host's end is the bare TCP connection under the viewer's secure
// channel: the test reads the records' bytes as they come off the socket,
// with no buffering of its own, and writes nothing.
inline asio::awaitable<HostileSession> start_viewer_bare_host(std::filesystem::path dir,
                                                              std::chrono::steady_clock::duration stall) {
  auto ends = co_await secure_vs_raw();
  Viewer host;
  host.reader = std::move(ends.raw.conn.reader);
  host.writer = std::move(ends.raw.conn.writer);
  co_return co_await start_viewer_on(std::move(ends.secure), std::move(host), dir, stall);
}

// The kernel's lines for TCP sockets on 127.0.0.1 with the local `port`
// that a process still holds or that still have something of ours to
// deliver. A socket its process closed after the peer acknowledged all of
// it, the end of stream included (FIN_WAIT2 or TIME_WAIT, no owner), has
// done its part, however long the peer keeps its own end open.
inline std::vector<std::string> tcp_sockets_open(uint16_t port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);  // the column titles
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", unsigned{port});
  std::vector<std::string> open;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local != want || state == "07") continue;
    const bool delivered = (state == "05" || state == "06") && inode == "0";
    if (!delivered) open.push_back(line);
  }
  return open;
}

inline bool tcp_socket_open(uint16_t port) { return !tcp_sockets_open(port).empty(); }

// Appends one message of the session stream, header and body, to `out`.
inline void frame_msg(std::vector<uint8_t>& out, uint8_t kind, std::span<const uint8_t> body) {
  out.push_back(kind);
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(body.size() >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
}
inline void event_msg(std::vector<uint8_t>& out, const Ev& e) {
  auto m = stream::json_msg(e);
  frame_msg(out, m.kind, m.body);
}

// Writes the messages `make(i, out)` appends for i = 0, 1, ... up to `count`,
// in batches of about 64 KiB, and never reads. Returns how many were
// written; stops early once the stream has taken nothing for `stuck`.
inline asio::awaitable<uint64_t> flood(vl_transport::ByteWriter& w, uint64_t count,
                                       std::function<void(uint64_t, std::vector<uint8_t>&)> make,
                                       std::chrono::milliseconds stuck = 1000ms) {
  std::vector<uint8_t> batch;
  uint64_t written = 0;
  for (uint64_t i = 0; i < count;) {
    batch.clear();
    uint64_t n = 0;
    while (i < count && batch.size() < 64 * 1024) {
      make(i++, batch);
      ++n;
    }
    auto wrote = co_await vl_core::async::with_timeout(stuck, [](vl_transport::ByteWriter& w,
                                                                 std::span<const uint8_t> b) -> asio::awaitable<bool> {
      co_return !(co_await w.write_all(b)) && !(co_await w.flush());
    }(w, batch));
    if (!wrote.ok() || !*wrote) co_return written;
    written += n;
  }
  co_return written;
}

}  // namespace vl_test
