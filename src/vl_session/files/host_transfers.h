#pragma once
// The host's half of files inside a session: uploads from the viewer saved
// into the receive folder and reported as events, files the host's user
// pushes sent once the viewer accepts them, and every request to browse or
// fetch this computer's files refused with one privacy text. Used only on
// the host loop's task, one call at a time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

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
  HostTransfers(std::optional<HostFiles> files, Grants grants, stream::MsgSender writer, vl_core::StopFlag stop,
                std::shared_ptr<HostSendState> state, DoneSink done);
  ~HostTransfers();

  // Handles the eight transfer commands (true); false for any other.
  bool command(const vl_proto::remote::DesktopCommand& cmd);
  void chunk(uint64_t transfer, std::span<const uint8_t> data);
  void host_msg(HostMsg m);
  void sent(uint64_t id, SendResult result);
  // The session's end: open uploads removed, pushed files failed, nothing sent.
  void close();

 private:
  struct Upload {
    Receiving receiving;
    std::string name;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point last_progress;
  };
  void send(const vl_proto::remote::DesktopEvent& e);
  void emit(Event e);
  void upload_start(const vl_proto::remote::DesktopCommand::UploadStart& u);
  void upload_end(const vl_proto::remote::DesktopCommand::UploadEnd& u);
  void refuse(uint64_t transfer, const vl_core::AnyError& why);

  std::optional<HostFiles> files_;
  Grants grants_;
  stream::MsgSender writer_;
  std::shared_ptr<HostSendState> state_;
  std::optional<Outbound<HostSendState>> outbound_;
  std::map<uint64_t, Upload> uploads_;
};

}  // namespace vl_session::files
