#pragma once
// One file arriving inside a session: the peer's relative name checked, its
// folders made under the receive folder, the data written to a new
// "{name}.vorlan-part" file and hashed, and at the end the size and hash
// checked and the partial file renamed to a free final name.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "vl_core/crypto.h"
#include "vl_core/error.h"
#include "vl_core/result.h"
#include "vl_session/files/receive_fs.h"

namespace vl_session::files {

inline constexpr const char* PART_SUFFIX = ".vorlan-part";
inline constexpr size_t MAX_NAME_LEVELS = 32;
// The longest name of one folder level, in bytes, that a peer may send and
// that the file system takes.
inline constexpr size_t MAX_NAME_BYTES = 255;
// A refusal quotes at most this many bytes of a name the peer sent, then "…":
// names near the limits (a component a little too long, a few levels too
// deep) are quoted whole, and a peer that sends megabytes of name gets a
// short answer.
inline constexpr size_t MAX_QUOTED_NAME = 1024;

// `name` as a refusal quotes it: cut at a character boundary to at most
// MAX_QUOTED_NAME bytes, with "…" after a cut.
std::string quoted_name(std::string_view name);

// `path` itself when free, else "{stem} ({n}){.ext}" for the first free n.
// A name that would be longer than MAX_NAME_BYTES has its stem cut (at a
// character boundary) so that it fits: a received file of 255 bytes of name
// has a partial file, and a second one a free name, that the system takes.
std::filesystem::path unique(const std::filesystem::path& path);
// The same rule over a bare name and a test of freedom.
std::string unique_name(const std::string& name, const std::function<bool(const std::string&)>& is_free);

class Receiving {
 public:
  // Fails with "'{}' is nested too deeply", "'{}' is not a valid file name"
  // (names quoted with `quoted_name`), "cannot create {}" or "cannot write
  // to {}" (the last two with a cause).
  static vl_core::Result<Receiving, vl_core::AnyError> create(const std::filesystem::path& folder,
                                                              const std::string& name, uint64_t size);
  Receiving(Receiving&& o) noexcept;
  Receiving& operator=(Receiving&&) = delete;
  ~Receiving();

  // "more data arrived than the file's size" (nothing written) or "could not write the file".
  vl_core::Status<vl_core::AnyError> write(std::span<const uint8_t> data);
  // The final path; every failure but the rename removes the partial file.
  vl_core::Result<std::filesystem::path, vl_core::AnyError> finish(const std::string& announced_hash) &&;
  // Closes and deletes the partial file.
  void abort() &&;

  uint64_t size() const { return size_; }
  uint64_t written() const { return written_; }
  uint64_t acked = 0;  // kept by the owner
  const std::filesystem::path& part_path() const { return part_path_; }

 private:
  Receiving() = default;
  DirHandle dir_;
  std::filesystem::path folder_;
  std::string dest_;
  std::string part_;
  std::filesystem::path part_path_;
  WriteHandle file_;
  vl_core::crypto::Blake3 hasher_;
  uint64_t size_ = 0;
  uint64_t written_ = 0;
  bool open_ = false;
};

}  // namespace vl_session::files
