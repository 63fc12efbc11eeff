#pragma once
// The one file a caller may download: a regular file inside the agent's
// folder, named by a relative path.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "vl_core/error.h"
#include "vl_core/result.h"
#include "vl_transfer/error.h"
#include "vl_transfer/file.h"

namespace vl_session::agent {

// Checks the requested text (1..1024 bytes, plain components only, "\" and
// "/" both separate) and returns the canonical path of a regular file inside
// the canonical `folder`. Errors: "invalid remote path", "remote path must
// stay inside the shared folder", an I/O error of canonicalisation, or
// "requested path is not a shared file".
[[nodiscard]] vl_core::Result<std::filesystem::path, vl_core::AnyError> resolve_shared_file(
    const std::filesystem::path& folder, std::string_view requested);

// A shared file held open, so that what is served is what was checked.
class OpenSharedFile {
 public:
  OpenSharedFile(OpenSharedFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  OpenSharedFile& operator=(OpenSharedFile&&) = delete;
  ~OpenSharedFile();
  // A path that names the opened file itself, not whatever lies at its name now.
  std::filesystem::path stable_path() const;
  // The opened file once more, for reading from its start; a failure names
  // the shared file's own path.
  [[nodiscard]] vl_transfer::Result<vl_transfer::File> reader() const;
  // The length of the opened file now; 0 when it cannot be read.
  uint64_t size() const;

 private:
  friend vl_core::Result<OpenSharedFile, vl_core::AnyError> open_shared_file(const std::filesystem::path&,
                                                                              const std::filesystem::path&);
  OpenSharedFile(int fd, std::filesystem::path p) : fd_(fd), path_(std::move(p)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Opens `resolved` again, component by component below the canonical
// `folder`, following no link, and checks that it is still a regular file
// there. Fails with "requested path is not a shared file" otherwise.
[[nodiscard]] vl_core::Result<OpenSharedFile, vl_core::AnyError> open_shared_file(
    const std::filesystem::path& folder, const std::filesystem::path& resolved);

}  // namespace vl_session::agent
