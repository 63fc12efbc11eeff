#include "vlx_desk/app/texts.h"


namespace vlx_desk::app {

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
  if (row.direction_known) parts.emplace_back(row.received ? "Received" : "Sent");
  if (row.size_known)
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

}  // namespace vlx_desk::app
