// The session record: its start, the session task, the frame of its window in
// order, the statistics, dropped files and closing.
#include "vlx_desk/remote/remote_session.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <imgui.h>

#include <limits>

#include "vl_core/async/task.h"
#include "vl_core/identity.h"
#include "vlx_desk/window_host.h"
#include "vlx_desk/ui_internals.h"

namespace vlx_desk::remote {

namespace fs = std::filesystem;
using vl_proto::remote::DesktopCommand;
using vl_session::connect::Target;

// ---- the session task ----

namespace {

struct TaskArgs {
  fs::path identity_path;
  Target target;
  vl_session::EventSink sink;
  vl_session::connect::Surroundings around;
  PhaseCell phase;
  std::shared_ptr<desktop::RemoteView> view;
  desktop::ViewerInbox inbox;
  fs::path folder;
  desktop::ClipboardSink incoming;  // the incoming clipboard gate
  vl_core::StopFlag session_over;
  std::shared_ptr<vl_core::async::Signal> closed;  // raised when the window lets go of the session
  std::optional<std::string> start_error;  // a thread of the session could not be made
};

// Connects, then runs the viewer loop until the session ends; the error of a
// failure before the connection is made. A window closed while connecting
// ends the attempt there and then: its connection closes, so the partner's
// question goes, and there is nothing to report.
asio::awaitable<std::optional<std::string>> connect_and_view(TaskArgs& a) {
  using namespace asio::experimental::awaitable_operators;
  auto identity = vl_core::Identity::load_or_create(a.identity_path);
  if (!identity) co_return vl_core::AnyError(identity.error()).full_text();
  const std::vector<vl_session::TransferSummary> no_items;
  // The code is known once the channel is secured, before the request is
  // sent: the connecting screen shows it while the partner decides, so the
  // caller can compare it with the partner's dialog.
  const vl_session::EventSink sink([phase = a.phase, sink = a.sink](vl_session::Event e) {
    if (const auto* c = e.get_if<vl_session::Event::Connected>()) {
      auto p = phase->lock();
      if (p->kind == Phase::Kind::Connecting) *p = Phase::connecting(c->code);
    }
    sink(std::move(e));
  });
  auto dialling = vl_session::connect::establish(*identity, a.target, vl_session::Purpose::Control,
                                                 vl_session::TransferDirection::Upload, no_items, sink, a.around);
  auto closing = a.closed->wait();
  auto first = co_await (std::move(dialling) || std::move(closing));
  if (first.index() == 1) co_return std::nullopt;
  auto& est = std::get<0>(first);
  if (!est) co_return est.error().full_text();
  if (!est->grants || !est->grants->screen_view) co_return NO_SCREEN_GRANT;  // the connection closes with `est`
  {
    auto phase = a.phase->lock();
    *phase = Phase::connected(est->code);
  }
  co_await desktop::view(std::move(est->conn.reader), std::move(est->conn.writer), std::move(a.inbox), a.view,
                         a.folder, std::move(a.incoming));
  co_return std::nullopt;
}

// The session from start to end. A failure before the connection is made
// (a thread of the session that could not be made among them) becomes the
// window's failed phase; what ends a session later is the viewer loop's end
// text.
asio::awaitable<void> session_task(TaskArgs a) {
  std::optional<std::string> error = std::move(a.start_error);
  if (!error) error = co_await connect_and_view(a);
  if (error) {
    auto phase = a.phase->lock();
    if (phase->kind == Phase::Kind::Connecting) *phase = Phase::failed(*error);
  }
  a.session_over->store(true);
}

}  // namespace

std::unique_ptr<RemoteSession> RemoteSession::start(const Target& target, StartArgs args) {
  Parts p;
  p.uid = next_uid();
  claim_clipboard(*args.clipboard_owner, p.uid);  // the newest session owns the clipboard
  p.partner = vl_core::DeviceId::display(target.id.value);
  auto [control, inbox] = desktop::viewer_channel(args.runtime);
  p.control = control;
  p.clipboard_owner = args.clipboard_owner;
  p.folder = args.receive_dir;

  // The partner's texts wait for the "clipboard-sync" thread in a queue
  // without a limit: the viewer loop hands them on without waiting.
  auto texts = std::make_shared<vl_remote::clipboard::TextQueue>(args.runtime, std::numeric_limits<size_t>::max());
  auto outgoing = clipboard_gate(args.clipboard_owner, p.uid, [control = control](std::string text) {
    control.send(DesktopCommand::Clipboard{std::move(text)});
  });
  auto clipboard_started =
      args.clipboard
          ? vl_remote::clipboard::spawn_sync(texts, p.session_over, std::move(outgoing), std::move(args.clipboard))
          : vl_remote::clipboard::spawn_sync(texts, p.session_over, std::move(outgoing));

  p.closed = std::make_shared<vl_core::async::Signal>(args.runtime);
  TaskArgs t{args.identity_path, target,   std::move(args.sink), std::move(args.around), p.phase, p.view,
             std::move(inbox),   p.folder, {},                   p.session_over, p.closed, {}};
  t.incoming = clipboard_gate(args.clipboard_owner, p.uid, [texts](std::string text) {
    auto pushed = texts->try_push(std::move(text));
    (void)pushed;  // refused only once the thread has ended
  });
  // A session whose clipboard thread could not be made fails before it
  // connects, with the system's reason, as the host's sessions do.
  if (!clipboard_started.ok()) t.start_error = clipboard_started.error().full_text();
  vl_core::async::spawn(args.runtime, session_task(std::move(t)));
  return std::make_unique<RemoteSession>(std::move(p));
}

app::SessionStarter starter(fs::path identity_path, fs::path receive_dir, asio::any_io_executor runtime,
                            OwnerCell clipboard_owner) {
  return [=](const Target& target, vl_session::EventSink sink) -> std::unique_ptr<app::RemoteSession> {
    StartArgs a;
    a.identity_path = identity_path;
    a.receive_dir = receive_dir;
    a.sink = std::move(sink);
    a.clipboard_owner = clipboard_owner;
    a.runtime = runtime;
    return RemoteSession::start(target, std::move(a));
  };
}

// ---- the record ----

RemoteSession::RemoteSession(Parts p)
    : clipboard_owner_(std::move(p.clipboard_owner)),
      partner_(std::move(p.partner)),
      control_(std::move(p.control)),
      view_(std::move(p.view)),
      phase_(std::move(p.phase)),
      session_over_(std::move(p.session_over)),
      closed_(std::move(p.closed)),
      uid_(p.uid) {
  if (!clipboard_owner_) clipboard_owner_ = std::make_shared<std::atomic<uint64_t>>(0);
  files_.folder = std::move(p.folder);
  stats_.at = Clock::now();
}

RemoteSession::~RemoteSession() { end_session(); }

void RemoteSession::end_session() {
  control_.disconnect();
  session_over_->store(true);
  if (closed_) closed_->raise();
}

Status RemoteSession::status() const {
  auto phase = phase_->lock();
  const bool ended = phase->kind == Phase::Kind::Connected &&
                     view_->lock([](const desktop::RemoteViewState& s) { return s.ended.has_value(); });
  return status_of(*phase, ended);
}

std::optional<std::string> RemoteSession::waiting_code() const {
  auto phase = phase_->lock();
  if (phase->kind != Phase::Kind::Connecting || phase->text.empty()) return std::nullopt;
  return phase->text;
}

void RemoteSession::send(const Sent& events) const {
  for (const auto& e : events) control_.input(e);
}

void RemoteSession::release_all() {
  Sent out;
  remote::release_all(input_, out);
  send(out);
}

void RemoteSession::sync_modifiers(const Modifiers& now) {
  Sent out;
  remote::sync_modifiers(input_, now, out);
  send(out);
}

void RemoteSession::disconnect() { end_session(); }

bool RemoteSession::files_allowed() const {
  return view_->lock([](const desktop::RemoteViewState& s) { return remote::files_allowed(s.host_sends, s.grants); });
}

void RemoteSession::upload_paths(std::vector<fs::path> paths) {
  planning_.push_back(std::make_unique<files_panel::SendPlanner>(std::move(paths)));
}

// Plans that are ready go out in the order they were asked for.
void RemoteSession::take_plans() {
  while (!planning_.empty()) {
    auto plan = planning_.front()->poll();
    if (!plan) return;
    for (auto& f : plan->files) (void)control_.upload(fs::path(std::move(f.path)), std::move(f.name));
    files_panel::take_note(files_, *plan);
    planning_.pop_front();
  }
}

void RemoteSession::statistics() {
  const auto now = Clock::now();
  if (!stats_due(stats_, now)) return;
  const auto [frames, bytes] =
      view_->lock([](const desktop::RemoteViewState& s) { return std::pair(s.frames, s.bytes); });
  update_stats(stats_, now, frames, bytes);
}

// ---- one frame ----

void RemoteSession::close_steps(SessionWindow& win) {
  release_all();
  end_session();
  if (full_screen_) {
    win.set_full_screen(false);
    full_screen_ = false;
  }
}

void RemoteSession::drops(SessionWindow& win, Frame& f) {
  auto dropped = win.take_dropped();
  if (dropped.empty()) return;
  const SendBlock block = upload_block(f.stage, f.grants, f.host_sends);
  if (block == SendBlock::None) {
    files_.open = true;
    upload_paths(std::move(dropped));
    return;
  }
  view_->lock([&](desktop::RemoteViewState& s) { s.notice = desktop::ViewNotice{block_notice(block), Clock::now()}; });
}

void RemoteSession::show(SessionWindow& win, std::atomic<bool>& closed) {
  if (closed.load()) return;
  Frame f;
  f.events = win.take_events();
  if (win.focused()) claim_clipboard(*clipboard_owner_, uid_);
  if (win.close_requested()) {
    release_all();
    end_session();
    closed.store(true);
    win.repaint_main();
    return;
  }
  // No widget keeps the keyboard: every key goes to the partner.
  if (ImGui::GetIO().WantTextInput) ui::drop_keyboard_owner();
  // The picture follows the partner's screen without waiting for input.
  win.repaint_after(1.0 / 60);
  statistics();
  take_plans();
  f.popup_open = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);

