#include "vlx_desk/app/texts.h"

#include <cstdio>

namespace vlx_desk::app {

std::string size_text(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const UNITS[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (v >= 1024.0 && unit + 1 < std::size(UNITS)) {
    v /= 1024.0;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, UNITS[unit]);
  return buf;
}

std::string age_text(uint64_t now, uint64_t last_used) {
  const uint64_t age = last_used > now ? 0 : now - last_used;
  if (age < 60) return "just now";
  if (age < 3600) return std::to_string(age / 60) + " min ago";
  if (age < 86400) return std::to_string(age / 3600) + " h ago";
  if (age < 172800) return "yesterday";
  return std::to_string(age / 86400) + " days ago";
}

std::string eta_text(uint64_t t) {
  if (t <= 59) return std::to_string(t) + "s";
  if (t > 3599) return std::to_string(t / 3600) + "h " + std::to_string(t % 3600 / 60) + "m";
  return std::to_string(t / 60) + "m " + std::to_string(t % 60) + "s";
}

std::string join_details(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += "  ·  ";
    out += p;
  }
  return out;
}

std::string row_details(const RowFacts& row, bool show_digest) {
  std::vector<std::string> parts;
  parts.emplace_back(row.received ? "Received" : "Sent");
  parts.push_back(row.verified ? size_text(row.total) : size_text(row.done) + " of " + size_text(row.total));
  if (row.in_progress && row.rate > 0) {
    parts.push_back(size_text(row.rate) + "/s");
    const uint64_t left = row.total > row.done ? row.total - row.done : 0;
    parts.push_back(eta_text(left / row.rate) + " left");
  }
  if (show_digest && row.digest) parts.push_back("blake3 " + row.digest->substr(0, 12));
  return join_details(parts);
}

float row_fraction(uint64_t done, uint64_t total) {
  if (total == 0) return 1.0f;
  const double f = static_cast<double>(done) / static_cast<double>(total);
  return static_cast<float>(f > 1.0 ? 1.0 : f);
}

namespace {

// Decodes one UTF-8 sequence at `i`; U+FFFD and one byte for anything invalid.
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = cp << 6 | (b & 0x3F);
  }
  static const char32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
  i += len;
  if (cp < MIN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool hidden(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F;
}

}  // namespace

std::string peer_text(std::string_view raw, size_t max_chars) {
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < raw.size();) {
    const char32_t cp = next_code_point(raw, i);
    if (hidden(cp)) continue;
    if (kept == max_chars) {
      out += "…";
      break;
    }
    append_utf8(out, cp);
    ++kept;
  }
  return out;
}

}  // namespace vlx_desk::app
