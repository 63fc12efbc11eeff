#include "vl_transfer/recv.h"

#include <algorithm>
#include <optional>

namespace vl_transfer {
namespace {

constexpr uint32_t LAST_SUFFIX = 9999;
constexpr size_t VERIFY_SLICE = 256 * 1024;

struct NameParts {
  std::filesystem::path folder;
  std::string stem;
  std::optional<std::string> extension;
};

NameParts split_name(const std::filesystem::path& dest) {
  NameParts p;
  p.folder = dest.has_parent_path() ? dest.parent_path() : std::filesystem::path(".");
  const std::string name = dest.filename().native();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") {
    p.stem = path_text(name);
  } else {
    p.stem = path_text(name.substr(0, dot));
    p.extension = path_text(name.substr(dot + 1));
  }
  return p;
}

// The n-th alternative name: 1..9999 numbered, past that "(received)".
std::filesystem::path alternative(const NameParts& p, uint32_t n) {
  if (n > LAST_SUFFIX) return p.folder / (p.stem + " (received)");
  std::string name = p.stem + " (" + std::to_string(n) + ")";
  if (p.extension && !p.extension->empty()) name += "." + *p.extension;
  return p.folder / name;
}

bool taken(const std::filesystem::path& p) { return metadata_of(p).ok(); }

}  // namespace

std::filesystem::path available_destination(const std::filesystem::path& dest) {
  if (!taken(dest)) return dest;
  const auto parts = split_name(dest);
  for (uint32_t n = 1; n <= LAST_SUFFIX; ++n) {
    auto candidate = alternative(parts, n);
    if (!taken(candidate)) return candidate;
  }
  return alternative(parts, LAST_SUFFIX + 1);
}

Result<PartialFile> PartialFile::open(const std::filesystem::path& dest, std::string_view job_id, uint64_t file_id,
                                      uint64_t size, uint32_t chunk_size, const Fingerprint& fingerprint) {
  PartialFile pf;
  pf.dest_ = dest;
  pf.part_ = with_suffix(dest, ".vlpart");
  pf.store_ = SidecarStore::for_part(pf.part_);

  FileState fresh;
  fresh.job_id = std::string(job_id);
  fresh.file_id = file_id;
  fresh.rel_path = path_text(dest.filename());
  fresh.size = size;
  fresh.chunk_size = chunk_size;
  fresh.fingerprint = fingerprint;
  fresh.resume_token = ResumeToken::derive(job_id, file_id, fingerprint, chunk_size);
  fresh.bitmap = ChunkBitmap(chunk_count(size, chunk_size));

  VL_TRY(auto saved, pf.store_.load());
  // A saved bitmap of another chunk count would index past its words.
  if (saved && saved->resume_token == fresh.resume_token && saved->size == size &&
      saved->chunk_size == chunk_size && saved->bitmap.chunks() == fresh.bitmap.chunks() &&
      metadata_of(pf.part_).ok()) {
    pf.state_ = std::move(*saved);
  } else {
    (void)remove_file(pf.part_);
    pf.state_ = std::move(fresh);
  }

  const auto folder = pf.part_.has_parent_path() ? pf.part_.parent_path() : std::filesystem::path(".");
  if (auto st = create_dirs(folder); !st) return vl_core::fail(Error::io_at(folder, st.error()));
  auto f = File::open(pf.part_, File::Mode::ReadWrite);
  if (!f) return vl_core::fail(Error::io_at(pf.part_, f.error()));
  auto meta = f->metadata();
  if (!meta) return vl_core::fail(Error::io_at(pf.part_, meta.error()));
  if (meta->size != size) {
    if (auto st = f->set_len(size); !st) return vl_core::fail(Error::io_at(pf.part_, st.error()));
  }
  pf.file_ = std::move(*f);
  pf.last_commit_ = std::chrono::steady_clock::now();
  pf.state_.status = pf.state_.bitmap.count_set() == pf.state_.bitmap.chunks() ? FileStatus::Complete
                                                                              : FileStatus::Incomplete;
  VL_TRY_STATUS(pf.store_.save(pf.state_));
  return pf;
}

std::vector<uint32_t> PartialFile::missing() const {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < state_.bitmap.chunks(); ++i)
    if (!state_.bitmap.is_set(i)) out.push_back(i);
  return out;
}

uint64_t PartialFile::bytes_done() const {
  uint64_t done = 0;
  for (uint32_t i = 0; i < state_.bitmap.chunks(); ++i)
    if (state_.bitmap.is_set(i)) done += chunk_range(i, state_.size, state_.chunk_size).length;
  return done;
}

