#pragma once
// The rules of a remote-session window that need no window: its connection
// phase and the summary the main window lists, the session numbers and the
// clipboard owner cell, the frame and data rates, which parts of the texture
// a frame uploads, why files cannot be sent, and the notice's lifetime.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vl_proto/auth.h"
#include "vl_remote/codec/rect.h"
#include "vlx_desk/app/remote_sessions.h"

namespace vlx_desk::remote {

using Clock = std::chrono::steady_clock;
using vl_proto::auth::Grants;
using vl_remote::codec::Rect;

// ---- connection phase ----

// Connecting, then Connected (with the connection's verification code) or
// Failed (with the error's full text); neither later state changes again.
struct Phase {
  enum class Kind : uint8_t { Connecting, Connected, Failed };
  Kind kind = Kind::Connecting;
  // Connected: the code; Failed: the error; Connecting: the code once the
  // channel is secured, so the caller can compare it with the partner's
  // dialog before they accept.
  std::string text;

  static Phase connecting(std::string code = {}) { return {Kind::Connecting, std::move(code)}; }
  static Phase connected(std::string code) { return {Kind::Connected, std::move(code)}; }
  static Phase failed(std::string error) { return {Kind::Failed, std::move(error)}; }
  bool operator==(const Phase&) const = default;
};

// The session task's own failure.
inline constexpr const char* NO_SCREEN_GRANT = "the other computer did not allow its screen to be viewed";

// The viewer loop's end text: "The session has ended." without an error, else
// "The connection was lost: {}" with the error's full text.
std::string end_text(const std::optional<std::string>& error);

// What the window shows: an attempt under way, the partner's screen, or the
// end (a failed attempt, or a session whose viewer loop has ended).
enum class Stage : uint8_t { Connecting, Live, Over };
Stage stage_of(const Phase& phase, bool ended);

// The main window's one-byte summary; the labels are STATUS_LABELS.
using Status = app::SessionStatus;
using app::STATUS_LABELS;
Status status_of(const Phase& phase, bool ended);

// ---- session numbers and clipboard ownership ----

// The next session number of this process: 1, 2, 3 … in the order taken.
uint64_t next_uid();

// The one cell naming (by number) the session allowed to exchange clipboard
// text with its partner; 0 is none. Held by the main window, every session
// and every gate; plain atomic loads and stores.
using OwnerCell = std::shared_ptr<std::atomic<uint64_t>>;
inline void claim_clipboard(std::atomic<uint64_t>& owner, uint64_t uid) { owner.store(uid); }
inline bool owns_clipboard(const std::atomic<uint64_t>& owner, uint64_t uid) { return owner.load() == uid; }

// A gate passes a text on only while `uid` owns the clipboard and drops it
// otherwise. The outgoing gate (local clipboard to partner) passes to the
// viewer's send; the incoming one (partner to local clipboard) to the
// session's clipboard thread, whose ending is no concern of the gate.
using TextFn = std::function<void(std::string)>;
TextFn clipboard_gate(OwnerCell owner, uint64_t uid, TextFn pass_on);

// ---- statistics ----

struct Stats {
  Clock::time_point at;  // of the last update; the session's start at first
  uint64_t last_frames = 0;
  uint64_t last_bytes = 0;
  float fps = 0;
  uint64_t rate = 0;  // bytes per second
};
// True once a second or more has passed since the last update (never while
// the clock stands before it).
bool stats_due(const Stats& s, Clock::time_point now);
// When due: rates from the growth of the viewer's counters (differences in
// unsigned 64-bit arithmetic) over the time passed; otherwise nothing changes.
void update_stats(Stats& s, Clock::time_point now, uint64_t frames, uint64_t bytes);
// A rate in f32 as u64: truncated, negative or NaN gives 0, beyond the range the largest.
uint64_t rate_from_float(float v);

// ---- texture ----

// From this many changed rectangles on, one upload of their bounding box is
// cheaper than many small ones.
inline constexpr size_t MERGE_DIRTY_AT = 25;
// The rectangles as given, or their bounding box from MERGE_DIRTY_AT on.
std::vector<Rect> merge_dirty(std::vector<Rect> rects);

struct TextureSize {
  uint64_t width = 0;
  uint64_t height = 0;
  bool operator==(const TextureSize&) const = default;
};
// What a frame does with the texture, given the canvas and what the viewer
// loop reported. Waiting: no picture yet (no input either). Whole: upload the
// whole canvas, then clear the full-redraw flag and the changed list and keep
// the new size. Rects: upload these parts, the changed list taken. Nothing: the
// texture is current.
struct TextureStep {
  enum class Kind : uint8_t { Waiting, Whole, Rects, Nothing };
  Kind kind = Kind::Nothing;
  std::vector<Rect> rects;
};
TextureStep texture_step(bool have_texture, bool full_redraw, uint32_t width, uint32_t height, TextureSize texture_size,
                         const std::vector<Rect>& dirty);

// ---- sending files ----

// Files can be sent in the session: the host pushes files (and so speaks the
// in-session file messages), or it granted uploads.
bool files_allowed(bool host_sends, const std::optional<Grants>& grants);

// Why files cannot be sent to the partner now, if they cannot.
enum class SendBlock : uint8_t {
  None,
  Connecting,  // not connected yet
  Ended,       // the attempt failed or the session is over
  NotReady,    // connected, but the host has not yet said what it allows
  NotGranted,  // the host speaks in-session files but did not grant uploads
  OldVersion,  // the host announced no file support at all and grants no uploads
};
SendBlock upload_block(Stage stage, const std::optional<Grants>& grants, bool host_sends);

// The notice for a drop that was refused; "Files can't be sent to this
// computer. It needs a newer Vorlan." only for OldVersion.
std::string block_notice(SendBlock b);

// The drop overlay's title and subtitle.
struct DropTexts {
  std::string title;
  std::string subtitle;
};
DropTexts drop_texts(SendBlock b, const std::string& partner);

// ---- notice ----

inline constexpr auto NOTICE_LIFETIME = std::chrono::seconds(7);
// Drawn while younger than NOTICE_LIFETIME; a time in the future counts as fresh.
bool notice_fresh(Clock::time_point set_at, Clock::time_point now);

}  // namespace vlx_desk::remote
