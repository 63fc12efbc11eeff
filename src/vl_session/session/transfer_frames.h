#pragma once
// Small helpers of the two transfer jobs around frames and errors.
#include <optional>
#include <string>

#include "vl_session/session/transfer_job.h"
#include "vl_transfer/error.h"

namespace vl_session::session::detail {

using vl_proto::control::Control;

// The control message of kind M inside a frame, if that is what it holds.
template <typename M>
const M* control_as(const std::optional<Frame>& f) {
  if (!f) return nullptr;
  const auto* c = f->get_if<Frame::Control>();
  return c ? c->get_if<M>() : nullptr;
}

// "expected {what}, got {debug of the reader's result}".
inline AnyError unexpected(std::string_view what, const std::optional<Frame>& got) {
  return AnyError("expected " + std::string(what) + ", got " + vl_transport::frame::debug_read(got));
}

// Writes one control frame. Callers pass a named message: g++ 12 mishandles
// temporaries that live across a co_await.
inline asio::awaitable<JobStatus> send_control(vl_transport::ByteWriter& w, const Control& m) {
  auto st = co_await vl_transport::frame::write_control(w, m);
  if (!st) co_return vl_core::fail(AnyError(st.error()));
  co_return vl_core::ok_unit;
}

inline AnyError transfer_error(const vl_transfer::Error& e) { return e.to_any(); }

// The partner's answer to what this side wrote last, within `limit` of the
// partner having it: the clock starts once the partner has taken every byte
// written so far (`ByteWriter::settled`), not when the last of them entered
// the stream, which on a slow line may be minutes earlier. Until then no
// clock runs, as for the writes before it (the partner may pause for as
// long as its computer answers; the connection's watch ends the wait on one
// that is gone, and the read then fails with the connection's fault). An
// answer that comes before the wait starts is taken as well.
asio::awaitable<JobResult<std::optional<Frame>>> read_answer_within(vl_transport::ByteReader& r,
                                                                    vl_transport::ByteWriter& w,
                                                                    std::chrono::steady_clock::duration limit);

inline AnyError version_error(uint16_t peer) {
  return AnyError("peer speaks protocol " + std::to_string(peer) + ", we speak " +
                  std::to_string(vl_proto::control::PROTOCOL_VERSION));
}

}  // namespace vl_session::session::detail
