#pragma once
// What the main window uses of an outgoing remote session: its partner, its
// status, the two ways to end it, and the body of its window. The session
// window itself lives in vlx_desk/remote; tests start doubles through the
// same `SessionStarter`.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vl_session/connect/connect.h"
#include "vlx_desk/lock.h"

namespace vlx_desk::remote {
class SessionWindow;
}

namespace vlx_desk::app {

enum class SessionStatus : uint8_t { Connecting, Connected, Ended };
inline constexpr const char* STATUS_LABELS[] = {"Connecting", "Connected", "Ended"};

class RemoteSession {
 public:
  virtual ~RemoteSession() = default;
  // The session's number (first value 1); its window id derives from it.
  virtual uint64_t uid() const = 0;
  // The partner's ID as shown: "123 456 789".
  virtual const std::string& partner() const = 0;
  virtual SessionStatus status() const = 0;
  // The verification code while the partner has not answered yet; none
  // before the channel is secured and once the attempt is over.
  virtual std::optional<std::string> waiting_code() const { return std::nullopt; }
  // Key-up for held modifiers and button-up for held buttons on the partner's side.
  virtual void release_all() = 0;
  // Raises the viewer's stop flag and the session-over flag.
  virtual void disconnect() = 0;
  // One frame of the session's own window; nothing once `closed` is set.
  virtual void show(remote::SessionWindow&, std::atomic<bool>& closed) { (void)closed; }
};

using SharedSession = std::shared_ptr<Locked<std::unique_ptr<RemoteSession>>>;

struct OpenSession {
  SharedSession session;
  unsigned viewport = 0;  // window id from ("remote-session", uid)
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
};

// Starts a session for a checked target; the sink reports its connection.
using SessionStarter =
    std::function<std::unique_ptr<RemoteSession>(const vl_session::connect::Target&, vl_session::EventSink)>;

// The first open session for `id` that has not ended.
const OpenSession* session_for(const std::vector<OpenSession>& sessions, uint32_t id);

// Disconnect from the sessions card: release held input, stop, mark closed.
void disconnect(const OpenSession& s);

// One row of the sessions card, copied under the session's lock.
struct SessionRow {
  std::string partner;
  SessionStatus status = SessionStatus::Connecting;
};
std::vector<SessionRow> session_rows(const std::vector<OpenSession>& sessions);

// The code of the newest open session still waiting for its partner's answer.
std::optional<std::string> waiting_code(const std::vector<OpenSession>& sessions);

}  // namespace vlx_desk::app
