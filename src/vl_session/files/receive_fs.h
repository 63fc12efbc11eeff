#pragma once
// The file calls of an incoming file, all relative to one open folder, so a
// name that arrives from the peer can never lead outside the receive folder:
// folders under it are opened without following symbolic links, the partial
// file is created new, and the final rename never replaces a file. They stand
// on the transfer engine's folder and file layer.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "vl_core/error.h"
#include "vl_core/result.h"
#include "vl_transfer/file.h"

namespace vl_session::files {

using DirHandle = vl_transfer::Dir;

// A file opened for writing only; closes on destruction.
class WriteHandle {
 public:
  WriteHandle() = default;
  explicit WriteHandle(vl_transfer::File f) : f_(std::move(f)) {}
  // Every byte, retrying interrupted writes; the system's text on failure.
  vl_core::Status<vl_core::AnyError> write_all(std::span<const uint8_t> data);
  vl_core::Status<vl_core::AnyError> sync();
  void close() { f_.close(); }

 private:
  vl_transfer::File f_;
};

// Creates `base` (links followed: it is the user's own folder), then each of
// `levels` under it, opening each without following a link. Fails with
// "cannot create {}" naming the folder that failed, the system's text as cause.
vl_core::Result<DirHandle, vl_core::AnyError> open_levels(const std::filesystem::path& base,
                                                          const std::vector<std::string>& levels);
// Whether `name` in the folder is free (asking for its metadata fails).
bool name_free(const DirHandle& dir, const std::string& name);
// A new file, write only; the system's text on failure.
vl_core::Result<WriteHandle, vl_core::AnyError> create_new(const DirHandle& dir, const std::string& name);
// Renames within the folder unless `to` exists; `taken` is set when it did.
vl_core::Status<vl_core::AnyError> rename_no_replace(const DirHandle& dir, const std::string& from,
                                                     const std::string& to, bool& taken);
void remove_name(const DirHandle& dir, const std::string& name);

}  // namespace vl_session::files
