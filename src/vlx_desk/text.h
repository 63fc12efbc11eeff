#pragma once
// Texts as the windows show them.
#include <cstdint>
#include <string>
#include <string_view>

namespace vlx_desk {

inline constexpr size_t SHOWN_CHARS = 120;

// A name or path chosen by a peer, safe to draw on one line: control
// characters removed, bad UTF-8 replaced, at most `max_chars` characters
// (cut with "…"). The full text stays in the state and the history file.
std::string shown(std::string_view text, size_t max_chars = SHOWN_CHARS);

// The text without white space at either end.
std::string_view trim(std::string_view s);

// "{} B" below 1024, else one decimal with KB, MB, GB or TB (steps of 1024).
std::string size_text(uint64_t bytes);

}  // namespace vlx_desk
