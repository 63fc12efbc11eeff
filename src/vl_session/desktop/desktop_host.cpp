#include "vl_session/desktop/desktop_host.h"

#include <asio/this_coro.hpp>

#include <chrono>
#include <mutex>
#include <thread>
#include <variant>

#include "vl_core/async/oneshot.h"
#include "vl_core/async/queue.h"
#include "vl_core/async/task.h"
#include "vl_core/async/timeout.h"
#include "vl_core/handoff.h"
#include "vl_core/threads.h"
#include "vl_proto/remote/frame_update.h"
#include "vl_remote/clipboard.h"
#include "vl_session/desktop/session_loop.h"
#include "vl_session/stream/json_msg.h"

namespace vl_session::desktop {

namespace remote = vl_proto::remote;
using namespace std::chrono_literals;
using vl_core::AnyError;
using Cmd = remote::DesktopCommand;
using Ev = remote::DesktopEvent;

std::string viewer_stalled_text(std::chrono::steady_clock::duration stall) {
  return "the viewer took nothing for " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stall).count()) + " seconds";
}

namespace {

// The items, the step and the clock both session loops share.
using namespace loop;

// The "screen-capture" thread met an internal fault; the session ends with it.
struct CaptureFault {
  AnyError error;
};
// The "input-inject" thread could not inject an event for the first time.
struct InputFault {
  std::string reason;
};
using LoopItem =
    std::variant<FromReader, ReaderError, ReaderEnded, files::HostMsg, Sent, Tick, CaptureFault, InputFault>;
using Inbox = vl_core::async::Queue<LoopItem>;
using InputQueue = vl_core::Handoff<remote::InputEvent>;
using Push = vl_core::HandoffPush;

stream::DesktopMsg notice(std::string text) { return stream::json_msg(Ev(Ev::Notice{std::move(text)})); }

// The body of the "screen-capture" thread: the capturer is made on it; a
// capturer that cannot be made is told to the viewer and stops the session,
// a fault of the capture loop is told to the viewer and ends it with that
// fault.
void run_capture(vl_remote::capture::CaptureFactory& capture, HostShared& shared, const stream::MsgSender& tx,
                 const Grants& grants, bool sends_files, uint32_t fps, const CaptureClock& clock, Inbox& inbox) {
  auto made = capture();
  if (!made.ok()) {
    tx.send(notice("The screen cannot be captured: " + made.error().full_text()));
    shared.stop->store(true);
    return;
  }
  vl_core::Status<AnyError> r = vl_core::ok_unit;
  try {
    r = capture_loop(**made, shared, tx, grants, sends_files, fps, clock);
  } catch (const std::exception& e) {
    r = vl_core::fail(AnyError(e.what()));
  }
  if (!r.ok()) {
    // The viewer hears why its picture stopped, and the session ends with the fault.
    tx.send(notice("The remote screen is not available right now (" + r.error().message() + ")."));
    inbox.try_send(CaptureFault{std::move(r).error()});
  }
}

// The body of the "input-inject" thread: every event at the captured
// monitor's origin until the queue is closed and drained, then every held key
// and button let go. An event the platform cannot inject does not end the
// session: it is counted, and the first one is reported to the loop.
void run_input(InputQueue& q, HostShared& shared, vl_remote::input::InputSink* sink, Inbox& inbox) {
  for (auto batch = q.take_all(); !batch.empty(); batch = q.take_all()) {
    for (const auto& ev : batch) {
      const auto [x, y] = shared.get_origin();
      try {
        if (sink) sink->apply(ev, x, y);
      } catch (const std::exception& e) {
        if (shared.input_failures.fetch_add(1) == 0) inbox.try_send(InputFault{e.what()});
      }
    }
  }
  if (sink) sink->release_all();
  q.consumer_gone();
}

// A session torn down with the run time (its task dropped at exit) never
// reaches its shutdown: its capture thread is let go of.
struct CaptureThread {
  std::thread thread;
  vl_core::async::OneShotReceiver<bool> ended;
  CaptureThread(std::thread t, vl_core::async::OneShotReceiver<bool> e) : thread(std::move(t)), ended(std::move(e)) {}
  CaptureThread(CaptureThread&&) = default;
  ~CaptureThread() {
    if (thread.joinable()) thread.detach();
  }
};

class HostLoop {
 public:
  HostLoop(const asio::any_io_executor& ex, vl_transport::BoxedWriter writer, HostOpts opts)
      : ex_(ex), opts_(std::move(opts)), inbox_(Inbox::unbounded(ex)) {
    if (!opts_.stop) opts_.stop = vl_core::make_stop_flag();
    shared_ = std::make_shared<HostShared>(opts_.stop);
    auto wq = stream::WriterQueue::make(ex, opts_.stall);
    load_ = wq.load;
    writer_done_.emplace(stream::spawn_writer(ex, std::move(writer), std::move(wq.rx), load_));
    tx_ = std::move(wq.tx);
  }

