#pragma once
// The receiving end of one file: verified chunks written in place into a
// sparse ".vlpart" file, committed to the sidecar in batches, and, once the
// whole file's hash matches, moved to a free name beside the destination.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "vl_core/crypto.h"
#include "vl_transfer/chunk.h"
#include "vl_transfer/error.h"
#include "vl_transfer/file.h"
#include "vl_transfer/state.h"

namespace vl_transfer {

inline constexpr uint64_t COMMIT_BYTES = 67108864;
inline constexpr std::chrono::seconds COMMIT_INTERVAL{2};
// The longest file name the file system takes, and the longest destination
// name whose partial file, sidecar and temporary sidecar all fit.
inline constexpr size_t MAX_NAME_LEN = 255;
inline constexpr std::string_view TMP_SIDECAR_SUFFIX = ".vlpart.vlstate.tmp";
inline constexpr size_t MAX_DEST_NAME_LEN = MAX_NAME_LEN - TMP_SIDECAR_SUFFIX.size();

// A destination name held by one job of this process, from open to placing.
class NameClaim {
 public:
  NameClaim() = default;
  NameClaim(NameClaim&& o) noexcept : key_(std::move(o.key_)) { o.key_.reset(); }
  NameClaim& operator=(NameClaim&& o) noexcept;
  ~NameClaim();
  // None when another job holds the name.
  static std::optional<NameClaim> take(const FileMeta& folder, const std::string& name);

 private:
  void release();
  // The folder's device and inode, and the name.
  std::optional<std::tuple<uint64_t, uint64_t, std::string>> key_;
};

class PartialFile {
 public:
  // Where a fresh file of a single chunk is kept until it is placed: under
  // its partial name beside a sidecar, as every other file, or in a file
  // without a name (`Dir::open_unnamed`), which nobody sees before the
  // verified file appears at its final name and which a crash leaves no
  // trace of. The unnamed file gets its partial name and sidecar only when
  // it is committed (a receiving job whose link is lost).
  enum class OneChunk { Named, Unnamed };

  // The destination `name` in `folder`. Takes the first name, from `name` on
  // through its free alternatives, whose partial file, sidecar and temporary
  // sidecar are free or the engine's own (a record for that name beside
  // them); files of anyone else and links stay untouched. Of the engine's
  // own, resumes a saved state of the same token, size and chunk count,
  // otherwise starts over. Fails while another job holds the name. Leaves a
  // current sidecar on disk, except for a fresh file of one chunk kept
  // unnamed.
  [[nodiscard]] static Result<PartialFile> open_in(Dir folder, const std::string& name, std::string_view job_id,
                                                   uint64_t file_id, uint64_t size, uint32_t chunk_size,
                                                   const Fingerprint& fingerprint,
                                                   OneChunk one_chunk = OneChunk::Named);
  // The same for a destination path; links in its folder path are followed.
  [[nodiscard]] static Result<PartialFile> open(const std::filesystem::path& dest, std::string_view job_id,
                                                uint64_t file_id, uint64_t size, uint32_t chunk_size,
                                                const Fingerprint& fingerprint);

  // Committed chunks only.
  std::vector<uint32_t> missing() const;
  uint64_t bytes_done() const;

  // Checks length and digest, skips a committed chunk, writes in place and
  // commits once 64 MiB or 2 s have gathered (unless the caller commits
  // itself, asking commit_due).
  [[nodiscard]] Status write_chunk(uint32_t index, std::span<const uint8_t> bytes, const Digest16& digest,
                                   bool commit_when_due = true);
  // Flushes the data, then records the written chunks in the sidecar (an
  // unnamed file gets its sidecar, then its partial name). May run on
  // another thread beside write_chunk: chunks written while it flushes are
  // left for the next commit.
  [[nodiscard]] Status commit();
  bool commit_due() const;
  // Reads back and hashes the data file from where the last call stopped up
  // to `end`, so that finish reads only the rest. Every chunk below `end`
  // must be written. May run on another thread beside write_chunk and
  // commit (it only reads the data file), never beside finish.
  [[nodiscard]] Status hash_ahead(uint64_t end);
  // Verifies the whole file against `root` and moves it to a free name, never
  // replacing an existing file, and only while the partial name still holds
  // the file verified (an unnamed file is named there directly). After a
  // hash mismatch the partial state is dropped so that the next attempt
  // starts over.
  [[nodiscard]] Result<std::filesystem::path> finish(const Bytes32& root) &&;

  // Its bitmap is read before chunks are written; the fixed fields at any time.
  const FileState& state() const { return state_; }
  const std::filesystem::path& part_path() const { return part_; }

 private:
  Result<std::filesystem::path> place(const Bytes32& root);
  Result<std::filesystem::path> place_unnamed();
  Status name_partial();
  bool due_locked() const;

  // What write_chunk, commit and the readers of the bitmap share when they
  // run on different threads; commits run one at a time.
  struct Sync {
    std::mutex state, commit;
  };
  std::unique_ptr<Sync> sync_ = std::make_unique<Sync>();
  // One candidate name: none when something not the engine's holds it.
  static Result<std::optional<PartialFile>> open_candidate(PartialFile pf, FileState fresh, uint64_t max_record,
                                                          OneChunk one_chunk);

  std::shared_ptr<const Dir> dir_;
  std::string base_name_, part_name_;
  uint32_t name_index_ = 0;  // 0: the offered name; n: its n-th alternative
  std::filesystem::path dest_, part_;
  SidecarStore store_;
  NameClaim claim_;
  FileState state_;
  std::deque<uint32_t> pending_;
  uint64_t pending_bytes_ = 0;
  std::chrono::steady_clock::time_point last_commit_;
  vl_core::crypto::Blake3 ahead_;  // the data file's bytes below hashed_
  uint64_t hashed_ = 0;
  File file_;
  bool unnamed_ = false;  // file_ has no name yet and no sidecar describes it
};

// The failure of open while another job holds the destination.
bool is_busy(const Error& e);

// D when free, else "stem (n).ext" / "stem (n)" for the first free n up to
// 9999, else "stem (received)".
std::filesystem::path available_destination(const std::filesystem::path& dest);

}  // namespace vl_transfer
