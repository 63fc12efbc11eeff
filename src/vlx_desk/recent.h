#pragma once
// "recent-partners.json": the partners this computer connected to.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlx_desk {

inline constexpr size_t MAX_RECENT = 12;

// The ASCII digits of a text; partner IDs are compared by these alone.
std::string id_digits(std::string_view text);

struct RecentPartner {
  std::string id;  // "123 456 789"
  std::optional<std::string> name;
  std::optional<std::string> addr;
  uint64_t last_used = 0;
  bool operator==(const RecentPartner&) const = default;
};

struct Recent {
  std::filesystem::path path;
  std::vector<RecentPartner> partners;  // most recent first

  // The list beside `settings_path`. A missing or unreadable file, or one
  // that is not an array, gives an empty list; a malformed element is skipped
  // and the others kept.
  static Recent load(const std::filesystem::path& settings_path);
  std::string to_json() const;
  // Writes through a temporary file and a rename; the error's text on failure.
  [[nodiscard]] std::optional<std::string> save() const;
  // Removes every partner with the same ID digits.
  void forget(std::string_view id);
  // Partners whose ID digits contain the typed digits or whose name contains
  // the typed text (case-insensitive); all when the text is blank.
  std::vector<RecentPartner> matching(std::string_view text) const;
  // A successful connection: the partner moves to the front, keeping a known
  // name and address where none is given now; at most MAX_RECENT remain.
  void remember(std::string id, std::optional<std::string> found_name, std::optional<std::string> addr,
                uint64_t now_unix);
};

}  // namespace vlx_desk
