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

// The line (with its line feed) for a verified or failed transfer; none for
// any other event.
std::optional<std::string> history_line(const Event& e, uint64_t time_unix);
// Appends the line as one write; appends from several threads never mix.
// Failures are ignored.
void append_history(const std::filesystem::path& path, std::string_view line);
// Rows from the last HISTORY_ROWS lines, the last line first.
std::vector<Transfer> load_history(std::string_view text);
// The rows of the file's last lines, read from its end; none when it cannot be
// read or its last lines are not UTF-8.
std::vector<Transfer> read_history(const std::filesystem::path& path);

}  // namespace vlx_desk
