#pragma once
// Texts as the windows show them.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vlx_desk {

inline constexpr size_t SHOWN_CHARS = 120;

// A name or path chosen by a peer, safe to draw on one line: line breaks and
// tabs become one space (a run of them one space), other control characters
// are removed, bad UTF-8 is replaced, at most `max_chars` characters (cut with
// "…"). The full text stays in the state and the history file.
std::string shown(std::string_view text, size_t max_chars = SHOWN_CHARS);

// The width of a text drawn on one line, in points.
using Measure = std::function<float(std::string_view)>;

// The text when it fits `width`; else its longest start of whole characters
// that fits with "…" after it; "…" alone when not even one character does.
std::string fit(std::string_view text, float width, const Measure& measure);

// A line around one name chosen by someone else, "{before}{name}{after}".
struct NamedLine {
  std::string before, name, after;
  std::string text() const { return before + name + after; }
  bool operator==(const NamedLine&) const = default;
};
// The line within `width`, the name cut first so that the words around it
// stay; only when they alone do not fit is the line cut at its end.
std::string fit(const NamedLine& line, float width, const Measure& measure);

// The text broken at spaces into lines no wider than `width`, each line
// break of the text kept. Each paragraph takes as many lines as breaking it
// as late as possible would, and lines as even as that count allows, so that
// a last word does not stand alone on its line. A word wider than `width`
// stands on a line of its own.
std::vector<std::string> wrap_balanced(std::string_view text, float width, const Measure& measure);

// The text without white space at either end.
std::string_view trim(std::string_view s);

// "{} B" below 1024, else one decimal with KB, MB, GB or TB (steps of 1024).
std::string size_text(uint64_t bytes);

}  // namespace vlx_desk
