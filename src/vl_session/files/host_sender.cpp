#include "vl_session/files/host_sender.h"

namespace vl_session::files {

uint64_t HostSender::send(std::filesystem::path path, std::string name) const {
  const uint64_t id = s_->next_id.fetch_add(1);
  std::lock_guard lock(s_->mu);
  if (s_->host_alive) s_->queue.push_back(SendRequest{id, std::move(path), std::move(name)});
  return id;
}

void HostSender::cancel(uint64_t id) const {
  std::lock_guard lock(s_->mu);
  if (s_->host_alive) s_->queue.push_back(CancelRequest{id});
}

bool HostSender::can_send() const {
  std::lock_guard lock(s_->mu);
  return s_->host_alive && s_->can_send;
}

HostOutbox& HostOutbox::operator=(HostOutbox&& o) noexcept {
  if (this != &o) {
    close();
    s_ = std::move(o.s_);
  }
  return *this;
}

HostOutbox::~HostOutbox() { close(); }

void HostOutbox::close() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->host_alive = false;
  s_->can_send = false;
  s_->queue.clear();
}

std::optional<HostRequest> HostOutbox::try_pop() {
  std::lock_guard lock(s_->mu);
  if (s_->queue.empty()) return std::nullopt;
  HostRequest r = std::move(s_->queue.front());
  s_->queue.pop_front();
  return r;
}

void HostOutbox::set_can_send(bool yes) {
  std::lock_guard lock(s_->mu);
  s_->can_send = yes;
}

std::pair<HostSender, HostOutbox> host_sender() {
  auto s = std::make_shared<detail::HostShared>();
  return {HostSender(s), HostOutbox(s)};
}

}  // namespace vl_session::files
