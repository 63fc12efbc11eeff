#include "vl_core/identity.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vl_core/debug.h"
#include "vl_core/files.h"
#include "vl_core/hex.h"
#include "vl_core/json.h"
#include "vl_core/labels.h"

namespace vl_core {

namespace {

constexpr uint32_t CURRENT_VERSION = 2;
constexpr const char* PROTECT_FAILED = "Windows DPAPI could not protect the device identity";
// Marks a blob made by this layer: four letters and a format number.
constexpr uint8_t BLOB_MAGIC[] = {'V', 'L', 'X', 'P', 1};

// Serialises every read-then-write of identity files within the process.
std::mutex& identity_mutex() {
  static std::mutex m;
  return m;
}

Error io_at(const std::filesystem::path& p, std::error_code ec) {
  return Error::io(p.string() + ": " + ec.message());
}

Status<Error> save_unlocked(const Identity& identity, const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto ec = files::create_private_dirs(path.parent_path())) return fail(io_at(path.parent_path(), ec));
  }
  VL_TRY(std::vector<uint8_t> blob, identity::dpapi(identity.secret, true));
  std::string text;
  json::Writer w(text, json::Writer::Style::Pretty);
  w.begin_object().member_u("version", CURRENT_VERSION).member("protected_secret", hex_encode(blob)).key("id");
  if (identity.id)
    w.number(*identity.id);
  else
    w.null();
  w.end_object();
  crypto::cleanse(blob);
  auto ec = files::replace_private(path, text);
  crypto::cleanse(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  if (ec) return fail(io_at(path, ec));
  return ok_unit;
}

Identity from_secret(const crypto::Key32& secret, std::optional<uint32_t> id) {
  Identity out;
  out.secret = secret;
  out.public_key.bytes = crypto::x25519_public(secret);
  out.id = id;
  return out;
}

uint32_t normalise_id(uint32_t id) {
  uint32_t r = id % 1000000000;
  return r < 100000000 ? r + 100000000 : r;
}

Result<crypto::Key32, Error> secret_of(const StoredIdentity& s) {
  if (s.protected_secret) {
    auto blob = hex_decode(*s.protected_secret);
    if (!blob) return fail(Error::invalid("protected identity is malformed"));
    VL_TRY(std::vector<uint8_t> plain, identity::dpapi(*blob, false));
    crypto::Key32 out{};
    const bool right = plain.size() == out.size();
    if (right) std::memcpy(out.data(), plain.data(), out.size());
    crypto::cleanse(plain);
    if (!right) return fail(Error::invalid("identity secret has the wrong length"));
    return out;
  }
  if (s.secret) {
    auto key = hex_decode32(*s.secret);
    if (!key) return fail(Error::invalid("identity secret is malformed"));
    return *key;
  }
  return fail(Error::invalid("identity contains no private key"));
}

}  // namespace

// ---- DeviceKey / DeviceId ----

std::string DeviceKey::fingerprint() const {
  const auto d = crypto::blake3(bytes);
  const std::string h = hex_encode(std::span(d).first(6));
  return h.substr(0, 4) + "-" + h.substr(4, 4) + "-" + h.substr(8, 4);
}

uint32_t DeviceKey::proposed_id() const {
  const auto d = crypto::blake3(bytes);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | d[static_cast<size_t>(i)];
  return static_cast<uint32_t>(labels::DEVICE_ID_BASE + v % labels::DEVICE_ID_SPAN);
}

std::string DeviceKey::hex() const { return hex_encode(bytes); }

Result<DeviceKey, Error> DeviceKey::parse_hex(std::string_view text) {
  auto key = hex_decode32(text);
  if (!key) return fail(Error::invalid("device key must be 64 hex characters"));
  return DeviceKey{*key};
}

Result<DeviceId, Error> DeviceId::parse(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() != 9)
    return fail(Error::invalid("an ID is 9 digits; got " + std::to_string(digits.size()) + " in " + debug_quote(text)));
  if (digits[0] == '0') return fail(Error::invalid("an ID cannot start with 0"));
  return DeviceId{static_cast<uint32_t>(std::stoul(digits))};
}