  // A loop that did not reach `finish` (a thread that could not start, or
  // the run time torn down at exit) still tells every thread to end.
  ~HostLoop() {
    shared_->stop->store(true);
    if (input_q_) input_q_->close();
    if (clip_q_) clip_q_->close();
  }

  // The threads the grants allow, in this order: "screen-capture" (or, without
  // the screen grant, the Hello the capture loop would send), "input-inject",
  // "clipboard-sync". The error is the system's when one could not be made;
  // the session then ends at once, and threads already started end at their
  // next look at the stop flag or their closed queue.
  vl_core::Status<AnyError> start_threads(vl_remote::capture::CaptureFactory capture,
                                          std::unique_ptr<vl_remote::input::InputSink> input, CaptureClock clock) {
    const bool sends_files = opts_.outbox.has_value();
    const Grants grants = opts_.grants;
    if (!grants.screen_view) {
      tx_.send(stream::json_msg(Ev(Ev::Hello{{}, 0, grants, sends_files})));
    } else {
      auto [ended_tx, ended_rx] = vl_core::async::oneshot<bool>(ex_);
      const uint32_t fps = std::max<uint32_t>(opts_.fps, 1);
      auto t = vl_core::start_thread(
          "screen-capture", [capture = std::move(capture), shared = shared_, tx = tx_, fps, grants, sends_files,
                             inbox = inbox_, clock, ended = std::move(ended_tx)]() mutable {
            run_capture(capture, *shared, tx, grants, sends_files, fps, clock, inbox);
          });
      if (!t.ok()) return vl_core::fail(std::move(t).error());
      capture_thread_.emplace(std::move(*t), std::move(ended_rx));
    }

    if (grants.input) {
      input_q_ = std::make_shared<InputQueue>(ex_, INPUT_QUEUE);
      auto t = vl_core::start_thread(
          "input-inject", [q = input_q_, shared = shared_, sink = std::move(input), inbox = inbox_]() mutable {
            run_input(*q, *shared, sink.get(), inbox);
          });
      if (!t.ok()) return vl_core::fail(std::move(t).error());
      t->detach();
    }

    if (grants.input && opts_.clipboard) {
      clip_q_ = std::make_shared<vl_remote::clipboard::TextQueue>(ex_, CLIPBOARD_QUEUE);
      clip_out_ = std::make_shared<ClipboardOut>();
      clip_out_->tx = tx_;
      auto started = vl_remote::clipboard::spawn_sync(clip_q_, opts_.stop, [out = clip_out_](std::string text) {
        std::lock_guard lock(out->m);
        if (out->tx) out->tx->send(stream::json_msg(Ev(Ev::Clipboard{std::move(text)})));
      });
      if (!started.ok()) return started;
    }
    return vl_core::ok_unit;
  }

