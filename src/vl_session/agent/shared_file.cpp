#include "vl_session/agent/shared_file.h"

#include <system_error>
#include <vector>

namespace vl_session::agent {

namespace fs = std::filesystem;
using vl_core::AnyError;
using vl_core::fail;

namespace {

constexpr const char* OUTSIDE = "remote path must stay inside the shared folder";
constexpr const char* NOT_SHARED = "requested path is not a shared file";

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool has_drive_prefix(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
}

AnyError io_error(const std::error_code& ec) { return AnyError(ec.message()); }

}  // namespace

// The text is split as a Windows path would be: separators of either kind,
// repeated separators collapsed, "." skipped except at the start.
vl_core::Result<fs::path, AnyError> resolve_shared_file(const fs::path& folder, std::string_view requested) {
  if (requested.empty() || requested.size() > 1024) return fail(AnyError("invalid remote path"));
  if (is_sep(requested.front()) || has_drive_prefix(requested)) return fail(AnyError(OUTSIDE));
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= requested.size(); ++i) {
    if (i < requested.size() && !is_sep(requested[i])) continue;
    std::string_view part = requested.substr(start, i - start);
    start = i + 1;
    if (part.empty()) continue;
    if (part == ".") {
      if (parts.empty() && requested.substr(0, 1) == ".") return fail(AnyError(OUTSIDE));
      continue;
    }
    if (part == "..") return fail(AnyError(OUTSIDE));
    parts.push_back(part);
  }
  if (parts.empty()) return fail(AnyError(OUTSIDE));

  std::error_code ec;
  const fs::path base = fs::canonical(folder, ec);
  if (ec) return fail(io_error(ec));
  fs::path joined = base;
  for (auto p : parts) joined /= fs::path(std::string(p));
  const fs::path full = fs::canonical(joined, ec);
  if (ec) return fail(io_error(ec));

  auto b = base.begin();
  auto f = full.begin();
  for (; b != base.end(); ++b, ++f) {
    if (f == full.end() || *f != *b) return fail(AnyError(NOT_SHARED));
  }
  const auto st = fs::symlink_status(full, ec);
  if (ec || !fs::is_regular_file(st)) return fail(AnyError(NOT_SHARED));
  return full;
}

}  // namespace vl_session::agent
