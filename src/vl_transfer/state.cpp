#include "vl_transfer/state.h"

#include "vl_core/hex.h"
#include "vl_transfer/file.h"

namespace vl_transfer {
namespace json = vl_core::json;

namespace {

constexpr std::string_view STATUS_NAMES[] = {"Incomplete", "Complete", "Verified"};

json::JResult<Bytes32> read_hex32(json::Value& v) {
  auto s = json::read_string(v);
  if (!s) return vl_core::fail(std::move(s).error());
  auto b = vl_core::hex_decode32(*s);
  if (!b) return json::error("expected 64 hex chars");
  return *b;
}

json::JResult<FileStatus> read_status(json::Value& v) {
  const std::string* name = nullptr;
  if (v.kind() == json::Value::Kind::String) {
    name = &v.as_string();
  } else if (v.kind() == json::Value::Kind::Object && v.as_object().size() == 1 &&
             v.as_object()[0].value.is_null()) {
    name = &v.as_object()[0].key;
  } else {
    return vl_core::fail(json::invalid_type(v, "enum FileStatus"));
  }
  for (size_t i = 0; i < 3; ++i)
    if (*name == STATUS_NAMES[i]) return static_cast<FileStatus>(i);
  return json::error("unknown variant `" + *name + "`, expected one of `Incomplete`, `Complete`, `Verified`");
}

template <typename T>
json::JStatus assign(T& field, json::JResult<T> r) {
  if (!r) return vl_core::fail(std::move(r).error());
  field = std::move(r).value();
  return vl_core::ok_unit;
}

}  // namespace

std::string_view status_name(FileStatus s) { return STATUS_NAMES[static_cast<size_t>(s)]; }

std::string FileState::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .member_u("version", version)
      .member("job_id", job_id)
      .member_u("file_id", file_id)
      .member("rel_path", rel_path)
      .member_u("size", size)
      .member_u("chunk_size", chunk_size)
      .member("fingerprint", hex32(fingerprint.bytes))
      .member("resume_token", hex32(resume_token.bytes))
      .key("bitmap");
  bitmap.write_json(w);
  w.member("status", status_name(status)).key("root_hash");
  if (root_hash)
    w.string(hex32(*root_hash));
  else
    w.null();
  w.end_object();
  return out;
}

json::JResult<FileState> FileState::from_json(std::string_view text) {
  static constexpr json::Field kFields[] = {{"version"},     {"job_id"},       {"file_id"}, {"rel_path"},
                                            {"size"},        {"chunk_size"},   {"fingerprint"},
                                            {"resume_token"}, {"bitmap"},      {"status"},  {"root_hash"}};
  VL_TRY(json::Value v, json::parse(text));
  FileState s;
  auto st = json::read_record(
      std::move(v), kFields, "struct FileState", "struct FileState with 11 elements",
      [&](size_t i, json::Value& f) -> json::JStatus {
        switch (i) {
          case 0: return assign(s.version, json::read_u32(f));
          case 1: return assign(s.job_id, json::read_string(f));
          case 2: return assign(s.file_id, json::read_u64(f));
          case 3: return assign(s.rel_path, json::read_string(f));
          case 4: return assign(s.size, json::read_u64(f));
          case 5: return assign(s.chunk_size, json::read_u32(f));
          case 6: return assign(s.fingerprint.bytes, read_hex32(f));
          case 7: return assign(s.resume_token.bytes, read_hex32(f));
          case 8: return assign(s.bitmap, ChunkBitmap::read_json(f));
          case 9: return assign(s.status, read_status(f));
          default: return assign(s.root_hash, json::read_optional<Bytes32>(f, read_hex32));
        }
      });
  if (!st) return vl_core::fail(std::move(st).error());
  return s;
}

std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix) {
  std::filesystem::path out = p;
  out += std::string(suffix);
  return out;
}

uint64_t max_sidecar_len(uint32_t chunks, size_t job_id_len) {
  // Keys, numbers, hashes and a file name of 255 bytes with every byte
  // escaped fit in 4 KiB; a job id byte takes at most 6 escaped; a bitmap
  // word at most 20 digits and a comma.
  return 4096 + 6 * uint64_t{job_id_len} + 21 * ((uint64_t{chunks} + 63) / 64);
}

SidecarStore SidecarStore::for_part(const std::filesystem::path& part) {
  const auto folder = part.has_parent_path() ? part.parent_path() : std::filesystem::path();
  auto dir = Dir::open_or_create(folder);
  auto store = in(dir ? std::make_shared<const Dir>(std::move(dir).value()) : std::make_shared<const Dir>(),
                  part.filename().native());
  store.path_ = with_suffix(part, ".vlstate");
  store.tmp_ = with_suffix(store.path_, ".tmp");
  return store;
}

