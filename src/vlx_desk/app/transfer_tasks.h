#pragma once
// The Connect card's transfer tasks over `connect::run`, on the application's
// run time: the send queue (the paths the user picked, kept sorted and free
// of repeats, and the shared record of its latest run) with its send task,
// and the download task that fetches one shared file.
#include <asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vl_session/connect/connect.h"
#include "vl_session/connect/upload_queue.h"
#include "vl_session/events.h"
#include "vl_session/session/transfer_job.h"
#include "vlx_desk/app/overlay_rules.h"

namespace vlx_desk::app {

// Appends, then sorts by path components (each compared by its bytes) and
// drops repeats. Only '/' separates components here: '\' is an ordinary byte
// of a Linux file name, so "a\b" and "a/b" are different paths. A trailing
// '/' makes no difference.
void add_paths(std::vector<std::filesystem::path>& queue, std::vector<std::filesystem::path> more);

// The latest run of the send queue, shared by the window and the send task.
struct QueueRun {
  vl_session::session::TransferControl control;  // pause and cancel, the same flags every job tests
  size_t total = 0;
  std::atomic<size_t> done{0};
  std::atomic<bool> running{true};
  // The run stopped because a file's connection dropped: that file did not
  // arrive and is not counted as done.
  std::atomic<bool> interrupted{false};
  // How far the file being sent has come, as its last report said: from its
  // last chunk on a pause asked for no longer holds it (`past_pauses`), and
  // once everything has gone the card says what the file waits for. The job
  // reports the partner's check or the relay's word only while the
  // connection lives.
  std::atomic<vl_session::Event::Stage> stage{vl_session::Event::Stage::Sending};

  explicit QueueRun(size_t files) : total(files) {}
};

// What the queue card draws this frame; `drop` means the finished run is let go.
struct QueueCardView {
  bool drop = false;
  bool visible = false;
  std::string title = "Sending";     // or how the run ended: failed, cancelled, interrupted
  Tone tone = Tone::Accent;          // the bar's colour, the state's
  size_t shown = 0;                  // min(done, total)
  size_t total = 0;
  bool buttons = false;              // Pause/Resume and Cancel, only while running
  bool paused = false;
  float fraction = 1.0f;
  std::string note;                  // line under the bar, or empty
  Tone note_tone = Tone::Amber;
};
QueueCardView queue_card_view(const QueueRun* run);

// Everything a send task needs, moved into it.
struct SendJob {
  std::filesystem::path identity_path;
  std::vector<vl_session::connect::QueuedFile> files;
  std::string password;
  std::string display_name;
  std::optional<std::string> relay;
  std::optional<asio::ip::tcp::endpoint> addr;
  uint32_t id = 0;
  vl_session::EventSink sink;
  std::shared_ptr<QueueRun> run;
  vl_session::connect::Surroundings around;  // the program keeps the defaults
  std::optional<uint32_t> fail_after;         // tests only: the link drops after that many chunks
};

struct DownloadJob {
  std::filesystem::path identity_path;
  std::string password;
  std::string display_name;
  std::string remote_path;
  std::filesystem::path folder;
  std::optional<std::string> relay;
  std::optional<asio::ip::tcp::endpoint> addr;
  uint32_t id = 0;
  vl_session::EventSink sink;
  vl_session::connect::Surroundings around;
};

// One past the last file of the group that opens at `start` in a queue of
// `count` files: up to `connect::MAX_SEND_GROUP` files, and never a later
// group of one file alone (a request naming one file is no group, and the
// partner would not take it on the group's password once the code rotated).
size_t send_group_end(size_t start, size_t count);

// Sends the files one connection each, in order, the partner asked once per
// group (`send_group_end`), each file of a group reported with the code of the
// connection on which the group was accepted; stops at the first failure
// (reported as TransferFailed with the whole cause chain), at a cancel, or at
// a file whose connection dropped. `running` is false when it returns.
asio::awaitable<void> send_task(SendJob job);

// Fetches one file; a failure is reported as Error with the whole chain.
asio::awaitable<void> download_task(DownloadJob job);

}  // namespace vlx_desk::app
