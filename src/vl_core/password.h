#pragma once
// The agent's passwords: the one-time code it shows, and the unattended
// password kept only as an Argon2 hash.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vl_core {

// The result of a password check.
struct Verdict {
  enum Kind : uint8_t { Ok, Wrong, Expired, Locked };
  Kind kind = Ok;
  uint32_t attempts_left = 0;  // Wrong only

  static Verdict wrong(uint32_t left) { return {Wrong, left}; }
  // "Ok", "Wrong { attempts_left: 3 }", "Expired", "Locked".
  std::string debug() const;
  bool operator==(const Verdict&) const = default;
};

class OneTimeCode {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t LENGTH = 8;
  static constexpr Clock::duration LIFETIME = std::chrono::seconds(300);
  static constexpr uint32_t MAX_FAILURES = 5;

  // Eight uniformly drawn digits, created now.
  static OneTimeCode generate();
  // For a code given out earlier (and for tests).
  OneTimeCode(std::string code, Clock::time_point created) : code(std::move(code)), created(created) {}

  // "1234-5678".
  std::string display() const;
  // Expired past 300 s (exactly 300 s is valid), Locked after five counted
  // misses, else compares the typed letters and digits in constant time.
  // Changes `failures`: the owner serialises checks.
  Verdict verify(std::string_view typed) { return verify(typed, Clock::now()); }
  Verdict verify(std::string_view typed, Clock::time_point now);
  // The typed text as the check reads it: its letters, upper-cased, and digits.
  static std::string normalise(std::string_view typed);

  std::string code;
  Clock::time_point created;
  uint32_t failures = 0;
};

struct UnattendedPassword {
  // An Argon2 PHC string: $argon2id$v=19$m=..,t=..,p=..$salt$hash.
  std::string hash;

  // True when `typed`, exactly as given, hashes to the stored hash. Every
  // problem with the stored string gives false.
  bool verify(std::string_view typed) const;
};

}  // namespace vl_core
