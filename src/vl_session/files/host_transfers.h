#pragma once
// The host's half of files inside a session: uploads from the viewer saved
// into the receive folder and reported as events, files the host's user
// pushes sent once the viewer accepts them, and every request to browse or
// fetch this computer's files refused with one privacy text. Used only on
// the host loop's task, one call at a time.
//
// An upload's data is written, hashed and acknowledged by a store task on a
// second worker of the run time, so that the loop's worker goes on opening
// the next records while the last piece reaches the disk. The loop checks
// names and opens the partial file itself; then the store takes the upload's
// pieces, its end or its cancel in the order the viewer sent them. A piece
// keeps its reader permit until it is written, so the pieces between the
// stream and the disk stay within the reader's budget, and the viewer's
// window moves only with bytes that are written.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "vl_core/async/semaphore.h"
#include "vl_proto/remote/messages.h"
#include "vl_session/stream/stream.h"
#include "vl_session/events.h"
#include "vl_session/files/host_sender.h"
#include "vl_session/files/outbound.h"
#include "vl_session/files/receiving.h"

namespace vl_session::files {

inline constexpr const char* PRIVACY_TEXT =
    "For privacy, Vorlan doesn't show this computer's folders to the other side. Ask the person there to send you "
    "the file.";
inline constexpr size_t MAX_UPLOADS = 6;
inline constexpr uint64_t ACK_EVERY = 262'144;
// The row of a file pushed before the viewer said it takes files.
inline constexpr const char* NOT_ACCEPTED = "the other side does not accept files";

// Where uploads go, and who hears of them.
struct HostFiles {
  std::filesystem::path dir;
  std::optional<EventSink> sink;
};

class HostTransfers {
 public:
  // With `state`, pushed files are sent through an outbound queue whose
  // threads report to `done`.
  // The store task starts on the worker beside `ex`'s at the first upload.
  HostTransfers(const asio::any_io_executor& ex, std::optional<HostFiles> files, Grants grants,
                stream::MsgSender writer, vl_core::StopFlag stop, std::shared_ptr<HostSendState> state,
                DoneSink done);
  // Without `close`, the store removes the open partial files quietly.
  ~HostTransfers();

  // Handles the eight transfer commands (true); false for any other.
  bool command(const vl_proto::remote::DesktopCommand& cmd);
  // One `KIND_CHUNK` message: `data` views `body`, and `held` (the reader's
  // permit) is let go once the data is written.
  void chunk(uint64_t transfer, std::vector<uint8_t> body, std::span<const uint8_t> data,
             vl_core::async::Semaphore::Permit held);
  void host_msg(HostMsg m);
  void sent(uint64_t id, SendResult result);
  // The session's end: open uploads removed, pushed files failed, nothing sent.
  void close();
  // After `close`: the store has removed the open uploads and told of them.
  asio::awaitable<void> closed();

  struct Store;

 private:
  // What the loop knows of an open upload; the store holds its file.
  struct Upload {
    std::string name;
    // Set by the store when a write failed and it ended the upload.
    std::shared_ptr<std::atomic<bool>> failed;
  };
  void send(const vl_proto::remote::DesktopEvent& e);
  void emit(Event e);
  void upload_start(const vl_proto::remote::DesktopCommand::UploadStart& u);
  void upload_end(const vl_proto::remote::DesktopCommand::UploadEnd& u);
  void refuse(uint64_t transfer, const vl_core::AnyError& why);
  Store& store();

  asio::any_io_executor ex_;
  std::optional<HostFiles> files_;
  Grants grants_;
  stream::MsgSender writer_;
  std::shared_ptr<HostSendState> state_;
  std::optional<Outbound<HostSendState>> outbound_;
  std::map<uint64_t, Upload> uploads_;
  std::shared_ptr<Store> store_;
};

}  // namespace vl_session::files