  {
    auto phase = phase_->lock();
    f.phase = *phase;
  }
  view_->lock([&](const desktop::RemoteViewState& s) {
    f.ended = s.ended;
    f.monitors = s.monitors;
    f.monitor = s.monitor;
    f.grants = s.grants;
    f.host_sends = s.host_sends;
    s.transfers.copy_if_changed(rows_seen_, rows_);
  });
  f.live = f.phase.kind == Phase::Kind::Connected && !f.ended;
  f.stage = stage_of(f.phase, f.ended.has_value());
  f.input_allowed = f.grants && f.grants->input;
  if (f.phase.kind == Phase::Kind::Connected) f.code = f.phase.text;

  bool window_open = true;
  bool ran_close = false;
  bool keep_open = true;
  toolbar(win, f, keep_open);
  if (!keep_open) {
    close_steps(win);
    ran_close = true;
    window_open = false;
  }
  drops(win, f);
  if (const size_t n = win.dragging()) drop_overlay(n, upload_block(f.stage, f.grants, f.host_sends));
  files_panel::auto_open(files_, rows_);
  const float panel = files_panel(win, f);
  central(win, f, window_open, ImGui::GetIO().DisplaySize.x - panel);
  notice_banner();
  if (!window_open) {
    if (!ran_close) close_steps(win);
    closed.store(true);
    win.repaint_main();
  }
}

