#pragma once
// The upload queue: picked files and folders expanded into a flat list of
// files, each with the name under which it is offered to the partner.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vl_core/error.h"
#include "vl_core/result.h"

namespace vl_session::connect {

// The most files one queue may hold; a walk that would hold more fails whole.
inline constexpr size_t MAX_QUEUE_FILES = 10000;

struct QueuedFile {
  std::filesystem::path path;
  // Relative to the folder holding the picked item, starting with its name,
  // components joined by "/".
  std::string rel;
  uint64_t size = 0;
};

struct UploadQueue {
  std::vector<QueuedFile> files;  // sorted by the bytes of `rel`
  // One line per entry left out because it is not a regular file
  // (a FIFO blocks a reader for ever; sockets and devices are not content).
  std::vector<std::string> notes;
};

// Expands the picked paths (in the user's order). Fails as a whole with
// "cannot read {}", "symbolic links are not transferred: {}",
// "cannot transfer a filesystem root" or "a queue may contain at most {} files".
[[nodiscard]] vl_core::Result<UploadQueue, vl_core::AnyError> collect_paths(
    const std::vector<std::filesystem::path>& picked);

// Walks one entry: links are skipped, folders listed in byte order of their
// names, regular files appended. Errors of the file system come back alone.
[[nodiscard]] vl_core::Status<vl_core::AnyError> collect_one(const std::filesystem::path& path,
                                                             const std::filesystem::path& rel,
                                                             UploadQueue& queue);

}  // namespace vl_session::connect
