#pragma once
// The file calls of an incoming file, all relative to one open folder, so a
// name that arrives from the peer can never lead outside the receive folder:
// folders under it are opened without following symbolic links, the partial
// file is created new, and the final rename never replaces a file.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "vl_core/error.h"
#include "vl_core/result.h"

namespace vl_session::files {

// An open folder; closes on destruction.
class DirHandle {
 public:
  DirHandle() = default;
  explicit DirHandle(int fd) : fd_(fd) {}
  DirHandle(DirHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirHandle& operator=(DirHandle&& o) noexcept;
  ~DirHandle();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A file opened for writing only; closes on destruction.
class WriteHandle {
 public:
  WriteHandle() = default;
  explicit WriteHandle(int fd) : fd_(fd) {}
  WriteHandle(WriteHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  WriteHandle& operator=(WriteHandle&& o) noexcept;
  ~WriteHandle();
  // Every byte, retrying interrupted writes; the system's text on failure.
  vl_core::Status<vl_core::AnyError> write_all(std::span<const uint8_t> data);
  vl_core::Status<vl_core::AnyError> sync();
  void close();

 private:
  int fd_ = -1;
};

// Creates `base` (links followed: it is the user's own folder), then each of
// `levels` under it, opening each without following a link. Fails with
// "cannot create {}" naming the folder that failed, the system's text as cause.
vl_core::Result<DirHandle, vl_core::AnyError> open_levels(const std::filesystem::path& base,
                                                          const std::vector<std::string>& levels);
// Whether `name` in the folder is free (asking for its metadata fails).
bool name_free(const DirHandle& dir, const std::string& name);
// A new file, write only; the system's error code on failure (text in `why`).
vl_core::Result<WriteHandle, vl_core::AnyError> create_new(const DirHandle& dir, const std::string& name);
// Renames within the folder unless `to` exists; `taken` is set when it did.
vl_core::Status<vl_core::AnyError> rename_no_replace(const DirHandle& dir, const std::string& from,
                                                     const std::string& to, bool& taken);
void remove_name(const DirHandle& dir, const std::string& name);

}  // namespace vl_session::files
