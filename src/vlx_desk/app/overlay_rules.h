#pragma once
// Which overlay shows what: the attempt toast's headline, the approval
// dialog's texts, the controlled banner's summaries, the incoming card's
// selection and headers, and how a received file may be opened. Pure, with
// the clock passed in.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vl_proto/auth.h"
#include "vlx_desk/text.h"

namespace vlx_desk::app {

using Clock = std::chrono::steady_clock;

// A state's colour, mapped to the palette by the drawing code.
enum class Tone { Accent, Amber, Green, Red, Muted, Hint };

// ---- attempt toast ----
struct ToastFacts {
  std::string name;
  bool decided = false;
  bool accepted = false;
  bool control = false;
  Clock::time_point at;
};
struct Toast {
  NamedLine headline;  // the name is cut, never the verb
  Tone tone = Tone::Amber;
};
// None while an approval waits, for no attempt, or 12 s after a decision.
std::optional<Toast> choose_toast(bool approvals_waiting, const std::optional<ToastFacts>& attempt, Clock::time_point now);
// Whether the toast or the dialog is on screen (the incoming card lifts above it).
bool overlay_up(bool approvals_waiting, const std::optional<ToastFacts>& attempt, Clock::time_point now);

// ---- approval dialog ----
std::string request_header(size_t waiting);  // "INCOMING REQUEST" or "INCOMING REQUEST · 1 OF {}"
std::string request_line(const std::string& purpose_label, const std::string& action_label);
// "{} item(s) · {}" over every item, the sum saturating.
std::string items_header(const std::vector<vl_proto::auth::TransferSummary>& items);
inline constexpr size_t DIALOG_ITEMS = 4;

// ---- controlled banner ----
enum class PushState { Waiting, Active, Done, Failed, Cancelled };
struct PushRow {
  PushState state = PushState::Waiting;
  uint64_t size = 0;
  uint64_t done = 0;
};
inline bool running(PushState s) { return s == PushState::Waiting || s == PushState::Active; }
// What a block offers for sending files to its peer: the menu while the
// peer takes files, and while it does not the note that it cannot, its
// Vorlan being too old. A session that is ending (its stop flag raised, by
// Disconnect on either side) stopped taking files because it ends: it
// offers nothing rather than blame the peer's version.
enum class SendOffer { Menu, CantSend, None };
SendOffer send_offer(bool can_send, bool ending);
// "Hide" while open, else "Sending {} · {}%", "Sent {}" or "Sent {} · {} not sent"; empty without rows.
std::string banner_link(const std::vector<PushRow>& rows, bool list_open);
// A block's open list of pushed files: its first rows, then a line that
// counts the rows left out and offers to clear the finished ones.
inline constexpr size_t BANNER_LIST_ROWS = 4;
struct BannerList {
  size_t shown = 0;          // the table's first rows drawn
  std::string more;          // "and {} more", empty when every row is drawn
  bool clear_finished = false;  // some row is Done, Failed or Cancelled
  bool operator==(const BannerList&) const = default;
};
BannerList banner_list(const std::vector<PushRow>& rows);
// "{:02}:{:02}" of minutes (not capped) and seconds.
std::string elapsed_text(Clock::duration d);
// A block's first row within `room`: "{} is controlling this computer" in
// the bold font, a gap, then the time and permissions (`detail`) in the
// muted one. The name gives way first, down to BANNER_NAME_CHARS characters,
// then the detail; what still does not fit is cut from the name on, and the
// detail left out.
inline constexpr size_t BANNER_NAME_CHARS = 12;
struct BannerLine {
  std::string who;
  std::string detail;  // empty when there is no room for it
};
BannerLine banner_line(const std::string& name, const std::string& detail, float room, float gap,
                       const Measure& bold, const Measure& muted);

// ---- incoming card ----
enum class ArrivalState { InProgress, Interrupted, Verified, Failed };
struct ArrivalFacts {
  std::string name;
  ArrivalState state = ArrivalState::InProgress;
  bool received = false;
  std::optional<Clock::time_point> started;
  std::optional<Clock::time_point> finished;
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t rate = 0;
  std::optional<std::filesystem::path> path;
  std::string message;  // a failed row's
  bool resumed = false;  // an interrupted attempt whose file went on in a later row
};
struct Arrivals {
  std::vector<ArrivalFacts> arriving;   // received, in progress
  std::vector<ArrivalFacts> verified;   // arrived in this run of arrivals, verified
  std::vector<ArrivalFacts> other;      // arrived in this run of arrivals, failed or interrupted
  std::optional<Clock::time_point> newest_verified;
};
// A run of arrivals: the received files each of which started or finished
// less than 10 s after the one before it finished, up to one that is still
// arriving or finished less than 10 s ago. A send of many files is one run,
// however long it takes. An interrupted attempt that a later row resumed is
// not counted: its file's outcome is that row's.
Arrivals select_arrivals(const std::vector<ArrivalFacts>& rows, Clock::time_point now,
                         std::optional<Clock::time_point> cleared);

struct ArrivingText {
  NamedLine header;
  float fraction = 0;
  std::string sizes;
};
ArrivingText arriving_text(const std::vector<ArrivalFacts>& arriving);

struct ArrivedText {
  NamedLine header;
  Tone tone = Tone::Green;
  std::string detail;  // only with exactly one file that did not arrive
  std::string saved;   // "{} · checked and saved", only with a verified file
};
ArrivedText arrived_text(const std::vector<ArrivalFacts>& verified, const std::vector<ArrivalFacts>& other);

}  // namespace vlx_desk::app
