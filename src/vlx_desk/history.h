#pragma once
// "transfer-history.jsonl": one compact JSON line per verified or failed transfer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vl_session/events.h"
#include "vlx_desk/state.h"

namespace vlx_desk {

inline constexpr size_t HISTORY_ROWS = 100;
// How far from the end of the history file its lines are read; the program
// writes lines of a few kilobytes at most.
inline constexpr size_t HISTORY_TAIL_LIMIT = size_t{16} << 20;

// Unix time in seconds, 0 before 1970.
uint64_t unix_now();

// How far a transfer got, as its row counts it.
struct Reached {
  uint64_t done = 0;
  uint64_t total = 0;
};

// The line (with its line feed) for a verified or failed transfer; none for
// any other event. A failed line records the direction and, as its row had
// them, the size ("bytes": `reached.total`, else the failure's own size) and
// the bytes done (`reached.done`), so that after a restart it reads as it did.
std::optional<std::string> history_line(const Event& e, uint64_t time_unix, const Reached& reached = {});

// The running transfers as their rows count them, kept by the event sink
// for the line of one that fails: the failure carries no bytes done, and the
// rows are the GUI thread's, behind the events still queued. It finds a
// transfer's row the way `AppState::row` does.
class TransferTally {
 public:
  // Takes in a transfer's start, progress or end. For a failure, gives how
  // far that transfer got (zeros when it never reported a start or progress).
  Reached note(const Event& e);

 private:
  struct Running {
    std::string name;
    bool received = false;
    Reached reached;
  };
  // A transfer whose end never came stops being kept after this many newer ones.
  static constexpr size_t MAX_RUNNING = 256;
  Running& row(const std::string& name, std::optional<bool> received);
  std::optional<Reached> end(const std::string& name, bool received);
  std::vector<Running> running_;  // newest first
};
// Appends the line as one write; appends from several threads never mix.
// Failures are ignored.
void append_history(const std::filesystem::path& path, std::string_view line);
// Rows from the last HISTORY_ROWS lines, the last line first.
std::vector<Transfer> load_history(std::string_view text);
// The rows of the file's last lines, read from its end; none when it cannot be
// read or its last lines are not UTF-8.
std::vector<Transfer> read_history(const std::filesystem::path& path);

}  // namespace vlx_desk
