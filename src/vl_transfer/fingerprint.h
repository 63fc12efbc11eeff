#pragma once
// Cheap identity of a source file's content, and the token that binds it to
// one job, one file id and one chunk size.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vl_transfer/error.h"
#include "vl_transfer/file.h"

namespace vl_transfer {

using Bytes32 = std::array<uint8_t, 32>;

// 64 lower-case hex characters.
std::string hex32(const Bytes32& b);

inline constexpr uint64_t FINGERPRINT_SAMPLE = 65536;

struct Fingerprint {
  Bytes32 bytes{};

  // BLAKE3 of the label, size, time and three samples (head, middle, tail).
  // Leaves the file's position where it was. Fails with PlainIo. With
  // `head`, hands back the head sample (the first min(size, 64 KiB) bytes).
  [[nodiscard]] static Result<Fingerprint> of_file(File& f, uint64_t size, unsigned __int128 mtime_ns,
                                                   std::vector<uint8_t>* head = nullptr);

  struct WithMeta;
  // Opens the file, reads its size and last-write time and fingerprints it.
  [[nodiscard]] static Result<WithMeta> of_path(const std::filesystem::path& p);

  bool operator==(const Fingerprint&) const = default;
};

struct Fingerprint::WithMeta {
  Fingerprint fingerprint;
  uint64_t size = 0;
  unsigned __int128 mtime_ns = 0;
};

struct ResumeToken {
  Bytes32 bytes{};
  static ResumeToken derive(std::string_view job_id, uint64_t file_id, const Fingerprint& fp,
                            uint32_t chunk_size);
  bool operator==(const ResumeToken&) const = default;
};

}  // namespace vl_transfer
