#include "vlx_desk/app/remote_sessions.h"

#include "vl_core/identity.h"

namespace vlx_desk::app {

const OpenSession* session_for(const std::vector<OpenSession>& sessions, uint32_t id) {
  const std::string text = vl_core::DeviceId::display(id);
  for (const auto& s : sessions) {
    if (s.closed->load()) continue;
    auto locked = s.session->lock();
    const auto& rs = **locked;
    if (rs.partner() == text && rs.status() != SessionStatus::Ended) return &s;
  }
  return nullptr;
}

void disconnect(const OpenSession& s) {
  {
    auto locked = s.session->lock();
    (*locked)->release_all();
    (*locked)->disconnect();
  }
  s.closed->store(true);
}

std::vector<SessionRow> session_rows(const std::vector<OpenSession>& sessions) {
  std::vector<SessionRow> rows;
  for (const auto& s : sessions) {
    auto locked = s.session->lock();
    rows.push_back(SessionRow{(*locked)->partner(), (*locked)->status()});
  }
  return rows;
}

std::optional<std::string> waiting_code(const std::vector<OpenSession>& sessions) {
  for (auto s = sessions.rbegin(); s != sessions.rend(); ++s) {
    if (s->closed->load()) continue;
    auto locked = s->session->lock();
    if (auto code = (*locked)->waiting_code()) return code;
  }
  return std::nullopt;
}

}  // namespace vlx_desk::app