Status PartialFile::write_chunk(uint32_t index, std::span<const uint8_t> bytes, const Digest16& digest) {
  const auto range = chunk_range(index, state_.size, state_.chunk_size);
  if (bytes.size() != range.length)
    return vl_core::fail(Error::corrupt("chunk " + std::to_string(index) + " length " + std::to_string(bytes.size()) +
                                        " != expected " + std::to_string(range.length)));
  if (chunk_digest(bytes) != digest)
    return vl_core::fail(Error::corrupt("chunk " + std::to_string(index) + " digest mismatch"));
  if (state_.bitmap.is_set(index)) return vl_core::ok_unit;
  if (auto st = file_.write_all_at(bytes, range.offset); !st) return vl_core::fail(Error::io_at(part_, st.error()));
  pending_.push_back(index);
  pending_bytes_ += bytes.size();
  if (pending_bytes_ >= COMMIT_BYTES || std::chrono::steady_clock::now() - last_commit_ >= COMMIT_INTERVAL)
    return commit();
  return vl_core::ok_unit;
}

Status PartialFile::commit() {
  if (pending_.empty()) return vl_core::ok_unit;
  // The bytes reach the disk before the sidecar that marks them present.
  if (auto st = file_.sync_data(); !st) return vl_core::fail(Error::io_at(part_, st.error()));
  for (uint32_t i : pending_) state_.bitmap.set(i);
  pending_.clear();
  state_.status =
      state_.bitmap.count_set() == state_.bitmap.chunks() ? FileStatus::Complete : FileStatus::Incomplete;
  VL_TRY_STATUS(store_.save(state_));
  pending_bytes_ = 0;
  last_commit_ = std::chrono::steady_clock::now();
  return vl_core::ok_unit;
}

Result<std::filesystem::path> PartialFile::finish(const Bytes32& root) && {
  VL_TRY_STATUS(commit());
  const uint32_t present = state_.bitmap.count_set();
  if (present != state_.bitmap.chunks())
    return vl_core::fail(Error::protocol("finish called with " + std::to_string(present) + " of " +
                                         std::to_string(state_.bitmap.chunks()) + " chunks present"));
  // The root hash is BLAKE3 over the chunks in order, that is over the whole
  // file; slices small enough to stay in the cache between read and hash.
  vl_core::crypto::Blake3 hasher;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(VERIFY_SLICE, state_.size)));
  for (uint64_t offset = 0; offset < state_.size;) {
    std::span<uint8_t> bytes(buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), state_.size - offset)));
    if (auto st = file_.read_exact_at(bytes, offset); !st) return vl_core::fail(Error::io_at(part_, st.error()));
    hasher.update(bytes);
    offset += bytes.size();
  }
  const Bytes32 actual = hasher.finalize();
  if (actual != root) {
    file_.close();
    // Every chunk is marked present, so a resume would fail the same way:
    // drop the state and the data so that the next attempt starts over.
    (void)store_.discard();
    (void)remove_file(part_);
    return vl_core::fail(Error::integrity_failed(path_text(dest_), hex32(root), hex32(actual)));
  }
  state_.root_hash = actual;
  state_.status = FileStatus::Verified;
  if (auto st = file_.sync_data(); !st) return vl_core::fail(Error::io_at(part_, st.error()));
  file_.close();

  // Never replace a file the user has: a name taken since it was looked at
  // moves on to the next free one.
  const auto parts = split_name(dest_);
  std::filesystem::path final_path;
  bool placed = false;
  for (uint32_t n = 0; n <= LAST_SUFFIX + 1 && !placed; ++n) {
    std::filesystem::path candidate = n == 0 ? dest_ : alternative(parts, n);
    auto st = rename_no_replace(part_, candidate);
    if (st) {
      final_path = std::move(candidate);
      placed = true;
    } else if (!is_exists_error(st.error())) {
      return vl_core::fail(Error::io_at(candidate, st.error()));
    }
  }
  if (!placed)
    return vl_core::fail(
        Error::io_at(dest_, IoError::custom("no free name left for the received file; it stays as " +
                                            path_text(part_.filename()))));
  flush_dir(final_path.has_parent_path() ? final_path.parent_path() : std::filesystem::path("."));
  VL_TRY_STATUS(store_.discard());
  return final_path;
}

}  // namespace vl_transfer
