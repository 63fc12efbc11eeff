#include "vl_transfer/fingerprint.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "vl_core/crypto.h"
#include "vl_core/hex.h"
#include "vl_core/labels.h"

namespace vl_transfer {
namespace {

template <typename N>
void feed_le(vl_core::crypto::Blake3& h, N n, size_t width = sizeof(N)) {
  uint8_t b[16] = {};
  for (size_t i = 0; i < width; ++i) b[i] = static_cast<uint8_t>(n >> (8 * i));
  h.update(std::span<const uint8_t>(b, width));
}

}  // namespace

std::string hex32(const Bytes32& b) { return vl_core::hex_encode(b); }

Result<Fingerprint> Fingerprint::of_file(File& f, uint64_t size, unsigned __int128 mtime_ns,
                                         std::vector<uint8_t>* head) {
  vl_core::crypto::Blake3 h;
  h.update(vl_core::labels::FINGERPRINT_LABEL);
  feed_le(h, size);
  feed_le(h, mtime_ns, 16);
  const uint64_t last = size > FINGERPRINT_SAMPLE ? size - FINGERPRINT_SAMPLE : 0;
  const uint64_t offsets[3] = {0, last / 2, last};
  // Positional reads leave the file's position alone; a sample at the same
  // offset as the one before (every sample of a file of at most 64 KiB) is
  // the same bytes and is not read again.
  std::vector<uint8_t> buf;
  std::optional<uint64_t> held;
  for (uint64_t off : offsets) {
    if (off >= size) continue;
    if (held != off) {
      buf.resize(static_cast<size_t>(std::min(size - off, FINGERPRINT_SAMPLE)));
      if (auto st = f.read_exact_at(buf, off); !st) {
        // A file shorter than its size reads as any early end does.
        if (st.error().code() == 0 && st.error().text() == SHORT_READ)
          return vl_core::fail(Error::plain_io(IoError::custom(FILL_BUFFER_EOF)));
        return vl_core::fail(Error::plain_io(st.error()));
      }
      held = off;
      if (off == 0 && head) *head = buf;
    }
    feed_le(h, off);
    h.update(buf);
  }
  return Fingerprint{h.finalize()};
}

Result<Fingerprint::WithMeta> Fingerprint::of_path(const std::filesystem::path& p) {
  auto f = File::open(p, File::Mode::Read);
  if (!f) return vl_core::fail(Error::io_at(p, f.error()));
  auto meta = f->metadata();
  if (!meta) return vl_core::fail(Error::io_at(p, meta.error()));
  VL_TRY(Fingerprint fp, of_file(*f, meta->size, meta->mtime_ns));
  return WithMeta{fp, meta->size, meta->mtime_ns};
}

ResumeToken ResumeToken::derive(std::string_view job_id, uint64_t file_id, const Fingerprint& fp,
                                uint32_t chunk_size) {
  vl_core::crypto::Blake3 h;
  h.update(vl_core::labels::RESUME_LABEL);
  h.update(job_id);
  feed_le(h, file_id);
  h.update(fp.bytes);
  feed_le(h, chunk_size);
  return ResumeToken{h.finalize()};
}

}  // namespace vl_transfer
