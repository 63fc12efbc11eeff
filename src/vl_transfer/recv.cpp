#include "vl_transfer/recv.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

namespace vl_transfer {
namespace {

constexpr uint32_t LAST_SUFFIX = 9999;
constexpr size_t VERIFY_SLICE = 256 * 1024;
constexpr const char* BUSY_TEXT = "another transfer is already receiving this file";

struct NameParts {
  std::string stem;
  std::optional<std::string> extension;
};

NameParts split_name(const std::string& name) {
  NameParts p;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") {
    p.stem = path_text(name);
  } else {
    p.stem = path_text(name.substr(0, dot));
    p.extension = path_text(name.substr(dot + 1));
  }
  return p;
}

// The n-th name: 0 the name itself, 1..9999 numbered, past that "(received)".
std::string alternative(const std::string& name, const NameParts& p, uint32_t n) {
  if (n == 0) return name;
  if (n > LAST_SUFFIX) return p.stem + " (received)";
  std::string out = p.stem + " (" + std::to_string(n) + ")";
  if (p.extension && !p.extension->empty()) out += "." + *p.extension;
  return out;
}

bool taken(const std::filesystem::path& p) { return metadata_of(p).ok(); }

// A record of the engine's own for the destination `name`: the file name it
// was written for, and a bitmap that fits the file it describes.
bool record_for(const FileState& s, const std::string& name) {
  return s.rel_path == path_text(name) && s.chunk_size != 0 && s.bitmap.chunks() == chunk_count(s.size, s.chunk_size);
}

std::mutex claims_mu;
std::set<std::tuple<uint64_t, uint64_t, std::string>> claims;

}  // namespace

bool is_busy(const Error& e) {
  return e.kind() == Error::Kind::Io && e.source() && e.source()->code() == 0 && e.source()->text() == BUSY_TEXT;
}

std::filesystem::path available_destination(const std::filesystem::path& dest) {
  if (!taken(dest)) return dest;
  const auto folder = dest.has_parent_path() ? dest.parent_path() : std::filesystem::path(".");
  const std::string name = dest.filename().native();
  const auto parts = split_name(name);
  for (uint32_t n = 1; n <= LAST_SUFFIX; ++n) {
    auto candidate = folder / alternative(name, parts, n);
    if (!taken(candidate)) return candidate;
  }
  return folder / alternative(name, parts, LAST_SUFFIX + 1);
}

NameClaim& NameClaim::operator=(NameClaim&& o) noexcept {
  if (this != &o) {
    release();
    key_ = std::move(o.key_);
    o.key_.reset();
  }
  return *this;
}

NameClaim::~NameClaim() { release(); }

void NameClaim::release() {
  if (!key_) return;
  std::lock_guard lock(claims_mu);
  claims.erase(*key_);
  key_.reset();
}

std::optional<NameClaim> NameClaim::take(const FileMeta& folder, const std::string& name) {
  std::lock_guard lock(claims_mu);
  if (!claims.insert({folder.device, folder.inode, name}).second) return std::nullopt;
  NameClaim c;
  c.key_.emplace(folder.device, folder.inode, name);
  return c;
}

Result<PartialFile> PartialFile::open(const std::filesystem::path& dest, std::string_view job_id, uint64_t file_id,
                                      uint64_t size, uint32_t chunk_size, const Fingerprint& fingerprint) {
  const auto folder = dest.has_parent_path() ? dest.parent_path() : std::filesystem::path();
  auto dir = Dir::open_or_create(folder);
  if (!dir) return vl_core::fail(Error::io_at(folder.empty() ? "." : folder, dir.error()));
  return open_in(std::move(dir).value(), dest.filename().native(), job_id, file_id, size, chunk_size, fingerprint);
}

