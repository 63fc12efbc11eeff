// The agent's password check: the one-time code, or the unattended password
// with its own count of failures and its lock; and the sends accepted as a
// whole, whose further files need no new approval.
#include <algorithm>
#include <span>

#include "vl_core/crypto.h"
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

vl_core::Verdict Credential::standing() const {
  const bool locked = unattended ? locked_until && *locked_until > std::chrono::steady_clock::now()
                                 : !one_time_code || one_time_code->failures >= vl_core::OneTimeCode::MAX_FAILURES;
  return vl_core::Verdict{locked ? vl_core::Verdict::Locked : vl_core::Verdict::Ok};
}

}  // namespace vl_session::agent

namespace vl_session::agent {

AdmittedSends::AdmittedSends(bool exact) : exact_(exact) { vl_core::crypto::random_bytes(secret_); }

vl_core::crypto::Hash32 AdmittedSends::digest(std::string_view password) const {
  const std::string read = exact_ ? std::string() : vl_core::OneTimeCode::normalise(password);
  const std::string_view text = exact_ ? password : std::string_view(read);
  return vl_core::crypto::hmac_blake2s(secret_, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool AdmittedSends::Send::live(Clock::time_point now) const {
  return running.load() > 0 || now - Clock::time_point(Clock::duration(last.load())) <= gap;
}

AdmittedSends::Hold::Hold(std::shared_ptr<Send> send) : send_(std::move(send)) {
  send_->running.fetch_add(1);
  send_->last = Clock::now().time_since_epoch().count();
}

AdmittedSends::Hold& AdmittedSends::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    send_ = std::move(other.send_);
  }
  return *this;
}

AdmittedSends::Hold::~Hold() { release(); }

void AdmittedSends::Hold::release() {
  if (!send_) return;
  // The gap is counted from the end of the connection, so a large file does
  // not use up the time its successor has to ask.
  send_->last = Clock::now().time_since_epoch().count();
  send_->running.fetch_sub(1);
  send_.reset();
}

void AdmittedSends::forget_ended(Clock::time_point now) {
  std::erase_if(sends_, [now](const std::shared_ptr<Send>& s) { return !s->live(now); });
}

AdmittedSends::Hold AdmittedSends::admit(const vl_core::crypto::Key32& key, std::string_view password,
                                         std::string name, std::string code, std::vector<TransferSummary> rest,
                                         Clock::duration gap) {
  auto send = std::make_shared<Send>();
  send->key = key;
  send->password = digest(password);
  send->name = std::move(name);
  send->code = std::move(code);
  send->rest = std::move(rest);
  send->gap = gap;
  Hold hold(send);
  std::lock_guard lock(mutex_);
  forget_ended(Clock::now());
  if (sends_.size() >= MAX_SENDS) sends_.erase(sends_.begin());
  sends_.push_back(std::move(send));
  return hold;
}

std::optional<AdmittedSends::Claim> AdmittedSends::claim(const vl_core::crypto::Key32& key,
                                                         std::string_view password, const TransferSummary& item) {
  const auto typed = digest(password);
  std::lock_guard lock(mutex_);
  forget_ended(Clock::now());
  for (const auto& send : sends_) {
    if (send->key != key || !vl_core::crypto::ct_equal(send->password, typed)) continue;
    auto it = std::find_if(send->rest.begin(), send->rest.end(), [&](const TransferSummary& t) {
      return t.path == item.path && t.size == item.size;
    });
    if (it == send->rest.end()) continue;
    send->rest.erase(it);
    return Claim{Hold(send), send->name, send->code};
  }
  return std::nullopt;
}

void AdmittedSends::give_back(Hold& hold, TransferSummary item) {
  if (!hold.send_) return;
  {
    std::lock_guard lock(mutex_);
    hold.send_->rest.push_back(std::move(item));
  }
  hold.release();
}

bool AdmittedSends::knows(const vl_core::crypto::Key32& key, std::string_view password) {
  const auto typed = digest(password);
  std::lock_guard lock(mutex_);
  forget_ended(Clock::now());
  return std::any_of(sends_.begin(), sends_.end(), [&](const std::shared_ptr<Send>& s) {
    return s->key == key && vl_core::crypto::ct_equal(s->password, typed);
  });
}

}  // namespace vl_session::agent
