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

SidecarStore SidecarStore::for_part(const std::filesystem::path& part) {
  SidecarStore s;
  s.path_ = with_suffix(part, ".vlstate");
  s.tmp_ = with_suffix(s.path_, ".tmp");
  return s;
}

Result<std::optional<FileState>> SidecarStore::load() const {
  auto f = File::open(path_, File::Mode::Read);
  if (!f) {
    if (is_not_found_error(f.error())) return std::optional<FileState>{};
    return vl_core::fail(Error::io_at(path_, f.error()));
  }
  std::string text;
  uint8_t buf[8192];
  for (;;) {
    auto n = f->read_some(buf);
    if (!n) return vl_core::fail(Error::io_at(path_, n.error()));
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buf), *n);
  }
  auto state = FileState::from_json(text);
  if (!state || state->version != STATE_VERSION) return std::optional<FileState>{};
  return std::optional<FileState>(std::move(state).value());
}

Status SidecarStore::save(const FileState& state) const {
  const std::string text = state.to_json();
  auto f = File::open(tmp_, File::Mode::WriteTruncate);
  if (!f) return vl_core::fail(Error::io_at(tmp_, f.error()));
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (auto st = f->write_all(bytes); !st) return vl_core::fail(Error::io_at(tmp_, st.error()));
  if (auto st = f->sync_all(); !st) return vl_core::fail(Error::io_at(tmp_, st.error()));
  f->close();
  if (auto st = rename_replace(tmp_, path_); !st) return vl_core::fail(Error::io_at(path_, st.error()));
  flush_dir(path_.parent_path());
  return vl_core::ok_unit;
}

Status SidecarStore::discard() const {
  if (auto st = remove_file(path_); !st && !is_not_found_error(st.error()))
    return vl_core::fail(Error::io_at(path_, st.error()));
  return vl_core::ok_unit;
}

}  // namespace vl_transfer