std::string DeviceId::display(uint32_t id) {
  const std::string s = std::to_string(id);
  if (s.size() != 9) return s;
  return s.substr(0, 3) + " " + s.substr(3, 3) + " " + s.substr(6, 3);
}

// ---- The identity file ----

Result<StoredIdentity, Error> StoredIdentity::parse(std::string_view text) {
  static constexpr json::Field FIELDS[] = {{"version"},
                                           {"secret", json::Presence::Optional},
                                           {"protected_secret", json::Presence::Optional},
                                           {"id", json::Presence::Optional}};
  auto read = [&]() -> json::JResult<StoredIdentity> {
    VL_TRY(json::Value v, json::parse(text));
    StoredIdentity s;
    auto string_of = [](json::Value& x) { return json::read_string(x, true); };
    VL_TRY_STATUS(json::read_record(
        std::move(v), FIELDS, "struct StoredIdentity", "struct StoredIdentity with 4 elements",
        [&](size_t i, json::Value& f) -> json::JStatus {
          switch (i) {
            case 0: return json::assign(s.version, json::read_u32(f, true));
            case 1: return json::assign(s.secret, json::read_optional<std::string>(f, string_of));
            case 2: return json::assign(s.protected_secret, json::read_optional<std::string>(f, string_of));
            default:
              return json::assign(s.id, json::read_optional<uint32_t>(f, [](json::Value& x) { return json::read_u32(x, true); }));
          }
        },
        true));
    return s;
  };
  auto r = read();
  if (!r) return fail(Error::invalid("identity file unreadable: " + r.error().text()));
  return std::move(r).value();
}

std::filesystem::path Identity::default_path() {
  std::filesystem::path base = ".";
  for (const char* var : {"PROGRAMDATA", "HOME"}) {
    const char* v = std::getenv(var);
    if (v && json::is_valid_utf8(v)) {
      base = v;
      break;
    }
  }
  return base / "vlx" / "identity.json";
}

Identity Identity::generate() {
  crypto::Key32 secret{};
  crypto::random_bytes(secret);
  secret[0] &= 248;
  secret[31] &= 127;
  secret[31] |= 64;
  Identity out = from_secret(secret, std::nullopt);
  crypto::cleanse(secret);
  return out;
}

Status<Error> Identity::save(const Identity& identity, const std::filesystem::path& path) {
  std::lock_guard lock(identity_mutex());
  return save_unlocked(identity, path);
}

Result<Identity, Error> Identity::load_or_create(const std::filesystem::path& path) {
  std::lock_guard lock(identity_mutex());
  auto content = files::read_whole(path);
  if (!content) {
    if (content.error() != std::errc::no_such_file_or_directory) return fail(io_at(path, content.error()));
    Identity fresh = generate();
    VL_TRY_STATUS(save_unlocked(fresh, path));
    return fresh;
  }
  auto stored = StoredIdentity::parse(*content);
  crypto::cleanse(std::span(reinterpret_cast<uint8_t*>(content->data()), content->size()));
  if (!stored) return fail(std::move(stored).error());
  if (stored->version != 1 && stored->version != 2)
    return fail(Error::invalid("identity file version " + std::to_string(stored->version) + " is not supported"));
  VL_TRY(crypto::Key32 secret, secret_of(*stored));
  std::optional<uint32_t> id;
  if (stored->id) id = normalise_id(*stored->id);
  Identity out = from_secret(secret, id);
  crypto::cleanse(secret);
  if (stored->version == 1) VL_TRY_STATUS(save_unlocked(out, path));
  return out;
}

// ---- The protection layer ----

Result<std::vector<uint8_t>, Error> identity::dpapi(std::span<const uint8_t> data, bool protect) {
  constexpr size_t M = sizeof BLOB_MAGIC;
  if (protect) {
    std::vector<uint8_t> out(BLOB_MAGIC, BLOB_MAGIC + M);
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }
  if (data.size() < M || std::memcmp(data.data(), BLOB_MAGIC, M) != 0) return fail(Error::io(PROTECT_FAILED));
  return std::vector<uint8_t>(data.begin() + M, data.end());
}

}  // namespace vl_core
