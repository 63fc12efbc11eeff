// The agent's session permits, counted in all and per device.
#include <map>

#include "vl_session/agent/agent.h"

namespace vl_session::agent {

struct SessionPermits::State {
  State(size_t total, size_t per_device) : total(total), per_device(per_device) {}
  const size_t total;
  const size_t per_device;
  std::mutex mutex;
  size_t taken = 0;                                  // guarded by mutex
  std::map<vl_core::crypto::Key32, size_t> devices;  // guarded by mutex; only devices holding one
};

SessionPermits::SessionPermits(size_t total, size_t per_device)
    : state_(std::make_shared<State>(total, per_device)) {}

vl_core::Result<SessionPermits::Permit, SessionPermits::Refused> SessionPermits::try_acquire(
    const vl_core::crypto::Key32& device) {
  {
    std::lock_guard lock(state_->mutex);
    // The device's own share is told first: a free permit would not help it.
    const auto held = state_->devices.find(device);
    if (held != state_->devices.end() && held->second >= state_->per_device) return vl_core::fail(Refused::DeviceFull);
    if (state_->taken >= state_->total) return vl_core::fail(Refused::AllTaken);
    state_->taken += 1;
    state_->devices[device] += 1;
  }
  return Permit(state_, device);
}

SessionPermits::Permit::Permit(std::shared_ptr<State> state, const vl_core::crypto::Key32& device)
    : state_(std::move(state)), device_(device) {}

SessionPermits::Permit& SessionPermits::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    device_ = other.device_;
  }
  return *this;
}

SessionPermits::Permit::~Permit() { release(); }

void SessionPermits::Permit::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->taken -= 1;
    const auto held = state_->devices.find(device_);
    if (held != state_->devices.end() && --held->second == 0) state_->devices.erase(held);
  }
  state_.reset();
}

}  // namespace vl_session::agent
