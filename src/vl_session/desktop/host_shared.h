#pragma once
// What a host session's loop shares with its "screen-capture" and
// "input-inject" threads. `pending_monitor` and `origin` each have their own
// lock, held only to read or write the one value: the host loop takes them on
// a run-time worker, which must never wait for the X server.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vl_core/threads.h"

namespace vl_session::desktop {

struct HostShared {
  explicit HostShared(vl_core::StopFlag stop) : stop(std::move(stop)) {}
  vl_core::StopFlag stop;
  std::atomic<uint64_t> acked{0};
  std::atomic<uint64_t> last_sent{0};  // seq of the last update queued
  std::mutex monitor_mu;
  std::optional<uint64_t> pending_monitor;  // guarded by monitor_mu
  std::mutex origin_mu;
  std::pair<int32_t, int32_t> origin{0, 0};  // guarded by origin_mu
  std::atomic<bool> force_keyframe{false};
  // Events the platform refused to inject, counted by the "input-inject" thread.
  std::atomic<uint64_t> input_failures{0};

  bool stopping() const { return stop && stop->load(); }
  // Raises the acknowledged mark, never past the last update sent: a forged
  // ack far ahead would otherwise switch the flow control off.
  void acknowledge(uint64_t seq) { vl_core::raise_to(acked, std::min(seq, last_sent.load())); }
  void set_origin(std::pair<int32_t, int32_t> o) {
    std::lock_guard lock(origin_mu);
    origin = o;
  }
  std::pair<int32_t, int32_t> get_origin() {
    std::lock_guard lock(origin_mu);
    return origin;
  }
};

}  // namespace vl_session::desktop
