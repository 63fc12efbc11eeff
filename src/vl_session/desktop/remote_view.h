#pragma once
// What a viewer loop shares with the window that shows it: the picture, the
// rectangles changed since the window last took them, counters, the host's
// monitors and grants, the last notice, the session's transfer rows and why
// the session ended. One lock guards it all; it is held only for short
// copies, so the window can take it every frame without waiting on the loop.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vl_proto/remote/messages.h"
#include "vl_remote/codec/big_buffer.h"
#include "vl_remote/codec/rect.h"
#include "vl_session/files/board.h"

namespace vl_session::desktop {

using vl_remote::codec::Rect;

// R, G, B, 255 per pixel, rows of width × 4 bytes, top row first. Only the
// viewer loop writes it, so the loop alone may also read it without the lock.
struct Canvas {
  vl_remote::codec::BigBytes rgba;  // the loop's decoder trades its storage with it
  uint32_t width = 0;
  uint32_t height = 0;
};

struct ViewNotice {
  std::string text;
  std::chrono::steady_clock::time_point at;
};

struct RemoteViewState {
  Canvas canvas;
  std::vector<Rect> dirty;  // the loop appends; the window takes and clears
  bool full_redraw = false;  // the canvas changed size: the window uploads all of it
  uint64_t frames = 0;
  uint64_t bytes = 0;
  std::vector<vl_proto::remote::MonitorInfo> monitors;
  size_t monitor = 0;
  std::optional<vl_proto::remote::Grants> grants;
  bool host_sends = false;
  std::optional<ViewNotice> notice;
  files::Rows transfers;
  std::optional<std::string> ended;  // written once, when the loop ends
};

class RemoteView {
 public:
  // Runs `f` on the state under the lock. Keep `f` to a copy: no waits, no
  // files, no other locks.
  template <typename F>
  auto lock(F&& f) {
    std::lock_guard guard(mu_);
    return f(state_);
  }
  // The transfer table of the viewer side.
  template <typename F>
  auto with(F&& f) {
    std::lock_guard guard(mu_);
    return f(state_.transfers);
  }

 private:
  std::mutex mu_;
  RemoteViewState state_;
};

}  // namespace vl_session::desktop
