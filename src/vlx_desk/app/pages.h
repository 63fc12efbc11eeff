#pragma once
// The Connect card and its partner field, the sessions card, the Transfers
// page with the drop zone and queue card, the approval dialog and attempt
// toast, the controlled banner and the incoming card: what the window keeps
// for them between frames (`Pages`), what they use of the rest of the
// program (`PageServices`), and one drawing function each, called by the
// frame loop and the page shell on the GUI thread.
#include <asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vl_session/connect/connect.h"
#include "vlx_desk/app/outgoing.h"
#include "vlx_desk/app/partner_popup.h"
#include "vlx_desk/app/remote_sessions.h"
#include "vlx_desk/app/transfer_tasks.h"
#include "vlx_desk/app/view.h"
#include "vlx_desk/recent.h"
#include "vlx_desk/remote/plan_send.h"
#include "vlx_desk/settings.h"
#include "vlx_desk/state.h"

namespace vlx_desk::app {

namespace fs = std::filesystem;

// The outgoing attempt waiting to be recorded as a recent partner.
struct PendingAttempt {
  std::string id;                    // "123 456 789"
  std::optional<std::string> addr;   // as typed, trimmed
  uint64_t baseline = 0;             // AppState.connections when it began
  std::shared_ptr<AttemptWatch> watch = std::make_shared<AttemptWatch>();
};

// The platform's shell, as the pages use it (pickers block the frame).
struct PageShell {
  std::function<std::optional<std::vector<fs::path>>()> pick_files;
  std::function<std::optional<fs::path>()> pick_folder;
  std::function<void(const fs::path&)> reveal;     // a folder, or a file in its folder
  std::function<void(const fs::path&)> open_file;  // in its associated program
  std::function<void()> request_attention;
  std::function<bool()> window_focused;
  std::function<bool()> files_dragged_over;  // another program drags files over the window now
  std::function<void(double seconds)> repaint_after;
};

struct PageServices {
  Bridge* bridge = nullptr;
  asio::any_io_executor runtime;
  fs::path identity_path;
  const Settings* settings = nullptr;  // the saved settings, not the Settings page's edits
  Recent* recent = nullptr;
  PageShell shell;
  SessionStarter start_session;        // opens a session window; always set by the program
  std::function<void(const OpenSession&)> focus_session;
  vl_session::connect::Surroundings around;  // the program keeps the defaults
  std::function<std::string()> hostname;
};

enum class PageLink { None, Transfers, Connect };

// Window state of these pages; lives on the GUI thread.
struct Pages {
  std::string partner_id;
  std::string password;
  std::string address;
  bool show_address = false;
  bool download_mode = false;
  std::string remote_path;
  std::string save_to;
  std::vector<fs::path> queue;
  std::shared_ptr<QueueRun> queue_run;
  std::vector<OpenSession> sessions;
  std::optional<PendingAttempt> pending_attempt;
  bool focus_password = false;
  PopupState recent_popup;
  std::set<uint64_t> banner_open;
  std::optional<std::pair<uint64_t, std::string>> banner_note;
  // A selection for a controlling peer, expanded off the GUI thread: the
  // peer's session and the walk; its files go out on a later frame.
  std::optional<std::pair<uint64_t, std::shared_ptr<files_panel::SendPlanner>>> banner_plan;
  std::optional<Clock::time_point> arrivals_cleared;
  std::optional<Clock::time_point> attention_at;
  PageLink link = PageLink::None;  // a page switch asked for this frame
  // Where the connect card drew the verification code strip in this frame;
  // none when it drew none. The page scrolls to keep it in sight.
  std::optional<Span> code_strip_at;

  // Facts about queued paths, read at most once a second per path.
  struct PathFacts {
    bool is_dir = false;
    std::optional<uint64_t> size;
    Clock::time_point read_at;
  };
  std::map<fs::path, PathFacts> path_facts;
  const PathFacts& facts(const fs::path& p, Clock::time_point now);
};

// Records the attempt for the frame loop (clears the LAN name, keeps the
// connection counter) and gives the sink its connection must report through,
// whose events carry `job`: the card's send or download number from its
// start, else NO_JOB, so that only that job's end frees the card.
EventSink begin_attempt(Pages& p, PageServices& s, uint32_t id, uint64_t job);
// The frame loop's recent-partner step: only the attempt's own admitted
// connection counts. True when the list changed (and was saved).
bool record_attempt(Pages& p, PageServices& s, uint64_t now_unix);

// Connect page pieces, in page order; the page shell draws the cards' frames
// and titles, these their bodies (the queue card is whole).
void sessions_card(Pages& p, PageServices& s);
void connect_card(Pages& p, PageServices& s);
void queue_card(Pages& p);
void recent_activity(Pages& p, PageServices& s, const std::vector<Transfer>& rows);
// The Transfers page's history card body: at most 50 rows, newest first.
void transfer_history(PageServices& s, const std::vector<Transfer>& rows);

// Overlays, after the page.
void approval_or_toast(Pages& p, PageServices& s);
void incoming_card(Pages& p, PageServices& s, bool on_transfers_page);
// The controlled banner: a top strip while peers control this computer,
// and its action; gives the strip's height (0 without controllers).
float controlled_banner(Pages& p, PageServices& s);

// The two sending starts, as the connect card fires them.
void start_transfer(Pages& p, PageServices& s);
void start_download(Pages& p, PageServices& s);

}  // namespace vlx_desk::app
