#include "vl_session/files/host_sender.h"

namespace vl_session::files {

namespace {
void fail_job(HostSendState& s, const HostMsg& m) {
  if (const auto* send = std::get_if<HostMsg::Send>(&m.v))
    s.rows.add(FileTransfer{RowState::failed(SESSION_ENDED), send->job.name, send->job.id, 0, 0, true});
}
}  // namespace

void HostSender::post(HostMsg m) const {
  std::lock_guard lock(s_->mu);
  if (s_->closed) {
    fail_job(*s_, m);
    return;
  }
  if (!s_->deliver) {
    s_->pending.push_back(std::move(m));
    return;
  }
  HostMsg copy = m;
  if (!s_->deliver(std::move(m))) fail_job(*s_, copy);
}

uint64_t HostSender::send(std::filesystem::path path, std::string name) const {
  const uint64_t id = next_id_->fetch_add(1);
  post(HostMsg{HostMsg::Send{SendJob{std::move(path), std::move(name), id}}});
  return id;
}

void HostSender::cancel(uint64_t id) const { post(HostMsg{HostMsg::Cancel{id}}); }

bool HostSender::can_send() const {
  std::lock_guard lock(s_->mu);
  return s_->accepts;
}

std::vector<FileTransfer> HostSender::transfers() const {
  std::lock_guard lock(s_->mu);
  return s_->rows.copy();
}

void HostSender::clear_finished() const {
  std::lock_guard lock(s_->mu);
  s_->rows.erase_finished();
}

HostOutbox& HostOutbox::operator=(HostOutbox&& o) noexcept {
  if (this != &o) {
    close();
    s_ = std::move(o.s_);
  }
  return *this;
}

HostOutbox::~HostOutbox() { close(); }

void HostOutbox::attach(std::function<bool(HostMsg)> deliver) {
  std::lock_guard lock(s_->mu);
  if (s_->closed) return;
  s_->deliver = std::move(deliver);
  while (!s_->pending.empty()) {
    HostMsg m = std::move(s_->pending.front());
    s_->pending.pop_front();
    HostMsg copy = m;
    if (!s_->deliver(std::move(m))) fail_job(*s_, copy);
  }
}

void HostOutbox::close() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->closed = true;
  s_->accepts = false;
  s_->deliver = nullptr;
  for (const auto& m : s_->pending) fail_job(*s_, m);
  s_->pending.clear();
}

std::pair<HostSender, HostOutbox> host_sender() {
  auto s = std::make_shared<HostSendState>();
  auto next = std::make_shared<std::atomic<uint64_t>>(1);
  return {HostSender(s, next), HostOutbox(s)};
}

}  // namespace vl_session::files
