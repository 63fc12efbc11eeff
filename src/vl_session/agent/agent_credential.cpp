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

}  // namespace vl_session::agent

namespace vl_session::agent {

namespace {

bool same_text(std::string_view a, std::string_view b) {
  return vl_core::crypto::ct_equal(std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size()),
                                   std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

}  // namespace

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
                                         std::vector<TransferSummary> rest, Clock::duration gap) {
  auto send = std::make_shared<Send>();
  send->key = key;
  send->password = std::string(password);
  send->rest = std::move(rest);
  send->gap = gap;
  Hold hold(send);
  std::lock_guard lock(mutex_);
  forget_ended(Clock::now());
  if (sends_.size() >= MAX_SENDS) sends_.erase(sends_.begin());
  sends_.push_back(std::move(send));
  return hold;
}

std::optional<AdmittedSends::Hold> AdmittedSends::claim(const vl_core::crypto::Key32& key,
                                                        std::string_view password, const TransferSummary& item) {
  std::lock_guard lock(mutex_);
  forget_ended(Clock::now());
  for (const auto& send : sends_) {
    if (send->key != key || !same_text(send->password, password)) continue;
    auto it = std::find_if(send->rest.begin(), send->rest.end(), [&](const TransferSummary& t) {
      return t.path == item.path && t.size == item.size;
    });
    if (it == send->rest.end()) continue;
    send->rest.erase(it);
    return Hold(send);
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
  std::lock_guard lock(mutex_);
  forget_ended(Clock::now());
  return std::any_of(sends_.begin(), sends_.end(), [&](const std::shared_ptr<Send>& s) {
    return s->key == key && same_text(s->password, password);
  });
}

}  // namespace vl_session::agent