Result<PartialFile> PartialFile::open_in(Dir folder, const std::string& name, std::string_view job_id,
                                         uint64_t file_id, uint64_t size, uint32_t chunk_size,
                                         const Fingerprint& fingerprint, OneChunk one_chunk) {
  auto dir = std::make_shared<const Dir>(std::move(folder));
  auto id = dir->identity();
  if (!id) return vl_core::fail(Error::io_at(dir->path(), id.error()));

  FileState fresh;
  fresh.job_id = std::string(job_id);
  fresh.file_id = file_id;
  fresh.size = size;
  fresh.chunk_size = chunk_size;
  fresh.fingerprint = fingerprint;
  fresh.resume_token = ResumeToken::derive(job_id, file_id, fingerprint, chunk_size);
  fresh.bitmap = ChunkBitmap(chunk_count(size, chunk_size));
  const uint64_t max_record = max_sidecar_len(fresh.bitmap.chunks(), job_id.size());

  const auto parts = split_name(name);
  for (uint32_t n = 0; n <= LAST_SUFFIX + 1; ++n) {
    const std::string candidate = alternative(name, parts, n);
    if (candidate.size() > MAX_DEST_NAME_LEN) continue;  // its companions would not fit
    auto claim = NameClaim::take(*id, candidate);
    if (!claim) return vl_core::fail(Error::io_at(*dir / candidate, IoError::custom(BUSY_TEXT)));
    PartialFile pf;
    pf.dir_ = dir;
    pf.base_name_ = name;
    pf.name_index_ = n;
    pf.dest_ = *dir / candidate;
    pf.part_name_ = candidate + ".vlpart";
    pf.part_ = *dir / pf.part_name_;
    pf.store_ = SidecarStore::in(dir, pf.part_name_);
    pf.claim_ = std::move(*claim);
    fresh.rel_path = path_text(candidate);
    VL_TRY(auto opened, open_candidate(std::move(pf), fresh, max_record, one_chunk));
    if (opened) return std::move(*opened);
  }
  return vl_core::fail(
      Error::io_at(*dir / name, IoError::custom("no free name left for the partial file of the received file")));
}