  // The host's transfers, then everything that feeds the loop's one queue:
  // the application's pushed files, the stream's reader and the clock.
  void start(vl_transport::BoxedReader reader) {
    send_state_ = opts_.outbox ? opts_.outbox->state() : nullptr;
    transfers_.emplace(ex_, opts_.files, opts_.grants, tx_, opts_.stop, send_state_,
                       [inbox = inbox_](uint64_t id, files::SendResult r) mutable {
                         inbox.try_send(Sent{id, std::move(r)});
                       });
    if (opts_.outbox)
      opts_.outbox->attach([inbox = inbox_](files::HostMsg m) mutable { return inbox.try_send(std::move(m)); });
    reader_ = loop::feed_reader(ex_, std::move(reader), inbox_);
    vl_core::async::spawn(ex_, loop::ticker(inbox_));
  }

  asio::awaitable<HostStatus> run() {
    for (;;) {
      // Input queued for the input thread while more messages were at hand
      // wakes it once, before the loop waits.
      auto next = inbox_.try_receive();
      if (!next) {
        if (input_q_) input_q_->flush();
        next = co_await inbox_.receive();
      }
      if (!next) co_return vl_core::ok_unit;
      Step s;
      if (auto* r = std::get_if<FromReader>(&*next)) {
        // The common case needs no wait and no coroutine frame.
        if (load_->backlog() > WRITER_BACKLOG || load_->stalled()) s = co_await wait_for_viewer();
        if (s.go_on) s = from_viewer(r->msg, r->permit);
        if (s.go_on && !std::holds_alternative<std::monostate>(held_)) co_await push_held();
      } else {
        s = handle(*next);
      }
      if (!s.go_on) {
        if (s.error) co_return vl_core::fail(std::move(*s.error));
        co_return vl_core::ok_unit;
      }
    }
  }

  // The end, in this order. The writer drops the pictures and file pieces
  // still queued (and the end of a pushed file cut short), which the viewer
  // would throw away: the end reaches it after only the answers and notices
  // queued and the little below the writer. The stop flag: the capture
  // loop, the clipboard thread and the file-send threads stop at their next
  // look, so a sender stopped by the end is not taken for a failed file. The
  // transfers then fail their open rows while nothing is sent any more, and
  // their store removes the uploads still open (awaited, so that the session
  // has told of every one and holds no partial file once it returns). The
  // queues to the threads close: the input thread releases held keys and
  // ends, and the clipboard thread ends. Pushed files that reached the loop
  // unseen still get their row. The loop lets go of its writer-queue sender,
  // so the writer can end once the threads have let go of theirs. The
  // capture thread's end is awaited through its one-shot before the join, so
  // the join blocks no worker. The reader stops (when the session ended
  // from here, the viewer may still be sending), so that the connection is
  // the secure channel's to close once the writer is done. The writer is
  // waited for at most 2 s and goes on by itself: it writes the messages
  // left while the viewer takes them at the closing rule's pace and shuts
  // the stream down; then the channel closes the connection in order, once
  // the viewer has everything and has ended its side too (see "How a
  // connection ends" in docs/ARCHITECTURE.md). A viewer that falls behind
  // the closing rule has it reset (the stall limit judged only until the
  // close).
  asio::awaitable<void> finish() {
    writer_done_->drop_bulk();
    shared_->stop->store(true);
    reader_.stop();
    transfers_->close();
    co_await transfers_->closed();
    transfers_.reset();
    if (input_q_) input_q_->close();
    if (clip_q_) clip_q_->close();
    if (clip_out_) {
      std::lock_guard lock(clip_out_->m);
      clip_out_->tx.reset();
    }
    if (opts_.outbox) opts_.outbox->close();
    inbox_.close();
    while (auto left = inbox_.try_receive())
      if (auto* hm = std::get_if<files::HostMsg>(&*left); hm && send_state_)
        if (auto* s = std::get_if<files::HostMsg::Send>(&hm->v))
          files::add_row(*send_state_, files::FileTransfer{files::RowState::failed(files::SESSION_ENDED), s->job.name,
                                                           s->job.id, 0, 0, true});
    tx_.reset();
    if (capture_thread_) {
      auto ended = co_await capture_thread_->ended.receive();
      (void)ended;
      capture_thread_->thread.join();
    }
    co_await writer_done_->close(2s);
  }

