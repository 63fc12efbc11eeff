#include "vl_core/password.h"

#include <argon2.h>

#include <optional>
#include <vector>

#include "vl_core/crypto.h"

namespace vl_core {

std::string Verdict::debug() const {
  switch (kind) {
    case Ok: return "Ok";
    case Wrong: return "Wrong { attempts_left: " + std::to_string(attempts_left) + " }";
    case Expired: return "Expired";
    case Locked: return "Locked";
  }
  return {};
}

OneTimeCode OneTimeCode::generate() {
  std::string code(LENGTH, '0');
  for (auto& c : code) c = static_cast<char>('0' + crypto::random_below(10));
  return OneTimeCode(std::move(code), Clock::now());
}

std::string OneTimeCode::display() const {
  if (code.size() < 4) return code;
  return code.substr(0, 4) + "-" + code.substr(4);
}

std::string OneTimeCode::normalise(std::string_view typed) {
  std::string norm;
  for (char c : typed) {
    if (c >= 'a' && c <= 'z')
      norm += static_cast<char>(c - 'a' + 'A');
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      norm += c;
  }
  return norm;
}

Verdict OneTimeCode::verify(std::string_view typed, Clock::time_point now) {
  const auto elapsed = now > created ? now - created : Clock::duration::zero();
  if (elapsed > LIFETIME) return {Verdict::Expired};
  if (failures >= MAX_FAILURES) return {Verdict::Locked};
  ++failures;
  const std::string norm = normalise(typed);
  if (norm.size() != code.size()) return Verdict::wrong(MAX_FAILURES - failures);
  const bool same = crypto::ct_equal(std::span(reinterpret_cast<const uint8_t*>(norm.data()), norm.size()),
                                     std::span(reinterpret_cast<const uint8_t*>(code.data()), code.size()));
  if (!same) return Verdict::wrong(MAX_FAILURES - failures);
  failures = 0;
  return {Verdict::Ok};
}

// ---- Argon2 PHC strings ----

namespace {

struct Phc {
  argon2_type type = Argon2_id;
  uint32_t version = ARGON2_VERSION_13;
  uint32_t m = 0, t = 0, p = 0;
  std::vector<uint8_t> salt;
  std::vector<uint8_t> hash;
};

// Splits at '$' (the leading one removed by the caller).
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.push_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

// A PHC decimal: digits only, no leading zero, within u32.
std::optional<uint32_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// The PHC format's base64: standard alphabet, no padding, canonical last bits.
std::optional<std::vector<uint8_t>> b64(std::string_view s) {
  if (s.size() % 4 == 1) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = val(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  if (acc & ((1u << bits) - 1)) return std::nullopt;  // stray bits after the last byte
  return out;
}

std::optional<Phc> parse_phc(std::string_view s) {
  if (s.empty() || s[0] != '$') return std::nullopt;
  auto parts = split(s.substr(1), '$');
  Phc out;
  if (parts.size() != 4 && parts.size() != 5) return std::nullopt;
  if (parts[0] == "argon2id")
    out.type = Argon2_id;
  else if (parts[0] == "argon2i")
    out.type = Argon2_i;
  else if (parts[0] == "argon2d")
    out.type = Argon2_d;
  else
    return std::nullopt;
  size_t next = 1;
  if (parts.size() == 5) {
    if (parts[1].substr(0, 2) != "v=") return std::nullopt;
    auto v = decimal(parts[1].substr(2));
    if (!v || (*v != ARGON2_VERSION_10 && *v != ARGON2_VERSION_13)) return std::nullopt;
    out.version = *v;
    next = 2;
  }
  bool have_m = false, have_t = false, have_p = false;
  for (auto param : split(parts[next], ',')) {
    if (param.size() < 3 || param[1] != '=') return std::nullopt;
    auto v = decimal(param.substr(2));
    if (!v) return std::nullopt;
    bool* seen = nullptr;
    uint32_t* slot = nullptr;
    switch (param[0]) {
      case 'm': seen = &have_m, slot = &out.m; break;
      case 't': seen = &have_t, slot = &out.t; break;
      case 'p': seen = &have_p, slot = &out.p; break;
      default: return std::nullopt;
    }
    if (*seen) return std::nullopt;
    *seen = true;
    *slot = *v;
  }
  if (!have_m || !have_t || !have_p) return std::nullopt;
  auto salt = b64(parts[next + 1]);
  auto hash = b64(parts[next + 2]);
  if (!salt || !hash || salt->empty()) return std::nullopt;
  if (hash->size() < 10 || hash->size() > 64) return std::nullopt;
  out.salt = std::move(*salt);
  out.hash = std::move(*hash);
  return out;
}

}  // namespace

bool UnattendedPassword::verify(std::string_view typed) const {
  auto phc = parse_phc(hash);
  if (!phc) return false;
  std::vector<uint8_t> got(phc->hash.size());
  // libargon2 checks the parameters against the algorithm's limits itself.
  const int rc = argon2_hash(phc->t, phc->m, phc->p, typed.data(), typed.size(), phc->salt.data(), phc->salt.size(),
                             got.data(), got.size(), nullptr, 0, phc->type, phc->version);
  if (rc != ARGON2_OK) return false;
  return crypto::ct_equal(got, phc->hash);
}

}  // namespace vl_core
