#include "vlx_desk/remote/session_rules.h"

#include <algorithm>
#include <cmath>

namespace vlx_desk::remote {

std::string end_text(const std::optional<std::string>& error) {
  if (!error) return "The session has ended.";
  return "The connection was lost: " + *error;
}

Stage stage_of(const Phase& phase, bool ended) {
  switch (phase.kind) {
    case Phase::Kind::Connecting: return Stage::Connecting;
    case Phase::Kind::Connected: return ended ? Stage::Over : Stage::Live;
    case Phase::Kind::Failed: break;
  }
  return Stage::Over;
}

Status status_of(const Phase& phase, bool ended) {
  switch (stage_of(phase, ended)) {
    case Stage::Connecting: return Status::Connecting;
    case Stage::Live: return Status::Connected;
    case Stage::Over: break;
  }
  return Status::Ended;
}

namespace {
std::atomic<uint64_t> NEXT_UID{1};
}

uint64_t next_uid() { return NEXT_UID.fetch_add(1); }

TextFn clipboard_gate(OwnerCell owner, uint64_t uid, TextFn pass_on) {
  return [owner = std::move(owner), uid, pass_on = std::move(pass_on)](std::string text) {
    if (owns_clipboard(*owner, uid)) pass_on(std::move(text));
  };
}

bool stats_due(const Stats& s, Clock::time_point now) { return now - s.at >= std::chrono::seconds(1); }

uint64_t rate_from_float(float v) {
  if (!(v > 0)) return 0;  // negative and NaN
  // 2^64 is exact in float; every float below it fits.
  if (v >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

void update_stats(Stats& s, Clock::time_point now, uint64_t frames, uint64_t bytes) {
  if (!stats_due(s, now)) return;
  const float dt = std::chrono::duration<float>(now - s.at).count();
  s.fps = static_cast<float>(frames - s.last_frames) / dt;
  s.rate = rate_from_float(static_cast<float>(bytes - s.last_bytes) / dt);
  s.last_frames = frames;
  s.last_bytes = bytes;
  s.at = now;
}

std::vector<Rect> merge_dirty(std::vector<Rect> rects) {
  if (rects.size() < MERGE_DIRTY_AT) return rects;
  uint64_t x0 = UINT64_MAX, y0 = UINT64_MAX, x1 = 0, y1 = 0;
  for (const auto& r : rects) {
    x0 = std::min<uint64_t>(x0, r.x);
    y0 = std::min<uint64_t>(y0, r.y);
    x1 = std::max<uint64_t>(x1, uint64_t(r.x) + r.w);
    y1 = std::max<uint64_t>(y1, uint64_t(r.y) + r.h);
  }
  // Rectangles lie inside a canvas of u32 sides, so the box does too.
  auto u32 = [](uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); };
  return {Rect{u32(x0), u32(y0), u32(x1 - x0), u32(y1 - y0)}};
}

TextureStep texture_step(bool have_texture, bool full_redraw, uint32_t width, uint32_t height, TextureSize texture_size,
                         const std::vector<Rect>& dirty) {
  using K = TextureStep::Kind;
  if (width == 0) return {K::Waiting, {}};
  if (!have_texture || full_redraw || texture_size != TextureSize{width, height}) return {K::Whole, {}};
  if (dirty.empty()) return {K::Nothing, {}};
  return {K::Rects, merge_dirty(dirty)};
}

bool files_allowed(bool host_sends, const std::optional<Grants>& grants) {
  return host_sends || (grants && grants->file_upload);
}

SendBlock upload_block(Stage stage, const std::optional<Grants>& grants, bool host_sends) {
  if (stage == Stage::Connecting) return SendBlock::Connecting;
  if (stage == Stage::Over) return SendBlock::Ended;
  if (!grants) return SendBlock::NotReady;
  if (grants->file_upload) return SendBlock::None;
  return host_sends ? SendBlock::NotGranted : SendBlock::OldVersion;
}

std::string block_notice(SendBlock b) {
  switch (b) {
    case SendBlock::None: return {};
    case SendBlock::Connecting: return "Files can be sent once the session is connected.";
    case SendBlock::Ended: return "Files can't be sent: the session is over.";
    case SendBlock::NotReady: return "Files can't be sent yet. Try again in a moment.";
    case SendBlock::NotGranted: return "Files can't be sent to this computer: sending files was not allowed for this session.";
    case SendBlock::OldVersion: break;
  }
  return "Files can't be sent to this computer. It needs a newer Vorlan.";
}

DropTexts drop_texts(SendBlock b, const std::string& partner) {
  switch (b) {
    case SendBlock::None: return {"Drop to send to " + partner, "Files and folders are checked when they arrive."};
    case SendBlock::Connecting: return {"Files can't be sent yet", "Wait until the session is connected."};
    case SendBlock::Ended: return {"Files can't be sent", "The session is over."};
    case SendBlock::NotReady: return {"Files can't be sent yet", "The other computer is getting ready."};
    case SendBlock::NotGranted:
      return {"Files can't be sent to this computer", "Sending files was not allowed for this session."};
    case SendBlock::OldVersion: break;
  }
  return {"Files can't be sent to this computer", "It needs a newer version of Vorlan."};
}

bool notice_fresh(Clock::time_point set_at, Clock::time_point now) { return now - set_at < NOTICE_LIFETIME; }

}  // namespace vlx_desk::remote