 private:
  // Everything but the viewer's messages; never waits.
  Step handle(LoopItem& item) {
    if (auto* e = std::get_if<ReaderError>(&item)) {
      // Giving up on the viewer cuts the connection under the reader too: the
      // viewer that took nothing is the reason, not the cut.
      if (writer_done_->stalled()) return Step::fail(AnyError(viewer_stalled_text(load_->stall_limit())));
      return Step::fail(std::move(e->error));
    }
    if (std::holds_alternative<ReaderEnded>(item)) return Step::end();
    if (auto* hm = std::get_if<files::HostMsg>(&item)) {
      transfers_->host_msg(std::move(*hm));
      return Step::next();
    }
    if (auto* s = std::get_if<Sent>(&item)) {
      // A sender that stopped because the session is ending is not a failure
      // of its file: the shutdown marks the row for what it is.
      if (!shared_->stopping()) transfers_->sent(s->id, std::move(s->result));
      return Step::next();
    }
    if (auto* f = std::get_if<CaptureFault>(&item)) return Step::fail(std::move(f->error));
    if (auto* f = std::get_if<InputFault>(&item)) {
      tx_.send(notice(input_fault_notice(f->reason)));
      return Step::next();
    }
    if (shared_->stopping()) return Step::end();  // Tick
    return viewer_check();
  }

  // The session ends once the writer gave up on a viewer that took nothing
  // for the stall limit.
  Step viewer_check() const {
    if (!load_->stalled()) return Step::next();
    return Step::fail(AnyError(viewer_stalled_text(load_->stall_limit())));
  }

  // Waits while the viewer has more answers waiting than it may have; ends
  // the loop when the session stops meanwhile or the viewer stalled.
  asio::awaitable<Step> wait_for_viewer() {
    while (load_->backlog() > WRITER_BACKLOG) {
      if (shared_->stopping()) co_return Step::end();
      auto waited = co_await vl_core::async::with_timeout(loop::TICK, load_->moved().wait());
      (void)waited;
    }
    co_return viewer_check();
  }

  // One message of the viewer; never waits. A value for a thread whose queue
  // is full is left in `held_` for the loop to push when there is room.
  Step from_viewer(stream::DesktopMsg& m, vl_core::async::Semaphore::Permit& permit) {
    if (m.kind == stream::KIND_CHUNK) {
      auto c = remote::decode_file_chunk(m.body);
      if (!c.ok()) return Step::fail(loop::malformed(c.error().text()));
      // The bytes go on to the upload's store with the message's permit, so
      // the reader stays within its budget until they are written.
      transfers_->chunk(c->transfer, std::move(m.body), c->data, std::move(permit));
      return Step::next();
    }
    if (m.kind != stream::KIND_JSON)
      return Step::fail(AnyError("viewer sent an unexpected message type " + std::to_string(m.kind)));
    auto cmd = Cmd::decode(std::string_view(reinterpret_cast<const char*>(m.body.data()), m.body.size()));
    if (!cmd.ok()) return Step::fail(loop::malformed(cmd.error().text()));

    if (auto* in = std::get_if<Cmd::Input>(&cmd->v)) {
      if (input_q_ && input_q_->try_push_later(std::move(in->event)) == Push::Full) held_ = std::move(in->event);
    } else if (auto* clip = std::get_if<Cmd::Clipboard>(&cmd->v)) {
      if (clip_q_ && clip->text.size() <= MAX_CLIPBOARD_TEXT) {
        // Input queued before the text reaches its thread before the loop may wait.
        if (input_q_) input_q_->flush();
        if (clip_q_->try_push(std::move(clip->text)) == Push::Full) held_ = std::move(clip->text);
      }
    } else {
      command(*cmd);
    }
    return Step::next();
  }

  // Pushes the value `from_viewer` could not queue, waiting for room.
  asio::awaitable<void> push_held() {
    auto held = std::exchange(held_, std::monostate{});
    if (auto* ev = std::get_if<remote::InputEvent>(&held)) co_await push(*input_q_, std::move(*ev));
    if (auto* text = std::get_if<std::string>(&held)) co_await push(*clip_q_, std::move(*text));
  }

