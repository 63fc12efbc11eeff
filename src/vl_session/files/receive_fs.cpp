#include "vl_session/files/receive_fs.h"

namespace vl_session::files {

using vl_core::AnyError;

namespace {
AnyError text_of(const vl_transfer::IoError& e) { return AnyError(e.text()); }
}  // namespace

vl_core::Status<AnyError> WriteHandle::write_all(std::span<const uint8_t> data) {
  if (auto s = f_.write_all(data); !s.ok()) return vl_core::fail(text_of(s.error()));
  return vl_core::ok_unit;
}

vl_core::Status<AnyError> WriteHandle::sync() {
  if (auto s = f_.sync_all(); !s.ok()) return vl_core::fail(text_of(s.error()));
  return vl_core::ok_unit;
}

vl_core::Result<DirHandle, AnyError> open_levels(const std::filesystem::path& base,
                                                 const std::vector<std::string>& levels) {
  auto dir = vl_transfer::Dir::open_or_create(base);
  if (!dir.ok()) return vl_core::fail(AnyError::caused_by("cannot create " + base.string(), text_of(dir.error())));
  DirHandle at = std::move(*dir);
  for (const auto& level : levels) {
    // A link planted under the receive folder is refused, never followed.
    auto next = at.child(level);
    if (!next.ok())
      return vl_core::fail(AnyError::caused_by("cannot create " + (at / level).string(), text_of(next.error())));
    at = std::move(*next);
  }
  return at;
}

bool name_free(const DirHandle& dir, const std::string& name) { return !dir.stat(name).ok(); }

vl_core::Result<WriteHandle, AnyError> create_new(const DirHandle& dir, const std::string& name) {
  auto f = dir.open_file(name, vl_transfer::File::Mode::WriteNew);
  if (!f.ok()) return vl_core::fail(text_of(f.error()));
  return WriteHandle(std::move(*f));
}

vl_core::Status<AnyError> rename_no_replace(const DirHandle& dir, const std::string& from, const std::string& to,
                                            bool& taken) {
  auto r = dir.rename_no_replace(from, to);
  taken = !r.ok() && vl_transfer::is_exists_error(r.error());
  if (!r.ok()) return vl_core::fail(text_of(r.error()));
  return vl_core::ok_unit;
}

void remove_name(const DirHandle& dir, const std::string& name) { (void)dir.remove(name); }

}  // namespace vl_session::files
