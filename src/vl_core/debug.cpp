#include "vl_core/debug.h"

#include <cstdio>

#include "vl_core/utf8.h"

namespace vl_core {

namespace {

struct Range {
  char32_t lo, hi;
};

// Characters a reader cannot see or that change how the text around them is
// shown: controls, separators other than the space, format characters and
// private use. Written as \u{..} so that an error text shows what was there.
constexpr Range HIDDEN[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},
    {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool hidden(uint32_t c) {
  if ((c & 0xFFFE) == 0xFFFE) return true;  // the non-characters of every plane
  for (const auto& r : HIDDEN)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    // A byte that is not UTF-8 reads as U+FFFD and shows as it, as the writer does.
    const uint32_t c = next_utf8(s, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (hidden(c)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else if (c == 0xFFFD) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(s.substr(at, i - at));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vl_core