Result<std::optional<PartialFile>> PartialFile::open_candidate(PartialFile pf, FileState fresh, uint64_t max_record,
                                                              OneChunk one_chunk) {
  const auto not_ours = [] { return std::optional<PartialFile>{}; };
  const Dir& dir = *pf.dir_;
  const auto busy = [&] { return vl_core::fail(Error::io_at(pf.dest_, IoError::custom(BUSY_TEXT))); };
  const auto present = [&](const std::string& name, const std::filesystem::path& path) -> Result<std::optional<FileMeta>> {
    auto meta = dir.stat(name);
    if (meta) return std::optional<FileMeta>(*meta);
    if (is_not_found_error(meta.error())) return std::optional<FileMeta>{};
    return vl_core::fail(Error::io_at(path, meta.error()));
  };

  // The sidecar decides whether the names are the engine's: a record for
  // this name, no larger than any it writes for this file.
  std::optional<FileState> saved;
  VL_TRY(auto sidecar, present(pf.store_.name(), pf.store_.path()));
  if (sidecar) {
    if (!sidecar->regular) return not_ours();
    VL_TRY(saved, pf.store_.load(max_record));
    if (!saved || !record_for(*saved, pf.dest_.filename().native())) return not_ours();
  }
  VL_TRY(auto tmp, present(pf.store_.tmp_name(), pf.store_.tmp()));
  if (tmp && !pf.store_.tmp_is_leftover(fresh)) return not_ours();
  VL_TRY(auto data, present(pf.part_name_, pf.part_));
  if (data && (!saved || !data->regular || data->links != 1)) return not_ours();

  const uint64_t size = fresh.size;
  if (!data && !sidecar && !tmp && one_chunk == OneChunk::Unnamed && fresh.bitmap.chunks() == 1) {
    // Nothing at any of the names: the whole file arrives as one chunk and
    // is written, checked and named at once, so no partial name, sidecar or
    // rename is needed unless the link is lost on the way. File systems
    // without unnamed files take the named way below.
    if (auto f = dir.open_unnamed()) {
      pf.state_ = std::move(fresh);
      pf.file_ = std::move(*f);
      pf.unnamed_ = true;
      pf.last_commit_ = std::chrono::steady_clock::now();
      return std::optional<PartialFile>(std::move(pf));
    }
  }
  if (data) {
    auto f = dir.open_file(pf.part_name_, File::Mode::ReadWriteExisting);
    if (!f) return vl_core::fail(Error::io_at(pf.part_, f.error()));
    if (auto st = f->try_lock(); !st) {
      if (is_busy_error(st.error())) return busy();
      return vl_core::fail(Error::io_at(pf.part_, st.error()));
    }
    // Locked: still the file looked at, not one made since by another process.
    auto mine = f->metadata();
    if (!mine) return vl_core::fail(Error::io_at(pf.part_, mine.error()));
    if (auto now = dir.stat(pf.part_name_); !now || !now->same_file(*mine) || !mine->same_file(*data)) return busy();
    pf.file_ = std::move(*f);
    // A saved bitmap of another chunk count would index past its words.
    const bool adopt = saved->resume_token == fresh.resume_token && saved->size == size &&
                       saved->chunk_size == fresh.chunk_size && saved->bitmap.chunks() == fresh.bitmap.chunks();
    if (adopt) {
      pf.state_ = std::move(*saved);
      pf.state_.status = pf.state_.bitmap.count_set() == pf.state_.bitmap.chunks() ? FileStatus::Complete
                                                                                  : FileStatus::Incomplete;
      if (mine->size != size)
        if (auto st = pf.file_.set_len(size); !st) return vl_core::fail(Error::io_at(pf.part_, st.error()));
      VL_TRY_STATUS(pf.store_.save(pf.state_));
    } else {
      // Starting over: the fresh record goes first, so that no crash leaves
      // the old record marking chunks of data already dropped.
      pf.state_ = std::move(fresh);
      VL_TRY_STATUS(pf.store_.save(pf.state_));
      if (auto st = pf.file_.set_len(0); !st) return vl_core::fail(Error::io_at(pf.part_, st.error()));
      if (auto st = pf.file_.set_len(size); !st) return vl_core::fail(Error::io_at(pf.part_, st.error()));
    }
  } else {
    // A fresh data file: its record first, so that a crash never leaves a
    // data file without the record that makes it the engine's own.
    pf.state_ = std::move(fresh);
    VL_TRY_STATUS(pf.store_.save(pf.state_));
    auto f = dir.open_file(pf.part_name_, File::Mode::ReadWriteNew);
    if (!f) {
      if (is_exists_error(f.error())) return busy();
      return vl_core::fail(Error::io_at(pf.part_, f.error()));
    }
    if (auto st = f->try_lock(); !st) return is_busy_error(st.error()) ? busy() : vl_core::fail(Error::io_at(pf.part_, st.error()));
    pf.file_ = std::move(*f);
    if (size != 0)
      if (auto st = pf.file_.set_len(size); !st) return vl_core::fail(Error::io_at(pf.part_, st.error()));
  }
  pf.last_commit_ = std::chrono::steady_clock::now();
  return std::optional<PartialFile>(std::move(pf));
}

std::vector<uint32_t> PartialFile::missing() const {
  std::lock_guard lock(sync_->state);
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < state_.bitmap.chunks(); ++i)
    if (!state_.bitmap.is_set(i)) out.push_back(i);
  return out;
}

uint64_t PartialFile::bytes_done() const {
  std::lock_guard lock(sync_->state);
  uint64_t done = 0;
  for (uint32_t i = 0; i < state_.bitmap.chunks(); ++i)
    if (state_.bitmap.is_set(i)) done += chunk_range(i, state_.size, state_.chunk_size).length;
  return done;
}

bool PartialFile::due_locked() const {
  return !pending_.empty() &&
         (pending_bytes_ >= COMMIT_BYTES || std::chrono::steady_clock::now() - last_commit_ >= COMMIT_INTERVAL);
}

bool PartialFile::commit_due() const {
  std::lock_guard lock(sync_->state);
  return due_locked();
}

