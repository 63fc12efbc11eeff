#pragma once
// The sidecar of a partial file: which chunks are durably on disk, for which
// job, file and source. Saved through a temporary file and a rename so that
// a crash leaves either the old or the new record, never a torn one.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vl_transfer/bitmap.h"
#include "vl_transfer/error.h"
#include "vl_transfer/file.h"
#include "vl_transfer/fingerprint.h"

namespace vl_transfer {

inline constexpr uint32_t STATE_VERSION = 1;

enum class FileStatus { Incomplete, Complete, Verified };
std::string_view status_name(FileStatus s);

struct FileState {
  uint32_t version = STATE_VERSION;
  std::string job_id;
  uint64_t file_id = 0;
  std::string rel_path;
  uint64_t size = 0;
  uint32_t chunk_size = 0;
  Fingerprint fingerprint;
  ResumeToken resume_token;
  ChunkBitmap bitmap;
  FileStatus status = FileStatus::Incomplete;
  std::optional<Bytes32> root_hash;

  // Compact JSON, keys in a fixed order.
  std::string to_json() const;
  // The object or the array form; any fault is an error text.
  [[nodiscard]] static vl_core::json::JResult<FileState> from_json(std::string_view text);
  bool operator==(const FileState&) const = default;
};

// The largest sidecar this system writes for a file of `chunks` chunks and
// a job id of `job_id_len` bytes; anything longer is not one of its records.
uint64_t max_sidecar_len(uint32_t chunks, size_t job_id_len = 128);

// The sidecar of one data file, reached through its folder: links at the
// sidecar's names are never followed, and the temporary file is created
// afresh for every save.
class SidecarStore {
 public:
  // Sidecar = part + ".vlstate"; temporary = sidecar + ".tmp". The folder is
  // opened here, following links in the caller's own path.
  static SidecarStore for_part(const std::filesystem::path& part);
  static SidecarStore in(std::shared_ptr<const Dir> dir, const std::string& part_name);

  // None when absent, not a plain file, longer than `max_len`, unparseable
  // or of another version; Io on other read failures.
  [[nodiscard]] Result<std::optional<FileState>> load(uint64_t max_len = max_sidecar_len(UINT32_MAX)) const;
  // Through the temporary name, which must be free or hold a leftover of an
  // earlier save (see tmp_is_leftover); anything else there fails the save
  // and is left alone.
  [[nodiscard]] Status save(const FileState& state) const;
  // A missing sidecar is no error.
  [[nodiscard]] Status discard() const;
  // A plain file at the temporary name holding one whole record of this
  // version for the file `like` describes (its name), no longer than any
  // record of that file: the only thing a save cut short by a crash leaves
  // there, as a record gets that name only once it is written and flushed.
  bool tmp_is_leftover(const FileState& like) const;

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& tmp() const { return tmp_; }
  const std::string& name() const { return name_; }
  const std::string& tmp_name() const { return tmp_name_; }

 private:
  std::shared_ptr<const Dir> dir_;
  std::string name_, tmp_name_;
  std::filesystem::path path_, tmp_;
};

// `p` with `suffix` appended to its whole name.
std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix);

}  // namespace vl_transfer
