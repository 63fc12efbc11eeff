#pragma once
// Whole-file reads and private, crash-safe replacement of small files.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "vl_core/result.h"

namespace vl_core::files {

// The whole content of a file.
[[nodiscard]] Result<std::string, std::error_code> read_whole(const std::filesystem::path& path);

// Creates `dir` and every missing ancestor, each readable by the owner alone
// (0700). Existing folders are left as they are.
[[nodiscard]] std::error_code create_private_dirs(const std::filesystem::path& dir);

// Replaces `path` with `data`: written to a new file in the same folder that
// only the owner can read (0600 from its creation), flushed to disk, then
// renamed over `path`. A crash leaves either the old or the new content.
[[nodiscard]] std::error_code replace_private(const std::filesystem::path& path, std::string_view data);

}  // namespace vl_core::files
