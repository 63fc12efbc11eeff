#include "vl_session/connect/known_devices.h"

#include <array>
#include <cstdlib>

#include "vl_core/files.h"
#include "vl_core/json.h"

namespace vl_session::connect {

namespace fs = std::filesystem;
namespace json = vl_core::json;
using vl_core::AnyError;

namespace {

// An environment variable that is set and valid text.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !json::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

json::JResult<std::map<std::string, std::string>> parse(std::string_view text) {
  VL_TRY(json::Value v, json::parse(text));
  static constexpr std::array<json::Field, 1> FIELDS = {json::Field{"devices"}};
  std::map<std::string, std::string> out;
  VL_TRY_STATUS(json::read_record(
      std::move(v), FIELDS, "struct KnownHosts", "struct KnownHosts with 1 element",
      [&](size_t, json::Value& devices) -> json::JStatus {
        if (devices.kind() != json::Value::Kind::Object)
          return vl_core::fail(json::invalid_type(devices, "a map"));
        for (auto& m : devices.as_object()) {
          VL_TRY(std::string key, json::read_string(m.value));
          out[m.key] = std::move(key);
        }
        return vl_core::ok_unit;
      }));
  return out;
}

// A free name beside the damaged file, so that no earlier copy is lost.
fs::path aside_name(const fs::path& path) {
  for (int n = 0;; ++n) {
    fs::path candidate = path;
    candidate += n == 0 ? ".damaged" : ".damaged-" + std::to_string(n);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

}  // namespace

fs::path KnownHosts::path() {
  fs::path base = ".";
  if (auto a = env_text("APPDATA")) {
    base = *a;
  } else if (auto h = env_text("HOME")) {
    base = *h;
  }
  return base / "vlx" / "known_devices.json";
}

KnownHosts KnownHosts::load(const fs::path& path) {
  KnownHosts hosts;
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (st.type() == fs::file_type::not_found) return hosts;
  auto bytes = vl_core::files::read_whole(path);
  if (!bytes) {
    hosts.damaged = bytes.error().message();
    return hosts;
  }
  auto devices = parse(*bytes);
  if (!devices) {
    hosts.damaged = devices.error().text();
    return hosts;
  }
  hosts.devices = std::move(devices).value();
  return hosts;
}

std::string KnownHosts::to_json() const {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  w.begin_object().key("devices").begin_object();
  for (const auto& [id, key] : devices) w.member(id, key);
  w.end_object().end_object();
  return out;
}

vl_core::Result<KnownHosts::Saved, AnyError> KnownHosts::save(const fs::path& path) {
  Saved saved;
  if (path.has_parent_path()) {
    if (auto ec = vl_core::files::create_private_dirs(path.parent_path()))
      return vl_core::fail(AnyError(ec.message()));
  }
  if (damaged) {
    const fs::path aside = aside_name(path);
    std::error_code ec;
    fs::rename(path, aside, ec);
    // Gone already (another connection moved it): nothing left to keep.
    if (ec && ec != std::errc::no_such_file_or_directory) return vl_core::fail(AnyError(ec.message()));
    if (!ec) saved.kept_as = aside;
    damaged.reset();
  }
  if (auto ec = vl_core::files::replace_private(path, to_json())) return vl_core::fail(AnyError(ec.message()));
  return saved;
}

vl_core::Result<bool, AnyError> KnownHosts::check(uint32_t id, const vl_core::DeviceKey& key) {
  const std::string lookup = std::to_string(id);
  const std::string presented = key.hex();
  auto it = devices.find(lookup);
  if (it == devices.end()) {
    devices.emplace(lookup, presented);
    return true;
  }
  if (it->second == presented) return false;
  auto recorded = vl_core::DeviceKey::parse_hex(it->second);
  const std::string previously = recorded ? recorded->fingerprint() : it->second;
  return vl_core::fail(AnyError(
      "the identity key for " + vl_core::DeviceId::display(id) + " has CHANGED.\n\n  previously  " +
      previously + "\n  now         " + key.fingerprint() +
      "\n\nThis happens after a reinstall — or if someone is impersonating the device. Confirm with the "
      "person at that computer before continuing. To accept the new key, pass --trust-new-key."));
}

void KnownHosts::force(uint32_t id, const vl_core::DeviceKey& key) { devices[std::to_string(id)] = key.hex(); }

}  // namespace vl_session::connect