  // A command that never waits. No command ends the session.
  void command(const Cmd& cmd) {
    if (auto* ack = std::get_if<Cmd::FrameAck>(&cmd.v)) {
      shared_->acknowledge(ack->seq);
    } else if (std::holds_alternative<Cmd::Keyframe>(cmd.v)) {
      shared_->force_keyframe.store(true);
    } else if (auto* sel = std::get_if<Cmd::SelectMonitor>(&cmd.v)) {
      std::lock_guard lock(shared_->monitor_mu);
      shared_->pending_monitor = sel->index;
    } else if (std::holds_alternative<Cmd::CtrlAltDel>(cmd.v)) {
      if (opts_.grants.input && !vl_remote::input::send_ctrl_alt_del()) tx_.send(notice(CTRL_ALT_DEL_NOTICE));
    } else if (!transfers_->command(cmd)) {
      // Every command is the loop's or the transfers'; one that neither
      // handles is a gap of this program, which the viewer hears of rather
      // than seeing its request vanish.
      tx_.send(notice(UNHANDLED_COMMAND_NOTICE));
    }
  }

  // Waits for room in a queue to one of the threads; gives up when the thread
  // is gone or the session is stopping, so the loop can still end.
  template <typename T>
  asio::awaitable<void> push(vl_core::Handoff<T>& q, T v) {
    for (;;) {
      if (q.try_push(std::move(v)) != Push::Full || shared_->stopping()) co_return;
      auto waited = co_await vl_core::async::with_timeout(loop::TICK, q.room().wait());
      (void)waited;
    }
  }

  asio::any_io_executor ex_;
  HostOpts opts_;
  std::shared_ptr<HostShared> shared_;
  Inbox inbox_;
  std::shared_ptr<stream::WriterLoad> load_;
  std::optional<stream::WriterHandle> writer_done_;
  stream::ReaderStop reader_;
  stream::MsgSender tx_;
  std::optional<CaptureThread> capture_thread_;
  std::shared_ptr<InputQueue> input_q_;
  std::shared_ptr<vl_remote::clipboard::TextQueue> clip_q_;
  // The detached clipboard thread notices the end only at its next look at
  // the X clipboard (up to 250 ms on); its sender is taken back at the end,
  // so that the writer queue closes, and the session ends, without waiting
  // for it.
  struct ClipboardOut {
    std::mutex m;
    std::optional<stream::MsgSender> tx;  // guarded by m
  };
  std::shared_ptr<ClipboardOut> clip_out_;
  std::variant<std::monostate, remote::InputEvent, std::string> held_;
  std::shared_ptr<files::HostSendState> send_state_;
  std::optional<files::HostTransfers> transfers_;
};

}  // namespace

std::string input_fault_notice(const std::string& reason) {
  return "Some input could not be passed to the remote computer (" + reason + ").";
}

asio::awaitable<HostStatus> host(vl_transport::BoxedReader reader, vl_transport::BoxedWriter writer, HostOpts opts,
                                 vl_remote::capture::CaptureFactory capture,
                                 std::unique_ptr<vl_remote::input::InputSink> input) {
  co_return co_await host_with_clock(std::move(reader), std::move(writer), std::move(opts), std::move(capture),
                                     std::move(input), CaptureClock{});
}

asio::awaitable<HostStatus> host_with_clock(vl_transport::BoxedReader reader, vl_transport::BoxedWriter writer,
                                            HostOpts opts, vl_remote::capture::CaptureFactory capture,
                                            std::unique_ptr<vl_remote::input::InputSink> input, CaptureClock clock) {
  auto ex = co_await asio::this_coro::executor;
  HostLoop loop(ex, std::move(writer), std::move(opts));
  auto started = loop.start_threads(std::move(capture), std::move(input), std::move(clock));
  if (!started.ok()) co_return started;
  loop.start(std::move(reader));
  auto result = co_await loop.run();
  co_await loop.finish();
  co_return result;
}

}  // namespace vl_session::desktop