// ---- the native windows ----

namespace {

class HostTexture final : public ScreenTexture {
 public:
  HostTexture(WindowHost& host, ImTextureID id) : host_(host), id_(id) {}
  ~HostTexture() override { host_.release_texture(id_); }
  ImTextureID id() const override { return id_; }
  void replace(uint32_t w, uint32_t h, const uint8_t* rgba) override { host_.replace_texture(id_, w, h, rgba); }
  void write(uint32_t x, uint32_t y, uint32_t w, uint32_t h, const uint8_t* rgba) override {
    host_.write_texture(id_, x, y, w, h, rgba);
  }

 private:
  WindowHost& host_;
  ImTextureID id_;
};

class HostWindow final : public SessionWindow {
 public:
  HostWindow(WindowHost& host, Shell& shell) : host_(host), shell_(shell) {}
  std::vector<WindowEvent> take_events() override { return host_.take_events(); }
  bool focused() override { return host_.focused(); }
  bool close_requested() override { return host_.close_requested(); }
  std::vector<fs::path> take_dropped() override { return host_.take_window_dropped(); }
  size_t dragging() override { return host_.files_dragged_over(); }
  void set_full_screen(bool on) override { host_.set_full_screen(on); }
  float pixels_per_point() override { return host_.pixels_per_point(); }
  void repaint_after(double seconds) override { host_.repaint_after(seconds); }
  void repaint_main() override { host_.repaint_main(); }
  std::unique_ptr<ScreenTexture> create_texture(uint32_t w, uint32_t h, const uint8_t* rgba) override {
    return std::make_unique<HostTexture>(host_, host_.create_texture(w, h, rgba));
  }
  Shell& shell() override { return shell_; }

 private:
  WindowHost& host_;
  Shell& shell_;
};

}  // namespace

void show_windows(WindowHost& host, Shell& shell, const std::vector<app::OpenSession>& sessions) {
  for (const auto& o : sessions) {
    WindowSpec spec;
    {
      auto locked = o.session->lock();
      spec.title = (*locked)->partner() + " · Vorlan";
    }
    spec.width = 1280;
    spec.height = 800;
    spec.min_width = 640;
    spec.min_height = 420;
    spec.icon = theme::window_icon();
    host.show_window(o.viewport, spec, [&host, &shell, session = o.session, closed = o.closed] {
      HostWindow win(host, shell);
      auto locked = session->lock();
      (*locked)->show(win, *closed);
    });
  }
}

}  // namespace vlx_desk::remote
