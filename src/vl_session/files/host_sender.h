#pragma once
// The pair through which the application pushes files to a partner that
// controls this computer: the application holds the `HostSender`, the host
// session the `HostOutbox`. Both ends share one request queue.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vl_session::files {

struct SendRequest {
  uint64_t id = 0;
  std::filesystem::path path;
  std::string name;  // where the peer stores it, "/" separated
};
struct CancelRequest {
  uint64_t id = 0;
};
using HostRequest = std::variant<SendRequest, CancelRequest>;

namespace detail {
struct HostShared {
  std::mutex mu;  // guards everything below but next_id
  std::deque<HostRequest> queue;
  bool host_alive = true;
  bool can_send = false;
  std::atomic<uint64_t> next_id{1};
};
}  // namespace detail

class HostOutbox;

// Cheap to copy; every copy addresses the same host session.
class HostSender {
 public:
  // Queues a file for the peer and returns its transfer id; dropped silently
  // once the host session has ended.
  uint64_t send(std::filesystem::path path, std::string name) const;
  // Asks the session to cancel a transfer; dropped silently after the session.
  void cancel(uint64_t id) const;
  // True once the viewer said it accepts files, and while the session lasts.
  bool can_send() const;

 private:
  friend std::pair<HostSender, HostOutbox> host_sender();
  explicit HostSender(std::shared_ptr<detail::HostShared> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::HostShared> s_;
};

// The host session's end. Dropping it ends the session's side: later sends
// from the application reach nobody.
class HostOutbox {
 public:
  HostOutbox(HostOutbox&&) noexcept = default;
  HostOutbox& operator=(HostOutbox&&) noexcept;
  ~HostOutbox();

  std::optional<HostRequest> try_pop();
  void set_can_send(bool yes);

 private:
  friend std::pair<HostSender, HostOutbox> host_sender();
  explicit HostOutbox(std::shared_ptr<detail::HostShared> s) : s_(std::move(s)) {}
  void close();
  std::shared_ptr<detail::HostShared> s_;
};

// A fresh pair: no requests, not accepting sends, transfer ids from 1.
std::pair<HostSender, HostOutbox> host_sender();

}  // namespace vl_session::files
