#pragma once
// Known devices: the key each partner presented the first time it was
// reached, per device ID (trust on first use), kept in known_devices.json.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "vl_core/error.h"
#include "vl_core/identity.h"
#include "vl_core/result.h"

namespace vl_session::connect {

struct KnownHosts {
  // Decimal device ID -> 64-hex device key, as read (nothing validated).
  std::map<std::string, std::string> devices;
  // Set by load when a file exists but could not be read or parsed: why.
  // save then keeps that file under another name instead of overwriting it.
  std::optional<std::string> damaged;

  // APPDATA, else HOME, else "."; then "vlx/known_devices.json".
  static std::filesystem::path path();
  // Never fails: a missing file is an empty record; an unreadable or
  // malformed one is an empty record with `damaged` set.
  static KnownHosts load(const std::filesystem::path& path);

  struct Saved {
    // Where a damaged earlier file was moved, if it was.
    std::optional<std::filesystem::path> kept_as;
  };
  // Creates the folder, moves a damaged file aside, then replaces the file
  // through a temporary file and a rename. Errors are the I/O error's text.
  [[nodiscard]] vl_core::Result<Saved, vl_core::AnyError> save(const std::filesystem::path& path);

  // True when `key` was newly recorded for `id`, false when it was already
  // recorded; the "has CHANGED" message when a different key is recorded.
  [[nodiscard]] vl_core::Result<bool, vl_core::AnyError> check(uint32_t id, const vl_core::DeviceKey& key);
  // Records `key` for `id`, replacing any earlier record.
  void force(uint32_t id, const vl_core::DeviceKey& key);

  // The file's text: pretty-printed, two-space indent, no final line break.
  std::string to_json() const;
};

}  // namespace vl_session::connect
