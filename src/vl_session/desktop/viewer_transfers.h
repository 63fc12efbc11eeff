#pragma once
// The viewer's half of files inside a session: uploads the user sends are
// brought to their end as the host answers, and files the host pushes are
// taken (once this side said it accepts them), written, acknowledged,
// checked and saved into the download folder. Used only on the viewer
// loop's task, one call at a time. Trouble ends the file, never the session.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "vl_proto/remote/messages.h"
#include "vl_session/desktop/remote_view.h"
#include "vl_session/stream/stream.h"
#include "vl_session/files/outbound.h"
#include "vl_session/files/receiving.h"

namespace vl_session::desktop {

// At most this many files from the host are open at once.
inline constexpr size_t MAX_INCOMING = 6;
inline constexpr uint64_t VIEWER_ACK_EVERY = 262'144;
// At most this many rows of files from the host are kept, the open ones
// (at most MAX_INCOMING) among them; the oldest finished go first. A host may offer files without end, and each offer it
// makes after this side accepts sends makes a row.
inline constexpr size_t MAX_HOST_ROWS = 256;
inline constexpr const char* UNEXPECTED_FILE = "unexpected file";
inline constexpr const char* TOO_MANY_FILES = "too many files at once; try again in a moment";
inline constexpr const char* USER_CANCELLED = "They cancelled it.";
inline constexpr const char* UNREADABLE_FILE = "the file cannot be read";

// Bytes free for an unprivileged writer in `dir`, or nothing when the system
// cannot say.
std::optional<uint64_t> free_space(const std::filesystem::path& dir);

class ViewerTransfers {
 public:
  ViewerTransfers(std::filesystem::path dir, std::shared_ptr<RemoteView> view, stream::MsgSender writer,
                  vl_core::StopFlag stop, std::shared_ptr<std::atomic<uint64_t>> next_id, files::DoneSink done);
  ~ViewerTransfers();

  files::Outbound<RemoteView>& outbound() { return outbound_; }

  void send(const vl_proto::remote::DesktopCommand& c);
  void hello(bool sends_files);
  // Handles a transfer event (true); false for hello, clipboard and notice.
  bool event(const vl_proto::remote::DesktopEvent& e);
  void chunk(uint64_t transfer, std::span<const uint8_t> data);
  // The user cancelled the row with this id.
  void cancel(uint64_t row);
  // A "file-send" thread's result.
  void upload_finished(uint64_t row, files::SendResult result);
  // The session is ending: nothing more is sent.
  void close();

  // Where the free space of the download folder is learnt (tests lie).
  void set_free_space(std::optional<uint64_t> (*probe)(const std::filesystem::path&)) { free_space_ = probe; }

 private:
  struct Incoming {
    files::Receiving receiving;
    uint64_t row;
  };
  void send_start(const vl_proto::remote::DesktopEvent::SendStart& s);
  void send_end(const vl_proto::remote::DesktopEvent::SendEnd& s);
  void refuse_incoming(uint64_t transfer, uint64_t row, const std::string& text);
  // Adds the row of a file from the host, letting the oldest finished ones go.
  void add_host_row(files::FileTransfer row);

  std::filesystem::path dir_;
  std::shared_ptr<RemoteView> view_;
  stream::MsgSender writer_;
  std::shared_ptr<std::atomic<uint64_t>> next_id_;
  files::Outbound<RemoteView> outbound_;
  std::map<uint64_t, Incoming> incoming_;
  std::deque<uint64_t> host_rows_;  // ids of the rows of files from the host, oldest first
  bool accepting_ = false;
  std::optional<uint64_t> (*free_space_)(const std::filesystem::path&) = free_space;
};

}  // namespace vl_session::desktop
