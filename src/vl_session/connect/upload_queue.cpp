#include "vl_session/connect/upload_queue.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "vl_core/json.h"

namespace vl_session::connect {

namespace fs = std::filesystem;
using vl_core::AnyError;

namespace {

AnyError too_many() {
  return AnyError("a queue may contain at most " + std::to_string(MAX_QUEUE_FILES) + " files");
}

// The picked item's own name; none for a root or a path ending in "..".
std::optional<fs::path> last_component(const fs::path& p) {
  std::optional<fs::path> last;
  for (const auto& c : p.relative_path()) {
    if (c.empty() || c == ".") continue;
    last = c;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

std::string rel_text(const fs::path& rel) {
  std::string out;
  for (const auto& c : rel) {
    if (!out.empty()) out += '/';
    out += vl_core::json::utf8_lossy(c.native());
  }
  return out;
}

}  // namespace

vl_core::Status<AnyError> collect_one(const fs::path& path, const fs::path& rel,
                                      UploadQueue& queue) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec) return vl_core::fail(AnyError(ec.message()));
  if (fs::is_symlink(st)) return vl_core::ok_unit;
  if (fs::is_directory(st)) {
    std::vector<fs::path> names;
    fs::directory_iterator it(path, ec);
    if (ec) return vl_core::fail(AnyError(ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      names.push_back(it->path().filename());
    }
    if (ec) return vl_core::fail(AnyError(ec.message()));
    std::sort(names.begin(), names.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    for (const auto& name : names) {
      VL_TRY_STATUS(collect_one(path / name, rel / name, queue));
      if (queue.files.size() > MAX_QUEUE_FILES) return vl_core::fail(too_many());
    }
    return vl_core::ok_unit;
  }
  if (!fs::is_regular_file(st)) {
    queue.notes.push_back("skipped " + vl_core::json::utf8_lossy(path.native()) +
                          ": not a regular file");
    return vl_core::ok_unit;
  }
  const auto size = fs::file_size(path, ec);
  if (ec) return vl_core::fail(AnyError(ec.message()));
  queue.files.push_back(QueuedFile{path, rel_text(rel), size});
  return vl_core::ok_unit;
}

vl_core::Result<UploadQueue, AnyError> collect_paths(const std::vector<fs::path>& picked) {
  UploadQueue queue;
  for (const auto& p : picked) {
    const std::string shown = vl_core::json::utf8_lossy(p.native());
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec) return vl_core::fail(AnyError::caused_by("cannot read " + shown, AnyError(ec.message())));
    if (fs::is_symlink(st)) return vl_core::fail(AnyError("symbolic links are not transferred: " + shown));
    auto name = last_component(p);
    if (!name) return vl_core::fail(AnyError("cannot transfer a filesystem root"));
    VL_TRY_STATUS(collect_one(p, *name, queue));
    if (queue.files.size() > MAX_QUEUE_FILES) return vl_core::fail(too_many());
  }
  std::stable_sort(queue.files.begin(), queue.files.end(),
                   [](const QueuedFile& a, const QueuedFile& b) { return a.rel < b.rel; });
  return queue;
}

}  // namespace vl_session::connect
