// The agent's password check: the one-time code, or the unattended password
// with its own count of failures and its lock.
#include "vl_session/agent/agent.h"

namespace vl_session::agent {

vl_core::Verdict Credential::verify(std::string_view typed) {
  if (!unattended) {
    if (!one_time_code) return vl_core::Verdict::wrong(0);
    // A shorter life is the same check made later.
    return one_time_code->verify(typed, std::chrono::steady_clock::now() +
                                            (vl_core::OneTimeCode::LIFETIME - code_lifetime));
  }
  const auto now = std::chrono::steady_clock::now();
  if (locked_until && *locked_until > now) return vl_core::Verdict{vl_core::Verdict::Locked};
  if (unattended->verify(typed)) {
    failures = 0;
    locked_until.reset();
    return vl_core::Verdict{vl_core::Verdict::Ok};
  }
  failures += 1;
  if (failures <= 4) return vl_core::Verdict::wrong(5 - failures);
  failures = 0;
  locked_until = now + lock_for;
  return vl_core::Verdict{vl_core::Verdict::Locked};
}

}  // namespace vl_session::agent