SidecarStore SidecarStore::in(std::shared_ptr<const Dir> dir, const std::string& part_name) {
  SidecarStore s;
  s.name_ = part_name + ".vlstate";
  s.tmp_name_ = s.name_ + ".tmp";
  s.path_ = *dir / s.name_;
  s.tmp_ = *dir / s.tmp_name_;
  s.dir_ = std::move(dir);
  return s;
}

Result<std::optional<FileState>> SidecarStore::load(uint64_t max_len) const {
  auto f = dir_->open_file(name_, File::Mode::Read);
  if (!f) {
    if (is_not_found_error(f.error())) return std::optional<FileState>{};
    return vl_core::fail(Error::io_at(path_, f.error()));
  }
  auto meta = f->metadata();
  if (!meta) return vl_core::fail(Error::io_at(path_, meta.error()));
  if (!meta->regular) return vl_core::fail(Error::io_at(path_, IoError::custom("not a plain file")));
  if (meta->size > max_len) return std::optional<FileState>{};
  std::string text;
  uint8_t buf[8192];
  for (;;) {
    auto n = f->read_some(buf);
    if (!n) return vl_core::fail(Error::io_at(path_, n.error()));
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buf), *n);
    if (text.size() > max_len) return std::optional<FileState>{};  // grew while read
  }
  auto state = FileState::from_json(text);
  if (!state || state->version != STATE_VERSION) return std::optional<FileState>{};
  return std::optional<FileState>(std::move(state).value());
}

bool SidecarStore::tmp_is_leftover(const FileState& like) const {
  auto f = dir_->open_file(tmp_name_, File::Mode::Read);
  if (!f) return false;
  auto meta = f->metadata();
  if (!meta || !meta->regular || meta->links != 1) return false;
  const uint64_t max_len = max_sidecar_len(like.bitmap.chunks(), like.job_id.size());
  if (meta->size > max_len) return false;
  std::string text;
  uint8_t buf[8192];
  for (;;) {
    auto n = f->read_some(buf);
    if (!n) return false;
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buf), *n);
    if (text.size() > max_len) return false;  // grew while read
  }
  auto state = FileState::from_json(text);
  return state && state->version == STATE_VERSION && state->rel_path == like.rel_path;
}

Status SidecarStore::save(const FileState& state) const {
  const std::string text = state.to_json();
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto write = [&](File& f) -> Status {
    if (auto st = f.write_all(bytes); !st) return vl_core::fail(Error::io_at(tmp_, st.error()));
    if (auto st = f.sync_all(); !st) return vl_core::fail(Error::io_at(tmp_, st.error()));
    return vl_core::ok_unit;
  };
  // A leftover of an earlier save makes way; whatever else is at the
  // temporary name is someone else's and stays.
  auto make_way = [&](const IoError& e) {
    if (!is_exists_error(e) || !tmp_is_leftover(state)) return false;
    auto st = dir_->remove(tmp_name_);
    return st.ok() || is_not_found_error(st.error());
  };
  // The record is written and flushed before it gets a name, so that a save
  // cut short leaves nothing at the temporary name or a whole record, which
  // the next save can tell for its own.
  if (auto unnamed = dir_->open_unnamed()) {
    VL_TRY_STATUS(write(*unnamed));
    auto named = dir_->link_no_replace(*unnamed, tmp_name_);
    if (!named && make_way(named.error())) named = dir_->link_no_replace(*unnamed, tmp_name_);
    if (!named) return vl_core::fail(Error::io_at(tmp_, named.error()));
  } else {
    // File systems without unnamed files: a save cut short there can leave a
    // record that is not whole, which the engine then cannot tell from a
    // file of the user's and leaves alone.
    auto f = dir_->open_file(tmp_name_, File::Mode::WriteNew);
    if (!f && make_way(f.error())) f = dir_->open_file(tmp_name_, File::Mode::WriteNew);
    if (!f) return vl_core::fail(Error::io_at(tmp_, f.error()));
    VL_TRY_STATUS(write(*f));
  }
  if (auto st = dir_->rename_replace(tmp_name_, name_); !st) return vl_core::fail(Error::io_at(path_, st.error()));
  dir_->sync();
  return vl_core::ok_unit;
}

Status SidecarStore::discard() const {
  if (auto st = dir_->remove(name_); !st && !is_not_found_error(st.error()))
    return vl_core::fail(Error::io_at(path_, st.error()));
  return vl_core::ok_unit;
}

}  // namespace vl_transfer
