#pragma once
// The viewer side of one remote-desktop session: it reads the host's
// stream, draws every screen update into the shared `RemoteView` and
// acknowledges it, takes the host's hello, clipboard text and notices, runs
// the viewer's half of in-session transfers, and sends what the window asks
// for. The window never touches the stream: it reads `RemoteView` and talks
// to the loop through a `ViewerControl`.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vl_core/async/queue.h"
#include "vl_core/error.h"
#include "vl_core/result.h"
#include "vl_proto/remote/frame_update.h"
#include "vl_proto/remote/messages.h"
#include "vl_remote/codec/decoder.h"
#include "vl_session/desktop/remote_view.h"
#include "vl_session/files/outbound.h"
#include "vl_transport/stream.h"

namespace vl_session::desktop {

// One request from the window.
struct ViewerMsg {
  struct Upload {
    std::filesystem::path path;
    std::string name;  // relative name, "/" between folder levels
    uint64_t id = 0;
  };
  struct Cancel {
    uint64_t id = 0;
  };
  // The window's Disconnect: the loop ends once it has sent what was asked
  // for before it, so keys released on the way out still reach the host.
  struct Disconnect {};
  std::variant<vl_proto::remote::DesktopCommand, Upload, Cancel, Disconnect> v;
};

// The window's handle on a running viewer loop; copies share it, and once
// the last copy is gone the loop stops listening for requests (the session
// goes on). Every call is safe from any thread and never waits.
class ViewerControl {
 public:
  void send(vl_proto::remote::DesktopCommand c) const;
  void input(vl_proto::remote::InputEvent e) const;
  // A fresh row id, whether or not the loop still runs.
  uint64_t upload(std::filesystem::path path, std::string name) const;
  void cancel(uint64_t id) const;
  // Ends the session as soon as the loop has sent the requests queued
  // before it; the stop flag is set at once (file sends stop on it).
  void disconnect() const;
  bool disconnecting() const { return stop_->load(); }

 private:
  friend std::pair<ViewerControl, struct ViewerInbox> viewer_channel(const asio::any_io_executor& ex);
  struct Channel;
  std::shared_ptr<Channel> ch_;
  vl_core::StopFlag stop_;
  std::shared_ptr<std::atomic<uint64_t>> next_id_;
};

// The loop's end of the channel.
struct ViewerInbox {
  vl_core::async::Queue<ViewerMsg> rx;
  vl_core::StopFlag stop;
  std::shared_ptr<std::atomic<uint64_t>> next_id;
};

std::pair<ViewerControl, ViewerInbox> viewer_channel(const asio::any_io_executor& ex);

// The loop's own decoder and the step that shows its result to the window.
// Tiles are decoded outside the view's lock, into the loop's canvas; only
// the changed pixels are copied in under it, so the window, which takes the
// lock every frame, never waits for a decode. An update that changed most of
// the picture trades the decoder's canvas for the view's under the lock and
// copies it back after: the loop holds the picture twice, whatever the host
// sends.
class ViewApplier {
 public:
  explicit ViewApplier(std::shared_ptr<RemoteView> view) : view_(std::move(view)) {}
  // Nothing in the view changes when the update fails.
  vl_core::Status<vl_core::AnyError> apply(const vl_proto::remote::FrameUpdate& u, uint64_t body_len);
  // The longest time one apply held the view's lock.
  std::chrono::nanoseconds longest_hold() const { return longest_; }

 private:
  vl_remote::codec::Decoder decoder_;
  std::shared_ptr<RemoteView> view_;
  std::chrono::nanoseconds longest_{0};
};

// A window that stops taking rectangles (hidden, stalled) would let the list
// grow for ever; past this many the window is told to redraw everything.
inline constexpr size_t MAX_DIRTY_RECTS = 4096;

// The host closing the stream (its side of the secure channel closed on
// purpose) ends the session; a stream that was cut (the host's program
// killed, a reset) is a lost connection like any read error.
inline constexpr const char* SESSION_ENDED_TEXT = "The session has ended.";
inline constexpr const char* CONNECTION_LOST_PREFIX = "The connection was lost: ";

using ClipboardSink = std::function<void(std::string)>;

// How often the loop looks at the stop flag on its own, for a flag set
// without `disconnect` (the file-send threads share it).
inline constexpr std::chrono::milliseconds STOP_LOOK = std::chrono::milliseconds(200);

// While more than this of acknowledgements, answers and commands waits to
// be written to the host, the loop takes no more of the host's messages, and
// so the stream's reader stops reading; input and clipboard text from the
// window are held meanwhile and sent to the host first once it reads again:
// presses, releases and typed text as they were made (each button change
// where the pointer was), the newest pointer position and the newest
// clipboard text; wheel turns are dropped.
inline constexpr size_t HOST_BACKLOG = 1'048'576;
// Past this many changes of keys and buttons held for a host that is
// behind, the rest fold into the last change of each key and button.
inline constexpr size_t HELD_CHANGES = 1024;
// Past this many bytes of typed text held for a host that is behind, the
// rest is dropped, as it is once keys and buttons fold.
inline constexpr size_t HELD_TEXT = 4096;
// The same while more than this many messages of any kind wait: file data,
// which the count of bytes leaves out, stays bounded too when a host
// acknowledges data it never read. Three uploads at full speed keep fewer
// than a hundred pieces waiting.
inline constexpr size_t HOST_QUEUE = 256;
// A host that takes nothing of what waits for it for this long is gone.
inline constexpr std::chrono::seconds HOST_STALL{60};
// The end of a session whose host took nothing for `stall`. Said as "took":
// what the viewer sees is what the host's end acknowledged, not what its
// program read (a host that reads a little at a time may be acknowledged
// only in whole segments).
std::string host_stalled_text(std::chrono::steady_clock::duration stall);

// Runs the session on the calling task until the host closes the stream, an
// error ends it, the host takes nothing for `stall` (`host_stalled_text`),
// or `disconnect` was called; the outcome is written to `remote_view` as its
// end text. `stop_look` and `stall` are for tests.
asio::awaitable<void> view(vl_transport::BoxedReader reader, vl_transport::BoxedWriter writer, ViewerInbox inbox,
                           std::shared_ptr<RemoteView> remote_view, std::filesystem::path download_dir,
                           ClipboardSink on_clipboard,
                           std::chrono::steady_clock::duration stop_look = STOP_LOOK,
                           std::chrono::steady_clock::duration stall = HOST_STALL);

}  // namespace vl_session::desktop
