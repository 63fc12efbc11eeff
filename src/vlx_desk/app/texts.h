#pragma once
// Texts the pages build from numbers and from what peers send: sizes, ages,
// remaining times, details lines. Pure, so the pages stay thin over them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vlx_desk/text.h"

namespace vlx_desk::app {

// Age of a recent partner from Unix seconds: "just now", "{} min ago",
// "{} h ago", "yesterday", "{} days ago". A future `last_used` counts as now.
std::string age_text(uint64_t now, uint64_t last_used);

// Remaining time of a transfer: "{}s", "{}m {}s", "{}h {}m".
std::string eta_text(uint64_t seconds);

// What a paused send says, on the queue card and on its row: a pause asked
// for while a chunk is being written holds the send only once that chunk
// has gone whole, which on a slow line takes a while. A send into its last
// chunk is not held at all: it goes on to the partner's check of the whole
// file, and says so rather than promise a pause.
inline constexpr std::string_view PAUSING_TEXT = "Pausing after the chunk under way";
inline constexpr std::string_view PAUSED_TEXT = "Paused safely between chunks";
inline constexpr std::string_view FINISHING_TEXT = "Finishing — the last chunk is already on its way";
// A send whose partner has all of it and checks the whole file before it
// answers; on a slow disk that takes minutes, with nothing moving.
inline constexpr std::string_view CHECKING_TEXT = "The partner has the whole file and is checking it";
// A send over the relay that has taken all of it: the relay's word says
// nothing of what the partner has, only that nothing is left to send, so the
// row claims no more than that while the answer is awaited.
inline constexpr std::string_view AWAITING_TEXT = "Everything sent — waiting for the partner's answer";
// What a cancel left the partner with: a resumable partial file, the whole
// file as its own computer acknowledged, or every byte on its way, which it
// may still get, check and keep.
inline constexpr std::string_view CANCELLED_RESUMABLE_TEXT = "Cancelled — partial data stays resumable";
inline constexpr std::string_view CANCELLED_KEPT_TEXT =
    "Cancelled after the partner had the whole file — it may keep it";
inline constexpr std::string_view CANCELLED_LEFT_TEXT =
    "Cancelled after every byte had left — the partner may still get and keep the file";
// A send whose connection was lost once the partner had all of it, before
// its answer: the partner's check may have passed and kept the file.
inline constexpr std::string_view LOST_AFTER_ALL_TEXT =
    "Connection lost after the partner had the whole file — it may have kept it";
// The same loss where only this computer's side is known, or the relay's:
// every byte had gone, and may have reached the partner before the end.
inline constexpr std::string_view LOST_AFTER_SENT_TEXT =
    "Connection lost after every byte had been sent — the partner may have kept the file";

// Parts joined by "  ·  "; empty parts are left out.
std::string join_details(const std::vector<std::string>& parts);

// Details line of a transfer row (under its name).
struct RowFacts {
  bool received = false;
  bool verified = false;
  bool in_progress = false;
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t rate = 0;
  const std::string* digest = nullptr;  // 64 hex characters, once verified
  // An unknown direction or size is left out of the line rather than shown
  // as "Sent" or "0 B of 0 B".
  bool direction_known = true;
  bool size_known = true;
};
std::string row_details(const RowFacts& row, bool show_digest);

// Fraction of a progress bar: done / total in double precision, capped at 1,
// and 1 when total is 0.
float row_fraction(uint64_t done, uint64_t total);

// a + b, staying at the largest value instead of wrapping.
inline uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace vlx_desk::app
