#pragma once
// The sending end of one file: fingerprint, compression choice, resume token,
// then the chunks strictly in index order, each fed to the root hash.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "vl_transfer/chunk.h"
#include "vl_transfer/codec.h"
#include "vl_transfer/error.h"
#include "vl_transfer/file.h"
#include "vl_transfer/fingerprint.h"

namespace vl_transfer {

class FileSender {
 public:
  // Chunk size 0, or a file needing more than 2^32 - 1 chunks, is refused
  // with Protocol.
  [[nodiscard]] static Result<FileSender> open(const std::filesystem::path& path, std::string_view job_id,
                                               uint64_t file_id, uint32_t chunk_size, uint64_t link_rate_hint);
  // The same for a file the caller opened for reading itself. `path` is the
  // file's own name: its last component decides compression, and every
  // error names it.
  [[nodiscard]] static Result<FileSender> open_file(File file, const std::filesystem::path& path,
                                                    std::string_view job_id, uint64_t file_id, uint32_t chunk_size,
                                                    uint64_t link_rate_hint);

  // The next chunk in index order, or none once all were handed out. Its
  // bytes are read into `buffer`, whose storage is reused when large enough.
  // Without `digest` its digest is left for the caller to compute (on
  // another thread; the root hash needs this one in order). A file that
  // shrank below its recorded size fails with PlainIo.
  [[nodiscard]] Result<std::optional<SourceChunk>> next_chunk(std::vector<uint8_t> buffer = {}, bool digest = true);
  [[nodiscard]] Result<Encoded> encode(std::vector<uint8_t>&& raw, std::vector<uint8_t>&& scratch = {}) const {
    return encode_chunk(codec, std::move(raw), std::move(scratch));
  }
  // The whole file's hash; every chunk must have been read. Closes the file.
  [[nodiscard]] Result<Bytes32> root_hash() &&;
  // SourceChanged when the open file's size or last-write time is no longer
  // what the fingerprint was taken of: the chunks read may mix two versions.
  [[nodiscard]] Status check_unchanged() const;

  uint64_t size = 0;
  unsigned __int128 mtime_ns = 0;
  Fingerprint fingerprint;
  ResumeToken resume_token;
  uint32_t chunk_size = 0;
  uint32_t chunk_count = 0;
  uint32_t next_index = 0;
  Codec codec = Codec::Raw;

 private:
  std::filesystem::path path_;
  File file_;
  RootHasher root_;
};

// The compression decision for one file from its name and first bytes.
bool should_compress(uint64_t link_rate_hint, std::string_view name, std::span<const uint8_t> sample);

}  // namespace vl_transfer
