#include "vl_session/files/receiving.h"

#include <vector>

#include "vl_core/hex.h"

namespace vl_session::files {

using vl_core::AnyError;

namespace {

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Decodes one UTF-8 code point at `i` (advancing it); invalid bytes read as themselves.
uint32_t next_cp(const std::string& s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (b < 0x80) return i += 1, b;
  if ((b & 0xE0) == 0xC0 && cont(1)) {
    uint32_t cp = (b & 0x1Fu) << 6 | (s[i + 1] & 0x3F);
    i += 2;
    return cp;
  }
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    uint32_t cp = (b & 0x0Fu) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
    i += 3;
    return cp;
  }
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    uint32_t cp = (b & 0x07u) << 18 | (s[i + 1] & 0x3F) << 12 | (s[i + 2] & 0x3F) << 6 | (s[i + 3] & 0x3F);
    i += 4;
    return cp;
  }
  return i += 1, b;
}

bool bad_component(const std::string& c) {
  if (c.empty() || c.size() > MAX_NAME_BYTES || c == "." || c == ".." || ends_with(c, PART_SUFFIX)) return true;
  for (size_t i = 0; i < c.size();) {
    const uint32_t cp = next_cp(c, i);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    if (std::string_view("\"*/:<>?\\|").find(static_cast<char>(cp)) != std::string_view::npos && cp < 0x80)
      return true;
  }
  return false;
}

// `s` cut to at most `n` bytes, at a character boundary where it is UTF-8.
std::string cut_at_char(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t cut = n;
  while (cut > 0 && n - cut < 3 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  if ((static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut = n;  // not UTF-8 here: cut where it is
  return std::string(s.substr(0, cut));
}

// stem + tail + ext in at most MAX_NAME_BYTES: the stem gives way first, then
// (for an extension that leaves it no room) the end of the whole.
std::string fitted(const std::string& stem, const std::string& tail, const std::string& ext) {
  const size_t fixed = tail.size() + ext.size();
  if (stem.size() + fixed <= MAX_NAME_BYTES) return stem + tail + ext;
  if (fixed < MAX_NAME_BYTES) {
    std::string cut = cut_at_char(stem, MAX_NAME_BYTES - fixed);
    if (!cut.empty()) return cut + tail + ext;
  }
  return cut_at_char(cut_at_char(stem, 4) + tail + ext, MAX_NAME_BYTES);
}

bool same_hash(const std::string& ours, const std::string& theirs) {
  if (ours.size() != theirs.size()) return false;
  for (size_t i = 0; i < ours.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(ours[i])) != std::tolower(static_cast<unsigned char>(theirs[i])))
      return false;
  return true;
}

}  // namespace

std::string quoted_name(std::string_view name) {
  if (name.size() <= MAX_QUOTED_NAME) return std::string(name);
  return cut_at_char(name, MAX_QUOTED_NAME) + "…";
}

std::string unique_name(const std::string& name, const std::function<bool(const std::string&)>& is_free) {
  std::string stem = name, ext;
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && name != "..") {
    stem = name.substr(0, dot);
    ext = name.substr(dot);  // with its dot
  }
  const std::string first = name.size() <= MAX_NAME_BYTES ? name : fitted(stem, "", ext);
  if (is_free(first)) return first;
  for (uint64_t n = 1;; ++n) {
    std::string candidate = fitted(stem, " (" + std::to_string(n) + ")", ext);
    if (is_free(candidate)) return candidate;
  }
}

std::filesystem::path unique(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  auto free = [&](const std::string& n) {
    std::error_code ec;
    (void)std::filesystem::status(parent / n, ec);
    return static_cast<bool>(ec);
  };
  return parent / unique_name(path.filename().string(), free);
}

vl_core::Result<Receiving, AnyError> Receiving::create(const std::filesystem::path& folder, const std::string& name,
                                                       uint64_t size) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const auto slash = name.find('/', start);
    parts.push_back(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() > MAX_NAME_LEVELS)
    return vl_core::fail(AnyError("'" + quoted_name(name) + "' is nested too deeply"));
  for (const auto& p : parts)
    if (bad_component(p)) return vl_core::fail(AnyError("'" + quoted_name(p) + "' is not a valid file name"));
  const std::string last = parts.back();
  parts.pop_back();
  auto dir = open_levels(folder, parts);
  if (!dir.ok()) return vl_core::fail(std::move(dir).error());

  Receiving r;
  r.folder_ = folder;
  for (const auto& p : parts) r.folder_ /= p;
  r.dir_ = std::move(*dir);
  auto free = [&](const std::string& n) { return name_free(r.dir_, n); };
  r.dest_ = unique_name(last, free);
  r.part_ = unique_name(r.dest_ + PART_SUFFIX, free);
  r.part_path_ = r.folder_ / r.part_;
  auto file = create_new(r.dir_, r.part_);
  if (!file.ok())
    return vl_core::fail(AnyError::caused_by("cannot write to " + r.part_path_.string(), std::move(file).error()));
  r.file_ = std::move(*file);
  r.size_ = size;
  r.open_ = true;
  return r;
}

Receiving::Receiving(Receiving&& o) noexcept
    : acked(o.acked), dir_(std::move(o.dir_)), folder_(std::move(o.folder_)), dest_(std::move(o.dest_)),
      part_(std::move(o.part_)), part_path_(std::move(o.part_path_)), file_(std::move(o.file_)),
      hasher_(o.hasher_), size_(o.size_), written_(o.written_), open_(o.open_) {
  o.open_ = false;
  o.part_.clear();
}

Receiving::~Receiving() {
  if (open_) std::move(*this).abort();
}

vl_core::Status<AnyError> Receiving::write(std::span<const uint8_t> data) {
  if (data.size() > size_ - written_) return vl_core::fail(AnyError("more data arrived than the file's size"));
  auto w = file_.write_all(data);
  if (!w.ok()) return vl_core::fail(AnyError::caused_by("could not write the file", std::move(w).error()));
  hasher_.update(data);
  written_ += data.size();
  return vl_core::ok_unit;
}

vl_core::Result<std::filesystem::path, AnyError> Receiving::finish(const std::string& announced_hash) && {
  if (written_ != size_) {
    std::move(*this).abort();
    return vl_core::fail(AnyError("the file is incomplete (" + std::to_string(written_) + " of " +
                                  std::to_string(size_) + " bytes)"));
  }
  if (!same_hash(vl_core::hex_encode(hasher_.finalize()), announced_hash)) {
    std::move(*this).abort();
    return vl_core::fail(AnyError("the file was damaged on the way (checksum mismatch)"));
  }
  if (auto s = file_.sync(); !s.ok()) {
    std::move(*this).abort();
    return vl_core::fail(std::move(s).error());
  }
  file_.close();
  open_ = false;
  auto free = [&](const std::string& n) { return name_free(dir_, n); };
  // A file that took the name meanwhile is never replaced: the next free name is used.
  for (int attempt = 0;; ++attempt) {
    const std::string final_name = unique_name(dest_, free);
    bool taken = false;
    auto r = rename_no_replace(dir_, part_, final_name, taken);
    if (r.ok()) return folder_ / final_name;
    if (!taken || attempt >= 100)
      return vl_core::fail(AnyError::caused_by("cannot save " + (folder_ / final_name).string(), std::move(r).error()));
  }
}

void Receiving::abort() && {
  file_.close();
  if (open_ || !part_.empty()) remove_name(dir_, part_);
  open_ = false;
  part_.clear();
}

}  // namespace vl_session::files
