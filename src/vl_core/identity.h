#pragma once
// The computer's long-lived identity (an X25519 key pair and its device ID),
// the identity file that keeps it, and the key and ID types derived from it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vl_core/crypto.h"
#include "vl_core/error.h"
#include "vl_core/result.h"

namespace vl_core {

// An X25519 public key.
struct DeviceKey {
  crypto::Key32 bytes{};

  // BLAKE3 of the key, first six bytes as "0a1b-2c3d-4e5f".
  std::string fingerprint() const;
  // The device ID that belongs to this key, in 100000000..=999999999.
  uint32_t proposed_id() const;
  // 64 lower-case hex digits.
  std::string hex() const;
  // Exactly 64 hex digits of either case, else
  // Invalid "device key must be 64 hex characters".
  [[nodiscard]] static Result<DeviceKey, Error> parse_hex(std::string_view text);

  bool operator==(const DeviceKey&) const = default;
};

// A nine-digit device ID as partners type and read it.
struct DeviceId {
  uint32_t value = 0;

  // Keeps the ASCII digits of `text`; there must be nine and the first not 0.
  [[nodiscard]] static Result<DeviceId, Error> parse(std::string_view text);
  // "123 456 789".
  static std::string display(uint32_t id);
  std::string display() const { return display(value); }

  bool operator==(const DeviceId&) const = default;
};

// What identity.json holds; exists only while the file is read or written.
struct StoredIdentity {
  uint32_t version = 0;
  std::optional<std::string> secret;
  std::optional<std::string> protected_secret;
  std::optional<uint32_t> id;

  // Invalid "identity file unreadable: {}" with the JSON reader's text,
  // which names the line and column.
  [[nodiscard]] static Result<StoredIdentity, Error> parse(std::string_view text);
};

struct Identity {
  std::optional<uint32_t> id;
  crypto::Key32 secret{};
  DeviceKey public_key;  // always X25519(secret, 9)

  Identity() = default;
  Identity(const Identity&) = default;
  Identity(Identity&&) = default;
  Identity& operator=(const Identity&) = default;
  Identity& operator=(Identity&&) = default;
  ~Identity() { crypto::cleanse(secret); }

  // PROGRAMDATA, else HOME, else "." ; then "vlx/identity.json".
  static std::filesystem::path default_path();
  // A new clamped key pair without an ID.
  static Identity generate();
  // Reads the file at `path`; a missing file gives a new identity, saved
  // there. A version 1 file is rewritten as version 2. An unreadable file is
  // reported and left untouched. Calls within one process are serialised, so
  // concurrent first-time callers end with the same key.
  [[nodiscard]] static Result<Identity, Error> load_or_create(const std::filesystem::path& path);
  // Writes the version 2 file: folders created 0700, the file 0600, replaced
  // through a temporary file and a rename.
  [[nodiscard]] static Status<Error> save(const Identity& identity, const std::filesystem::path& path);
};

namespace identity {

// Protects (or unprotects) the 32 secret bytes for the identity file. The
// protection on this platform is the file system's (the folder and the file
// are private to the user); the blob is a tagged copy of the bytes, opaque to
// the file format. Fails with Io "Windows DPAPI could not protect the device
// identity" for a blob this layer did not make.
[[nodiscard]] Result<std::vector<uint8_t>, Error> dpapi(std::span<const uint8_t> data, bool protect);

}  // namespace identity

}  // namespace vl_core