Status PartialFile::write_chunk(uint32_t index, std::span<const uint8_t> bytes, const Digest16& digest,
                                bool commit_when_due) {
  const auto range = chunk_range(index, state_.size, state_.chunk_size);
  if (bytes.size() != range.length)
    return vl_core::fail(Error::corrupt("chunk " + std::to_string(index) + " length " + std::to_string(bytes.size()) +
                                        " != expected " + std::to_string(range.length)));
  if (chunk_digest(bytes) != digest)
    return vl_core::fail(Error::corrupt("chunk " + std::to_string(index) + " digest mismatch"));
  {
    std::lock_guard lock(sync_->state);
    if (state_.bitmap.is_set(index)) return vl_core::ok_unit;
  }
  if (auto st = file_.write_all_at(bytes, range.offset); !st) return vl_core::fail(Error::io_at(part_, st.error()));
  bool due;
  {
    // Queued only once written, so that a commit on another thread flushes
    // every chunk it takes.
    std::lock_guard lock(sync_->state);
    pending_.push_back(index);
    pending_bytes_ += bytes.size();
    due = due_locked();
  }
  if (due && commit_when_due) return commit();
  return vl_core::ok_unit;
}

Status PartialFile::commit() {
  std::lock_guard one_at_a_time(sync_->commit);
  std::deque<uint32_t> taken;
  uint64_t taken_bytes;
  {
    std::lock_guard lock(sync_->state);
    if (pending_.empty()) return vl_core::ok_unit;
    taken.swap(pending_);
    taken_bytes = pending_bytes_;
    pending_bytes_ = 0;
  }
  // The bytes reach the disk before the sidecar that marks them present.
  // Chunks written meanwhile stay queued for the next commit.
  if (auto st = file_.sync_data(); !st) {
    std::lock_guard lock(sync_->state);
    pending_.insert(pending_.begin(), taken.begin(), taken.end());
    pending_bytes_ += taken_bytes;
    return vl_core::fail(Error::io_at(part_, st.error()));
  }
  FileState snapshot;
  {
    std::lock_guard lock(sync_->state);
    for (uint32_t i : taken) state_.bitmap.set(i);
    state_.status =
        state_.bitmap.count_set() == state_.bitmap.chunks() ? FileStatus::Complete : FileStatus::Incomplete;
    snapshot = state_;
  }
  if (auto st = store_.save(snapshot); !st) {
    // The chunks stay marked in memory and reach the sidecar with the next
    // commit that has chunks to record.
    std::lock_guard lock(sync_->state);
    pending_bytes_ += taken_bytes;
    return st;
  }
  if (unnamed_) VL_TRY_STATUS(name_partial());
  std::lock_guard lock(sync_->state);
  last_commit_ = std::chrono::steady_clock::now();
  return vl_core::ok_unit;
}

Status PartialFile::name_partial() {
  // The bytes were flushed and the record saved first: a crash before this
  // leaves a record without a data file, which the next open starts over
  // from, never a data file without its record.
  if (auto st = dir_->link_no_replace(file_, part_name_); !st) {
    // Another process made a file of that name since it was looked at: the
    // record just saved is not this file's.
    (void)store_.discard();
    if (is_exists_error(st.error())) return vl_core::fail(Error::io_at(part_, IoError::custom(BUSY_TEXT)));
    return vl_core::fail(Error::io_at(part_, st.error()));
  }
  unnamed_ = false;
  if (auto st = file_.try_lock(); !st) return vl_core::fail(Error::io_at(part_, st.error()));
  return vl_core::ok_unit;
}

Status PartialFile::hash_ahead(uint64_t end) {
  end = std::min(end, state_.size);
  if (end <= hashed_) return vl_core::ok_unit;
  // Slices small enough to stay in the cache between read and hash.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(VERIFY_SLICE, end - hashed_)));
  while (hashed_ < end) {
    std::span<uint8_t> bytes(buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), end - hashed_)));
    if (auto st = file_.read_exact_at(bytes, hashed_); !st) return vl_core::fail(Error::io_at(part_, st.error()));
    ahead_.update(bytes);
    hashed_ += bytes.size();
  }
  return vl_core::ok_unit;
}

Result<std::filesystem::path> PartialFile::finish(const Bytes32& root) && {
  // Consumed whatever the outcome: the name is free for the next job once this returns.
  PartialFile self = std::move(*this);
  return self.place(root);
}

