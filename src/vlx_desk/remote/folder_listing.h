#pragma once
// One folder's entries as the send-selection walk needs them: each name with
// the entry's own type (links not followed), read in one pass without a
// status call per entry where the file system reports types with the names.
#include <cstdint>
#include <string>
#include <vector>

namespace vlx_desk::files_panel {

struct FolderEntry {
  enum class Type : uint8_t { File, Folder, Link, Other };
  std::string name;  // the bytes on disk
  Type type = Type::Other;
};

enum class LastLink : uint8_t { Follow, Refuse };

// Appends the entries of the folder at `path` (without "." and ".."). An entry
// whose type cannot be read is left out. With LastLink::Refuse a `path` that
// is itself a link is not opened, so that a folder swapped for a link after it
// was listed is not walked through. False when the folder cannot be opened.
bool list_folder(const std::string& path, LastLink last, std::vector<FolderEntry>& out);

}  // namespace vlx_desk::files_panel
