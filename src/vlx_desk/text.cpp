#include "vlx_desk/text.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

namespace vlx_desk {

namespace {

// Length of the UTF-8 sequence at `s[i]` and its code point; 0 when invalid.
size_t decode(std::string_view s, size_t i, uint32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Characters that end a line or move along it: a name spread over lines
// reads as words on one.
bool breaks_line(uint32_t cp) {
  return cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == 0x85 || cp == 0x2028 ||
         cp == 0x2029;
}

// Where each whole character of `s` starts, and its end.
std::vector<size_t> char_starts(std::string_view s) {
  std::vector<size_t> at;
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) at.push_back(i);
  at.push_back(s.size());
  return at;
}

}  // namespace

std::string shown(std::string_view text, size_t max_chars) {
  std::string out;
  size_t chars = 0;
  // Appends one character; false once the text is cut here with "…".
  auto put = [&](std::string_view piece) {
    if (chars == max_chars) {
      // One more character would not fit: an ellipsis takes the last one's place.
      if (max_chars > 0) {
        size_t cut = out.size();
        do --cut; while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80);
        out.resize(cut);
      }
      out += "…";
      return false;
    }
    out += piece;
    ++chars;
    return true;
  };
  bool space_due = false;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t n = decode(text, i, cp);
    std::string_view piece;
    if (n == 0) {
      n = 1;
      piece = "\xEF\xBF\xBD";  // U+FFFD
    } else if (breaks_line(cp)) {
      space_due = !out.empty();
      i += n;
      continue;
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      i += n;
      continue;
    } else {
      piece = text.substr(i, n);
    }
    i += n;
    if (space_due) {
      // Spaces around a break fold into the one that stands for it.
      if (piece == " ") continue;
      space_due = false;
      if (out.back() != ' ' && !put(" ")) return out;
    }
    if (!put(piece)) return out;
  }
  return out;
}

std::string fit(std::string_view text, float width, const Measure& measure) {
  if (measure(text) <= width) return std::string(text);
  // The longest start that fits with the ellipsis; widths grow with length.
  const auto at = char_starts(text);
  size_t lo = 0, hi = at.size() - 1;  // characters kept: lo fits (or is 0), hi does not
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    if (measure(std::string(text.substr(0, at[mid])) + "…") <= width) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return std::string(text.substr(0, at[lo])) + "…";
}

std::string fit(const NamedLine& line, float width, const Measure& measure) {
  const std::string whole = line.text();
  if (measure(whole) <= width) return whole;
  if (measure(line.before + "…" + line.after) > width) return fit(line.before + "…" + line.after, width, measure);
  const auto at = char_starts(line.name);
  size_t lo = 0, hi = at.size() - 1;
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    if (measure(line.before + line.name.substr(0, at[mid]) + "…" + line.after) <= width) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return line.before + line.name.substr(0, at[lo]) + "…" + line.after;
}

namespace {

std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

// How many lines breaking as late as possible gives: each line as long as
// it can be within `width`. The widths are additive, as the fonts have no
// kerning: a line measures its words and the spaces between them.
// Sums of widths may round differently from one order to the next.
constexpr float SLACK = 1e-3f;

size_t greedy_lines(const std::vector<float>& w, float space, float width) {
  size_t lines = 0;
  float line = -1;
  for (const float x : w) {
    if (line >= 0 && line + space + x <= width + SLACK) {
      line += space + x;
    } else {
      ++lines;
      line = x;
    }
  }
  return lines;
}

}  // namespace

std::vector<std::string> wrap_balanced(std::string_view text, float width, const Measure& measure) {
  std::vector<std::string> out;
  const float space = measure(" ");
  size_t start = 0;
  while (true) {
    const size_t nl = std::min(text.find('\n', start), text.size());
    const auto words = words_of(text.substr(start, nl - start));
    const size_t n = words.size();
    std::vector<float> w;
    for (const auto word : words) w.push_back(measure(word));
    const size_t k = greedy_lines(w, space, width);
    // As many lines as the late breaks take, chosen so that the squares of
    // the room left on each line, the last one included, sum to the least:
    // a lone short last line leaves the most room and costs the most. On a
    // tie the earlier lines are the longer.
    constexpr float NEVER = std::numeric_limits<float>::infinity();
    std::vector<float> before(n + 1, 0);  // the words' widths summed up to each word
    for (size_t m = 0; m < n; ++m) before[m + 1] = before[m] + w[m];
    auto cost = [&](size_t i, size_t j) {  // words i .. j-1 on one line
      const float len = before[j] - before[i] + space * float(j - i - 1);
      if (j == i + 1 && len > width) return 0.f;  // a word wider than the line stands alone
      return len > width + SLACK ? NEVER : (width - len) * (width - len);
    };
    // best[l][j]: the least cost of the first j words on l lines; from[l][j] where its last line starts.
    std::vector<std::vector<float>> best(k + 1, std::vector<float>(n + 1, NEVER));
    std::vector<std::vector<size_t>> from(k + 1, std::vector<size_t>(n + 1, 0));
    best[0][0] = 0;
    for (size_t l = 1; l <= k; ++l)
      for (size_t j = l; j <= n; ++j)
        for (size_t i = j; i-- > l - 1;) {
          if (best[l - 1][i] == NEVER) continue;
          const float c = best[l - 1][i] + cost(i, j);
          if (c < best[l][j]) {
            best[l][j] = c;
            from[l][j] = i;
          }
        }
    std::vector<std::string> lines(std::max<size_t>(k, 1));
    for (size_t l = k, j = n; l > 0; j = from[l][j], --l)
      for (size_t m = from[l][j]; m < j; ++m) {
        if (m > from[l][j]) lines[l - 1] += ' ';
        lines[l - 1] += words[m];
      }
    for (auto& line : lines) out.push_back(std::move(line));
    if (nl == text.size()) break;
    start = nl + 1;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  const auto* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string size_text(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = double(bytes) / 1024.0;
  size_t u = 0;
  while (v >= 1024.0 && u < 3) {
    v /= 1024.0;
    ++u;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

}  // namespace vlx_desk