Result<std::filesystem::path> PartialFile::place(const Bytes32& root) {
  std::unique_lock lock(sync_->state);
  ChunkBitmap all = state_.bitmap;
  for (uint32_t i : pending_) all.set(i);
  if (all.count_set() != all.chunks()) {
    lock.unlock();
    VL_TRY_STATUS(commit());
    const uint32_t present = state_.bitmap.count_set();
    return vl_core::fail(Error::protocol("finish called with " + std::to_string(present) + " of " +
                                         std::to_string(state_.bitmap.chunks()) + " chunks present"));
  }
  // Every chunk is here: the data is flushed once, before the check and the
  // rename, and the sidecar is not rewritten to say so. A crash before the
  // rename leaves the last saved record (a resume asks again for what it
  // does not mark); after it, the file in place.
  state_.bitmap = std::move(all);
  pending_.clear();
  pending_bytes_ = 0;
  state_.status = FileStatus::Complete;
  lock.unlock();
  if (auto st = file_.sync_data(); !st) return vl_core::fail(Error::io_at(part_, st.error()));
  // The root hash is BLAKE3 over the chunks in order, that is over the whole
  // file: the rest after what hash_ahead has read back already.
  VL_TRY_STATUS(hash_ahead(state_.size));
  const vl_core::crypto::Blake3& hasher = ahead_;
  // Only the file verified may move: the partial name must still hold it.
  if (!unnamed_) {
    auto mine = file_.metadata();
    if (!mine) return vl_core::fail(Error::io_at(part_, mine.error()));
    auto at_name = dir_->stat(part_name_);
    if (!at_name || !at_name->same_file(*mine))
      return vl_core::fail(
          Error::io_at(part_, IoError::custom("the partial file was replaced while it was received")));
  }

  const Bytes32 actual = hasher.finalize();
  if (actual != root && unnamed_) {
    // Nothing of it was ever named: closing it is all there is to drop.
    file_.close();
    return vl_core::fail(Error::integrity_failed(path_text(dest_), hex32(root), hex32(actual)));
  }
  if (actual != root) {
    // Every chunk is marked present, so a resume would fail the same way:
    // drop the state and the data so that the next attempt starts over.
    (void)store_.discard();
    (void)dir_->remove(part_name_);
    file_.close();
    return vl_core::fail(Error::integrity_failed(path_text(dest_), hex32(root), hex32(actual)));
  }
  state_.root_hash = actual;
  state_.status = FileStatus::Verified;
  if (unnamed_) return place_unnamed();

  // Never replace a file the user has: a name taken since it was looked at
  // moves on to the next free one. The lock is held until the data file has
  // its final name and the sidecar is gone.
  const auto parts = split_name(base_name_);
  for (uint32_t n = name_index_; n <= LAST_SUFFIX + 1; ++n) {
    const std::string candidate = alternative(base_name_, parts, n);
    auto st = dir_->rename_no_replace(part_name_, candidate);
    if (st) {
      dir_->sync();
      VL_TRY_STATUS(store_.discard());
      file_.close();
      return *dir_ / candidate;
    }
    if (!is_exists_error(st.error())) return vl_core::fail(Error::io_at(*dir_ / candidate, st.error()));
  }
  return vl_core::fail(
      Error::io_at(dest_, IoError::custom("no free name left for the received file; it stays as " +
                                          path_text(part_name_))));
}

Result<std::filesystem::path> PartialFile::place_unnamed() {
  // The flushed, verified bytes get their final name in one step; a crash
  // before it leaves nothing, after it the file in place. The folder is not
  // flushed: the name reaches the disk with the file system's next commit,
  // and until then a power loss can only take the new file away whole.
  const auto parts = split_name(base_name_);
  for (uint32_t n = name_index_; n <= LAST_SUFFIX + 1; ++n) {
    const std::string candidate = alternative(base_name_, parts, n);
    auto st = dir_->link_no_replace(file_, candidate);
    if (st) {
      file_.close();
      return *dir_ / candidate;
    }
    if (!is_exists_error(st.error())) return vl_core::fail(Error::io_at(*dir_ / candidate, st.error()));
  }
  return vl_core::fail(Error::io_at(dest_, IoError::custom("no free name left for the received file")));
}

}  // namespace vl_transfer
