#include "vl_session/desktop/capture_loop.h"

#include <cmath>
#include <optional>
#include <thread>

#include "vl_remote/codec/encoder.h"
#include "vl_session/stream/json_msg.h"

namespace vl_session::desktop {

namespace remote = vl_proto::remote;
using namespace std::chrono;
using vl_core::AnyError;

namespace {

bool send_hello(vl_remote::capture::Capturer& c, const stream::MsgSender& w, const vl_proto::auth::Grants& grants,
                bool sends_files) {
  return w.send(stream::json_msg(
      remote::DesktopEvent(remote::DesktopEvent::Hello{c.monitors(), c.current(), grants, sends_files})));
}

}  // namespace

vl_core::Status<AnyError> capture_loop(vl_remote::capture::Capturer& capturer, HostShared& shared,
                                       const stream::MsgSender& writer, const vl_proto::auth::Grants& grants,
                                       bool sends_files, uint32_t fps, const CaptureClock& clock) {
  auto sleep = [&](steady_clock::duration d) {
    if (clock.sleep) clock.sleep(d);
    else std::this_thread::sleep_for(d);
  };
  shared.set_origin(capturer.origin());
  if (!send_hello(capturer, writer, grants, sends_files)) return vl_core::ok_unit;
  vl_remote::codec::Encoder encoder(CAPTURE_JPEG_QUALITY);
  const auto interval = nanoseconds(std::llround(1e9 / static_cast<double>(std::max<uint32_t>(fps, 1))));
  bool keyframe_due = true;
  std::optional<steady_clock::time_point> last_notice;
  if (shared.stopping()) return vl_core::ok_unit;

  try {
    for (;;) {
      const auto t0 = clock.now();
      // The selection is taken under the lock and applied after it: the host
      // loop takes the same lock on a run-time worker, and a monitor switch
      // talks to the X server. A selection recorded meanwhile is taken on the
      // next pass.
      std::optional<uint64_t> index;
      {
        std::lock_guard lock(shared.monitor_mu);
        index = std::exchange(shared.pending_monitor, std::nullopt);
      }
      if (index) {
        auto picked = capturer.select(static_cast<size_t>(*index));
        if (picked.ok()) {
          shared.set_origin(capturer.origin());
          if (!send_hello(capturer, writer, grants, sends_files)) return vl_core::ok_unit;
          keyframe_due = true;
        } else {
          // The picture stays on the monitor it showed; the viewer hears why.
          writer.send(stream::json_msg(remote::DesktopEvent(
              remote::DesktopEvent::Notice{monitor_refused_notice(picked.error().message())})));
        }
      }
      if (shared.force_keyframe.exchange(false)) keyframe_due = true;

      const uint64_t sent = shared.last_sent.load();
      const uint64_t acked = shared.acked.load();
      if (sent > acked && sent - acked > 1) {
        sleep(milliseconds(3));
      } else {
        auto frame = capturer.capture();
        std::optional<AnyError> trouble;
        if (frame.ok()) {
          if (auto fits = vl_remote::codec::check_screen_size(frame->width, frame->height); !fits.ok())
            trouble = std::move(fits).error();
        } else {
          trouble = std::move(frame).error();
        }
        if (trouble) {
          const auto now = clock.now();
          if (!last_notice || now - *last_notice > seconds(10)) {
            last_notice = now;
            writer.send(stream::json_msg(remote::DesktopEvent(remote::DesktopEvent::Notice{
                "The remote screen is not available right now (" + trouble->message() + ")."})));
          }
          sleep(milliseconds(200));
          keyframe_due = true;
        } else if (frame->same && !keyframe_due && !encoder.owes_tiles()) {
          // An idle screen: comparing the whole picture with the last one
          // again would find nothing, at the cost of reading it all, 30
          // times a second.
          const auto now = clock.now();
          const auto spent = now > t0 ? now - t0 : steady_clock::duration::zero();
          if (spent < interval) sleep(interval - spent);
        } else {
          auto update = encoder.encode(frame->data, frame->width, frame->height, keyframe_due);
          if (update) {
            shared.last_sent.store(update->seq);
            if (!writer.send(stream::KIND_FRAME, update->encode())) return vl_core::ok_unit;
            keyframe_due = false;
          }
          shared.set_origin(capturer.origin());
          const auto now = clock.now();
          const auto spent = now > t0 ? now - t0 : steady_clock::duration::zero();
          if (spent < interval) sleep(interval - spent);
        }
      }
      if (shared.stopping()) return vl_core::ok_unit;
    }
  } catch (const vl_remote::codec::InvariantBroken& e) {
    return vl_core::fail(AnyError(e.what()));
  }
}

std::string monitor_refused_notice(const std::string& reason) {
  return "The screen you picked cannot be shown (" + reason + ").";
}

}  // namespace vl_session::desktop
