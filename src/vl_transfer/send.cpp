#include "vl_transfer/send.h"

#include <string>

namespace vl_transfer {

bool should_compress(uint64_t link_rate_hint, std::string_view name, std::span<const uint8_t> sample) {
  if (link_rate_hint >= FAST_LINK_HINT) return false;
  if (extension_is_incompressible(name)) return false;
  if (magic_is_incompressible(sample)) return false;
  if (sample.size() < MIN_SAMPLE_LEN) return false;
  return compression_ratio(sample.size(), lz4_compress(sample).size()) >= FILE_RATIO_MIN;
}

Result<FileSender> FileSender::open(const std::filesystem::path& path, std::string_view job_id, uint64_t file_id,
                                    uint32_t chunk_size, uint64_t link_rate_hint) {
  auto f = File::open(path, File::Mode::Read);
  if (!f) return vl_core::fail(Error::io_at(path, f.error()));
  return open_file(std::move(*f), path, job_id, file_id, chunk_size, link_rate_hint);
}

Result<FileSender> FileSender::open_file(File file, const std::filesystem::path& path, std::string_view job_id,
                                         uint64_t file_id, uint32_t chunk_size, uint64_t link_rate_hint) {
  // A zero chunk size would divide by zero below.
  if (chunk_size == 0) return vl_core::fail(Error::protocol("chunk size must not be 0"));
  // One open serves the fingerprint, the compression sample and the chunks:
  // the samples are read at their offsets, the chunks from the start, and
  // the head sample is the compression sample as well.
  auto meta = file.metadata();
  if (!meta) return vl_core::fail(Error::io_at(path, meta.error()));
  std::vector<uint8_t> sample;
  VL_TRY(const Fingerprint fp, Fingerprint::of_file(file, meta->size, meta->mtime_ns, &sample));
  if (meta->size / chunk_size >= UINT32_MAX)
    return vl_core::fail(Error::protocol("file of " + std::to_string(meta->size) + " bytes has too many chunks of " +
                                         std::to_string(chunk_size) + " bytes"));
  static_assert(SAMPLE_LEN <= FINGERPRINT_SAMPLE, "the head sample holds the compression sample");
  if (sample.size() > SAMPLE_LEN) sample.resize(SAMPLE_LEN);

  FileSender s;
  s.size = meta->size;
  s.mtime_ns = meta->mtime_ns;
  s.path_ = path;
  s.fingerprint = fp;
  s.resume_token = ResumeToken::derive(job_id, file_id, fp, chunk_size);
  s.chunk_size = chunk_size;
  s.chunk_count = vl_transfer::chunk_count(meta->size, chunk_size);
  const auto name = path_text(path.filename());
  s.codec = should_compress(link_rate_hint, name, sample) ? Codec::Lz4 : Codec::Raw;
  s.file_ = std::move(file);
  return s;
}

Result<std::optional<SourceChunk>> FileSender::next_chunk(std::vector<uint8_t> buffer, bool digest) {
  if (next_index >= chunk_count) return std::optional<SourceChunk>{};
  const auto range = chunk_range(next_index, size, chunk_size);
  // Read straight into the chunk's own buffer: no second copy of the data.
  buffer.resize(range.length);
  VL_TRY_STATUS(file_.read_exact(buffer));
  VL_TRY_STATUS(root_.feed(next_index, buffer));
  SourceChunk c;
  c.index = next_index;
  if (digest) c.digest = chunk_digest(buffer);
  c.data = std::move(buffer);
  c.last = next_index + 1 == chunk_count;
  ++next_index;
  return std::optional<SourceChunk>(std::move(c));
}

Status FileSender::check_unchanged() const {
  auto meta = file_.metadata();
  if (!meta) return vl_core::fail(Error::io_at(path_, meta.error()));
  if (meta->size != size || meta->mtime_ns != mtime_ns) return vl_core::fail(Error::source_changed(path_text(path_)));
  return vl_core::ok_unit;
}

Result<Bytes32> FileSender::root_hash() && {
  file_.close();
  if (next_index < chunk_count)
    return vl_core::fail(Error::protocol("root requested after " + std::to_string(next_index) + " of " +
                                         std::to_string(chunk_count) + " chunks"));
  return root_.finalize();
}

}  // namespace vl_transfer
