#pragma once
// The receiving end of one file: verified chunks written in place into a
// sparse ".vlpart" file, committed to the sidecar in batches, and, once the
// whole file's hash matches, moved to a free name beside the destination.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "vl_transfer/chunk.h"
#include "vl_transfer/error.h"
#include "vl_transfer/file.h"
#include "vl_transfer/state.h"

namespace vl_transfer {

inline constexpr uint64_t COMMIT_BYTES = 67108864;
inline constexpr std::chrono::seconds COMMIT_INTERVAL{2};

class PartialFile {
 public:
  // Resumes a saved state of the same token, size and chunk count whose data
  // file exists; otherwise starts over with a fresh data file of `size` bytes.
  // Leaves a current sidecar on disk.
  [[nodiscard]] static Result<PartialFile> open(const std::filesystem::path& dest, std::string_view job_id,
                                                uint64_t file_id, uint64_t size, uint32_t chunk_size,
                                                const Fingerprint& fingerprint);

  // Committed chunks only.
  std::vector<uint32_t> missing() const;
  uint64_t bytes_done() const;

  // Checks length and digest, skips a committed chunk, writes in place and
  // commits once 64 MiB or 2 s have gathered.
  [[nodiscard]] Status write_chunk(uint32_t index, std::span<const uint8_t> bytes, const Digest16& digest);
  // Flushes the data, then records the written chunks in the sidecar.
  [[nodiscard]] Status commit();
  // Verifies the whole file against `root` and moves it to a free name, never
  // replacing an existing file. After a hash mismatch the partial state is
  // dropped so that the next attempt starts over.
  [[nodiscard]] Result<std::filesystem::path> finish(const Bytes32& root) &&;

  const FileState& state() const { return state_; }
  const std::filesystem::path& part_path() const { return part_; }

 private:
  std::filesystem::path dest_, part_;
  SidecarStore store_;
  FileState state_;
  std::deque<uint32_t> pending_;
  uint64_t pending_bytes_ = 0;
  std::chrono::steady_clock::time_point last_commit_;
  File file_;
};

// D when free, else "stem (n).ext" / "stem (n)" for the first free n up to
// 9999, else "stem (received)".
std::filesystem::path available_destination(const std::filesystem::path& dest);

}  // namespace vl_transfer
