#include "vlx_desk/settings.h"

#include <array>
#include <cstdlib>

#include "vl_core/files.h"
#include "vl_core/json.h"

namespace vlx_desk {

namespace fs = std::filesystem;
namespace json = vl_core::json;

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !json::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

fs::path app_dir() {
  // Linux sets no APPDATA; HOME keeps the files in one place whatever the
  // folder the program was started from.
  if (auto a = env_text("APPDATA")) return fs::path(*a) / "vlx";
  if (auto h = env_text("HOME")) return fs::path(*h) / "vlx";
  return fs::path(".") / "vlx";
}

namespace {

// The folder of one `XDG_<NAME>_DIR="…"` line of user-dirs.dirs. The file
// allows only "$HOME/…" and absolute paths; anything else is not ours to
// interpret, and a folder that is the home itself means none is set.
std::optional<fs::path> user_dir_line(std::string_view line, std::string_view key, const fs::path& home) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (line.substr(0, key.size()) != key) return std::nullopt;
  line.remove_prefix(key.size());
  if (line.size() < 2 || line.front() != '"') return std::nullopt;
  const size_t close = line.rfind('"');
  if (close == 0) return std::nullopt;
  std::string value;
  for (size_t i = 1; i < close; ++i) {
    if (line[i] == '\\' && i + 1 < close) ++i;
    value += line[i];
  }
  fs::path out;
  if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
    out = home / fs::path(value.substr(std::min<size_t>(value.size(), 6)));
  } else if (!value.empty() && value.front() == '/') {
    out = value;
  } else {
    return std::nullopt;
  }
  out = out.lexically_normal();
  if (out.filename().empty()) out = out.parent_path();
  if (out == home.lexically_normal() || out.filename() == "..") return std::nullopt;
  return out;
}

}  // namespace

fs::path user_downloads() {
  const auto home = env_text("HOME");
  if (!home || home->empty()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return (ec ? fs::path(".") : cwd) / "downloads";
  }
  const fs::path h(*home);
  const auto config = env_text("XDG_CONFIG_HOME");
  const fs::path file = (config && !config->empty() && config->front() == '/' ? fs::path(*config) : h / ".config") /
                        "user-dirs.dirs";
  if (auto text = vl_core::files::read_whole(file)) {
    std::string_view rest(*text);
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (auto dir = user_dir_line(line, "XDG_DOWNLOAD_DIR=", h)) return *dir;
    }
  }
  return h / "Downloads";
}

fs::path beside(const fs::path& settings_path, const char* name) {
  fs::path p = settings_path;
  p.replace_filename(name);
  return p;
}

fs::path Settings::path() { return app_dir() / "settings.json"; }

Settings Settings::defaults() {
  fs::path base;
  if (auto u = env_text("USERPROFILE")) {
    base = *u;
  } else if (auto h = env_text("HOME")) {
    base = *h;
  } else {
    std::error_code ec;
    base = fs::current_path(ec);
    if (ec) base = ".";
  }
  return Settings{base / "Downloads" / "Vorlan", DEFAULT_RELAY};
}

namespace {

json::JResult<Settings> parse(std::string_view text) {
  VL_TRY(json::Value v, json::parse(text));
  static constexpr std::array<json::Field, 2> FIELDS = {json::Field{"receive_dir"},
                                                        json::Field{"relay", json::Presence::Optional}};
  Settings out{{}, DEFAULT_RELAY};
  VL_TRY_STATUS(json::read_record(std::move(v), FIELDS, "struct Settings", "struct Settings with 2 elements",
                                  [&](size_t i, json::Value& val) -> json::JStatus {
                                    VL_TRY(std::string s, json::read_string(val));
                                    if (i == 0) {
                                      out.receive_dir = s;
                                    } else {
                                      out.relay = std::move(s);
                                    }
                                    return vl_core::ok_unit;
                                  }));
  return out;
}

}  // namespace

Settings Settings::read(const fs::path& path) {
  auto bytes = vl_core::files::read_whole(path);
  if (!bytes) return defaults();
  auto s = parse(*bytes);
  if (!s) return defaults();
  return std::move(s).value();
}

std::string Settings::to_json() const {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  w.begin_object().member("receive_dir", receive_dir.string()).member("relay", relay).end_object();
  return out;
}

std::optional<std::string> Settings::save(const fs::path& path) const {
  if (path.has_parent_path()) {
    if (auto ec = vl_core::files::create_private_dirs(path.parent_path())) return ec.message();
  }
  // The writer would replace bad bytes; a path it cannot write faithfully is refused.
  if (!json::is_valid_utf8(receive_dir.string())) return "path contains invalid UTF-8 characters";
  if (auto ec = vl_core::files::replace_private(path, to_json())) return ec.message();
  return std::nullopt;
}

}  // namespace vlx_desk
