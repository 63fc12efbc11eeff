#pragma once
// The pair through which the application pushes files to a partner that
// controls this computer: the application holds the `HostSender`, the host
// session the `HostOutbox`. Both share the table of pushed files.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vl_session/files/board.h"
#include "vl_session/files/outbound.h"

namespace vl_session::files {

// A message from the application to the running session.
struct HostMsg {
  struct Send {
    SendJob job;
  };
  struct Cancel {
    uint64_t id = 0;
  };
  std::variant<Send, Cancel> v;
};

// Why a file handed over when no session can take it gets a failed row.
inline constexpr const char* SESSION_ENDED = "the session ended";

// The host's transfer table and the session's end of the message queue.
// `mu` guards everything; it is held for single reads and row changes only.
struct HostSendState {
  std::mutex mu;
  Rows rows;
  bool accepts = false;
  // The session's intake while one runs (set by `HostOutbox::attach`).
  std::function<bool(HostMsg)> deliver;
  std::deque<HostMsg> pending;  // handed over before the session took the outbox
  bool closed = false;

  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(mu);
    return f(rows);
  }
  // Whether the viewer takes pushed files (set when it says so, cleared at the end).
  void set_accepts(bool yes) {
    std::lock_guard lock(mu);
    accepts = yes;
  }
};

class HostOutbox;

// Cheap to copy; every copy addresses the same host session.
class HostSender {
 public:
  // Hands a file to the session and returns its transfer id (ids start at 1).
  // Once the session has ended the file gets a Failed row at once.
  uint64_t send(std::filesystem::path path, std::string name) const;
  // Asks the session to cancel a pushed file; nothing once it has ended.
  void cancel(uint64_t id) const;
  // True once the viewer said it accepts files, until the session ends.
  bool can_send() const;
  // A copy of the rows.
  std::vector<FileTransfer> transfers() const;
  // Removes the Done, Failed and Cancelled rows.
  void clear_finished() const;

 private:
  friend std::pair<HostSender, HostOutbox> host_sender();
  HostSender(std::shared_ptr<HostSendState> s, std::shared_ptr<std::atomic<uint64_t>> next)
      : s_(std::move(s)), next_id_(std::move(next)) {}
  void post(HostMsg m) const;
  std::shared_ptr<HostSendState> s_;
  std::shared_ptr<std::atomic<uint64_t>> next_id_;
};

// The host session's end. Dropping it (or `close`) ends the session's side.
class HostOutbox {
 public:
  HostOutbox(HostOutbox&&) noexcept = default;
  HostOutbox& operator=(HostOutbox&& o) noexcept;
  ~HostOutbox();

  // Routes every message, the ones already handed over first, to `deliver`,
  // which must not wait; a message it refuses is treated as after the end.
  void attach(std::function<bool(HostMsg)> deliver);
  // No more messages; later sends fail their rows.
  void close();
  const std::shared_ptr<HostSendState>& state() const { return s_; }

 private:
  friend std::pair<HostSender, HostOutbox> host_sender();
  explicit HostOutbox(std::shared_ptr<HostSendState> s) : s_(std::move(s)) {}
  std::shared_ptr<HostSendState> s_;
};

// A fresh pair: no rows, not accepting sends, transfer ids from 1.
std::pair<HostSender, HostOutbox> host_sender();

}  // namespace vl_session::files
