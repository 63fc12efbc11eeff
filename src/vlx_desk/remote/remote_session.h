#pragma once
// One outgoing remote-control session: the state of its native window, the
// task on the run time that connects and then runs the viewer loop, and the
// session's clipboard thread.
//
// Threads and locks. The record lives behind the main window's lock and is
// used only on the GUI thread. The session task writes only `phase` (its own
// lock); the viewer loop writes only the `RemoteView`. Nested locks are taken
// in the order record, phase, view; the view's lock is held only for short
// copies (never across a GL call, a send or a file operation).
#include <asio/any_io_executor.hpp>

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vl_core/async/signal.h"
#include "vl_core/threads.h"
#include "vl_remote/clipboard.h"
#include "vl_session/connect/connect.h"
#include "vl_session/desktop/viewer.h"
#include "vlx_desk/app/remote_sessions.h"
#include "vlx_desk/lock.h"
#include "vlx_desk/remote/files_panel.h"
#include "vlx_desk/remote/files_panel_rules.h"
#include "vlx_desk/remote/input.h"
#include "vlx_desk/remote/session_rules.h"
#include "vlx_desk/remote/session_window.h"
#include "vlx_desk/remote/toolbar_rules.h"

namespace vlx_desk {
class WindowHost;
}

namespace vlx_desk::remote {

namespace desktop = vl_session::desktop;
using files_panel::FilesPanel;

using PhaseCell = std::shared_ptr<Locked<Phase>>;

// What a session is started with besides its target.
struct StartArgs {
  std::filesystem::path identity_path;
  std::filesystem::path receive_dir;  // files from the partner are saved here
  vl_session::EventSink sink;
  OwnerCell clipboard_owner;
  asio::any_io_executor runtime;
  // The program keeps the defaults; tests search only 127.0.0.1.
  vl_session::connect::Surroundings around;
  // Empty: the platform's clipboard.
  vl_remote::clipboard::ClipboardFactory clipboard;
};

// The session window's picture size limits and the files panel's width.
inline constexpr float TOOLBAR_HEIGHT = 48;
inline constexpr float FILES_MIN_WIDTH = 290, FILES_MAX_WIDTH = 560, FILES_WIDTH = 340;

class RemoteSession final : public app::RemoteSession {
 public:
  // The parts a session is made of; `start` makes them, tests make their own.
  struct Parts {
    uint64_t uid = 0;
    std::string partner;
    desktop::ViewerControl control;
    std::shared_ptr<desktop::RemoteView> view = std::make_shared<desktop::RemoteView>();
    PhaseCell phase = std::make_shared<Locked<Phase>>();
    vl_core::StopFlag session_over = vl_core::make_stop_flag();
    // Raised when the window lets go of the session, for the task still
    // connecting; none in sessions made without a task.
    std::shared_ptr<vl_core::async::Signal> closed;
    OwnerCell clipboard_owner;
    std::filesystem::path folder;  // the receive folder
  };

  // Numbers the session, makes it the clipboard's owner, starts its
  // clipboard thread and its task, and returns at once: failures to connect
  // reach the window as its phase, never the caller.
  static std::unique_ptr<RemoteSession> start(const vl_session::connect::Target& target, StartArgs args);

  explicit RemoteSession(Parts parts);
  // Stops the viewer loop and the clipboard thread; releases the texture.
  ~RemoteSession() override;
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  uint64_t uid() const override { return uid_; }
  const std::string& partner() const override { return partner_; }
  Status status() const override;
  std::optional<std::string> waiting_code() const override;
  void release_all() override;
  void disconnect() override;
  // One frame of the session's window: the body of its native window.
  void show(SessionWindow& win, std::atomic<bool>& closed) override;

  void sync_modifiers(const Modifiers& now);
  // The partner pushes files, or it granted uploads.
  bool files_allowed() const;
  // Sends a selection: it is expanded off the GUI thread and queued, in
  // order, on a later frame; its note then replaces the panel's.
  void upload_paths(std::vector<std::filesystem::path> paths);

  // Read by tests.
  const FilesPanel& files() const { return files_; }
  const InputState& input_state() const { return input_; }
  bool fit() const { return fit_; }
  bool full_screen() const { return full_screen_; }
  const Stats& stats() const { return stats_; }
  const desktop::ViewerControl& control() const { return control_; }
  const std::shared_ptr<desktop::RemoteView>& view() const { return view_; }
  bool planning() const { return !planning_.empty(); }
  Phase phase() const { return *phase_->lock(); }

 private:
  // What one frame has read of the session before it draws.
  struct Frame {
    std::vector<WindowEvent> events;
    bool popup_open = false;  // a popup was open as the frame began: its clicks are not the partner's
    Phase phase;
    std::optional<std::string> ended;
    bool live = false;
    Stage stage = Stage::Connecting;
    std::vector<MonitorInfo> monitors;
    uint64_t monitor = 0;
    std::optional<Grants> grants;
    bool host_sends = false;
    bool input_allowed = false;
    std::optional<std::string> code;
  };

  void send(const Sent& events) const;
  // Stops the viewer loop, the clipboard thread and a connection still being made.
  void end_session();
  void close_steps(SessionWindow& win);
  void statistics();
  void take_plans();
  void drops(SessionWindow& win, Frame& f);

  // toolbar.cpp
  void toolbar(SessionWindow& win, Frame& f, bool& keep_open);
  void drop_overlay(size_t dragging, SendBlock block);
  void notice_banner();
  // remote_screen.cpp: the central panel left of `right`.
  void central(SessionWindow& win, Frame& f, bool& window_open, float right);
  void picture(SessionWindow& win, Frame& f);
  // files_panel.cpp: the side panel when it is shown; its width, else 0.
  float files_panel(SessionWindow& win, Frame& f);

  OwnerCell clipboard_owner_;
  std::string partner_;
  desktop::ViewerControl control_;
  std::shared_ptr<desktop::RemoteView> view_;
  PhaseCell phase_;
  vl_core::StopFlag session_over_;
  std::shared_ptr<vl_core::async::Signal> closed_;
  std::unique_ptr<ScreenTexture> texture_;
  InputState input_;  // held buttons and keys, last pointer, wheel rest, modifiers
  FilesPanel files_;
  Stats stats_;
  uint64_t uid_ = 0;
  TextureSize texture_size_;
  bool fit_ = true;
  bool full_screen_ = false;

  // The window's own, beside the Parts' fields.
  float files_width_ = FILES_WIDTH;
  std::deque<std::unique_ptr<files_panel::SendPlanner>> planning_;  // oldest first
  std::vector<uint8_t> pixels_;  // canvas pixels copied out for the texture; kept between frames
  // The transfer rows as the view last had them, copied again only when the
  // view's rows have changed since (their version is `rows_seen_`): a copy
  // of every row at every frame held the view's lock that long.
  std::vector<files_panel::FileTransfer> rows_;
  uint64_t rows_seen_ = 0;
};

// Starts real sessions for the main window's connect card.
app::SessionStarter starter(std::filesystem::path identity_path, std::filesystem::path receive_dir,
                            asio::any_io_executor runtime, OwnerCell clipboard_owner);

// One native window per open session: "{partner} · Vorlan", 1280 × 800, at
// least 640 × 420, with the session drawn in it each frame.
void show_windows(vlx_desk::WindowHost& host, Shell& shell, const std::vector<app::OpenSession>& sessions);

// The status page instead of the picture; true when its button was clicked.
bool status_screen(const StatusScreen& screen);

}  // namespace vlx_desk::remote
