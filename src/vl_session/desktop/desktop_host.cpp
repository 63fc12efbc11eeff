#include "vl_session/desktop/desktop_host.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <mutex>
#include <thread>
#include <variant>

#include "vl_core/async/oneshot.h"
#include "vl_core/async/queue.h"
#include "vl_core/async/semaphore.h"
#include "vl_core/async/task.h"
#include "vl_core/async/timeout.h"
#include "vl_core/async/use.h"
#include "vl_proto/error.h"
#include "vl_proto/remote/frame_update.h"
#include "vl_remote/clipboard.h"
#include "vl_session/desktop/handoff.h"
#include "vl_session/files/json.h"
#include "vl_session/threads.h"

namespace vl_session::desktop {

namespace remote = vl_proto::remote;
using namespace std::chrono_literals;
using vl_core::AnyError;
using Cmd = remote::DesktopCommand;
using Ev = remote::DesktopEvent;

namespace {

// Everything the loop waits for arrives through one queue, so no wait is ever
// cancelled with a message in hand. A reader message carries a permit of the
// reader's budget of 8: the reader stops reading while 8 are unhandled.
struct FromReader {
  DesktopMsg msg;
  vl_core::async::Semaphore::Permit permit;
};
struct ReaderError {
  AnyError error;
};
struct ReaderEnded {};
struct Tick {};
struct Sent {
  uint64_t id;
  files::SendResult result;
};
struct CaptureFault {
  AnyError error;
};
using LoopItem = std::variant<FromReader, ReaderError, ReaderEnded, files::HostMsg, Sent, Tick, CaptureFault>;
using Inbox = vl_core::async::Queue<LoopItem>;

asio::awaitable<void> ticker(Inbox inbox) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (!inbox.try_send(Tick{})) co_return;
    timer.expires_after(200ms);
    auto [ec] = co_await timer.async_wait(vl_core::async::use_tuple);
    (void)ec;
  }
}

AnyError malformed(std::string text) { return AnyError(vl_proto::ProtoError::malformed(std::move(text)).display()); }

// A session torn down with the run time (its task dropped at exit) never
// reaches its shutdown: its threads are told to stop and let go of.
struct CaptureThread {
  std::thread thread;
  vl_core::async::OneShotReceiver<bool> ended;
  CaptureThread(std::thread t, vl_core::async::OneShotReceiver<bool> e) : thread(std::move(t)), ended(std::move(e)) {}
  CaptureThread(CaptureThread&&) = default;
  ~CaptureThread() {
    if (thread.joinable()) thread.detach();
  }
};
struct StopOnExit {
  std::shared_ptr<HostShared> shared;
  ~StopOnExit() { shared->stop->store(true); }
};

}  // namespace

std::string viewer_stalled_text(std::chrono::steady_clock::duration stall) {
  return "the viewer has read nothing for " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stall).count()) + " seconds";
}

asio::awaitable<HostStatus> host(vl_transport::BoxedReader reader, vl_transport::BoxedWriter writer, HostOpts opts,
                                 vl_remote::capture::CaptureFactory capture,
                                 std::unique_ptr<vl_remote::input::InputSink> input) {
  co_return co_await host_with_clock(std::move(reader), std::move(writer), std::move(opts), std::move(capture), std::move(input),
                          CaptureClock{});
}

asio::awaitable<HostStatus> host_with_clock(vl_transport::BoxedReader reader, vl_transport::BoxedWriter writer,
                                            HostOpts opts, vl_remote::capture::CaptureFactory capture,
                                            std::unique_ptr<vl_remote::input::InputSink> input, CaptureClock clock) {
  auto ex = co_await asio::this_coro::executor;
  if (!opts.stop) opts.stop = std::make_shared<std::atomic<bool>>(false);
  auto shared = std::make_shared<HostShared>(opts.stop);
  StopOnExit stop_on_exit{shared};
  const bool sends_files = opts.outbox.has_value();
  const Grants grants = opts.grants;
  auto inbox = Inbox::unbounded(ex);

  auto wq = WriterQueue::make(ex, opts.stall);
  std::shared_ptr<WriterLoad> load = wq.load;
  WriterHandle writer_done = spawn_writer(ex, std::move(writer), std::move(wq.rx), load);
  MsgSender tx = std::move(wq.tx);

  std::optional<CaptureThread> capture_thread;
  if (!grants.screen_view) {
    tx.send(files::json(Ev(Ev::Hello{{}, 0, grants, sends_files})));
  } else {
    auto [ended_tx, ended_rx] = vl_core::async::oneshot<bool>(ex);
    const uint32_t fps = std::max<uint32_t>(opts.fps, 1);
    auto t = start_thread("screen-capture", [capture = std::move(capture), shared, tx, fps, grants, sends_files,
                                             inbox, clock, ended = std::move(ended_tx)]() mutable {
      auto made = capture();
      if (!made.ok()) {
        tx.send(files::json(Ev(Ev::Notice{"The screen cannot be captured: " + made.error().full_text()})));
        shared->stop->store(true);
        return;
      }
      vl_core::Status<AnyError> r = vl_core::ok_unit;
      try {
        r = capture_loop(**made, *shared, tx, grants, sends_files, fps, clock);
      } catch (const std::exception& e) {
        r = vl_core::fail(AnyError(e.what()));
      }
      if (!r.ok()) {
        // The viewer hears why its picture stopped, and the session ends with the fault.
        tx.send(files::json(
            Ev(Ev::Notice{"The remote screen is not available right now (" + r.error().message() + ")."})));
        inbox.try_send(CaptureFault{std::move(r).error()});
      }
    });
    if (!t.ok()) co_return vl_core::fail(std::move(t).error());
    capture_thread.emplace(std::move(*t), std::move(ended_rx));
  }

  std::shared_ptr<Handoff<remote::InputEvent>> input_q;
  if (grants.input) {
    input_q = std::make_shared<Handoff<remote::InputEvent>>(ex, INPUT_QUEUE);
    auto t = start_thread("input-inject", [q = input_q, shared, sink = std::move(input)]() mutable {
      for (auto batch = q->take_all(); !batch.empty(); batch = q->take_all()) {
        for (const auto& ev : batch) {
          const auto [x, y] = shared->get_origin();
          try {
            if (sink) sink->apply(ev, x, y);
          } catch (const std::exception&) {
            // One event the platform could not inject does not end the session.
          }
        }
      }
      if (sink) sink->release_all();
      q->consumer_gone();
    });
    if (!t.ok()) {
      if (capture_thread) capture_thread->thread.detach();
      co_return vl_core::fail(std::move(t).error());
    }
    t->detach();
  }

  // The detached clipboard thread notices the end only at its next look (up
  // to 250 ms on); its sender is taken back at the shutdown below, so that
  // the writer queue closes, and the session ends, without waiting for it.
  struct ClipboardOut {
    std::mutex m;
    std::optional<MsgSender> tx;  // guarded by m
  };
  auto clip_out = std::make_shared<ClipboardOut>();
  std::optional<vl_remote::clipboard::TextSender> clip_tx;
  if (grants.input && opts.clipboard) {
    auto ch = vl_remote::clipboard::channel();
    clip_tx.emplace(std::move(ch.sender));
    clip_out->tx = tx;
    vl_remote::clipboard::spawn_sync(std::move(ch.receiver), opts.stop, [clip_out](std::string text) {
      std::lock_guard lock(clip_out->m);
      if (clip_out->tx) clip_out->tx->send(files::json(Ev(Ev::Clipboard{std::move(text)})));
    });
  }

  std::shared_ptr<files::HostSendState> send_state = opts.outbox ? opts.outbox->state() : nullptr;
  std::optional<files::HostTransfers> transfers;
  transfers.emplace(opts.files, grants, tx, opts.stop, send_state,
                    [inbox](uint64_t id, files::SendResult r) mutable { inbox.try_send(Sent{id, std::move(r)}); });
  if (opts.outbox) opts.outbox->attach([inbox](files::HostMsg m) mutable { return inbox.try_send(std::move(m)); });

  auto budget = std::make_shared<vl_core::async::Semaphore>(ex, READER_QUEUE);
  spawn_reader_into(ex, std::move(reader),
                    ReaderSink{[inbox, budget](ReaderItem item) mutable -> asio::awaitable<bool> {
                                 if (auto* e = std::get_if<AnyError>(&item))
                                   co_return inbox.try_send(ReaderError{std::move(*e)});
                                 auto permit = co_await budget->acquire();
                                 co_return inbox.try_send(
                                     FromReader{std::move(std::get<DesktopMsg>(item)), std::move(permit)});
                               },
                               [inbox](std::error_code) mutable { inbox.try_send(ReaderEnded{}); }});
  vl_core::async::spawn(ex, ticker(inbox));

  // Waits for room in a queue to one of the threads; gives up when the thread
  // is gone or the session is stopping, so the loop can still end.
  auto push_input = [&](remote::InputEvent ev) -> asio::awaitable<void> {
    for (;;) {
      if (input_q->try_push(ev) != Handoff<remote::InputEvent>::Push::Full || shared->stopping()) co_return;
      auto waited = co_await vl_core::async::with_timeout(200ms, input_q->room().wait());
      (void)waited;
    }
  };
  auto push_clipboard = [&](std::string text) -> asio::awaitable<void> {
    if (input_q) input_q->flush();
    asio::steady_timer pause(ex);
    while (clip_tx->queued() >= CLIPBOARD_QUEUE && !shared->stopping()) {
      pause.expires_after(5ms);
      auto [ec] = co_await pause.async_wait(vl_core::async::use_tuple);
      (void)ec;
    }
    clip_tx->send(std::move(text));
  };

  // Waits while the viewer has more answers waiting than it may have; false
  // when the session is to end instead: stopped, or the viewer took nothing
  // for the stall limit (the writer gave up), which sets the result.
  HostStatus result = vl_core::ok_unit;
  auto viewer_gone = [&] {
    if (!load->stalled()) return false;
    result = vl_core::fail(AnyError(viewer_stalled_text(load->stall_limit())));
    return true;
  };
  auto wait_for_viewer = [&]() -> asio::awaitable<bool> {
    while (load->backlog() > WRITER_BACKLOG) {
      if (shared->stopping()) co_return false;
      auto waited = co_await vl_core::async::with_timeout(200ms, load->moved().wait());
      (void)waited;
    }
    co_return !viewer_gone();
  };

  for (bool running = true; running;) {
    // Input queued for the input thread while more messages were at hand
    // wakes it once, before the loop waits.
    auto next = inbox.try_receive();
    if (!next) {
      if (input_q) input_q->flush();
      next = co_await inbox.receive();
    }
    if (!next) break;
    LoopItem& item = *next;
    if (auto* r = std::get_if<FromReader>(&item)) {
      // The common case needs no wait and no coroutine frame.
      if ((load->backlog() > WRITER_BACKLOG || load->stalled()) && !co_await wait_for_viewer()) break;
      DesktopMsg& m = r->msg;
      if (m.kind == KIND_CHUNK) {
        auto c = remote::decode_file_chunk(m.body);
        if (!c.ok()) {
          result = vl_core::fail(malformed(c.error().text()));
          break;
        }
        transfers->chunk(c->transfer, c->data);
      } else if (m.kind == KIND_JSON) {
        auto cmd = Cmd::decode(std::string_view(reinterpret_cast<const char*>(m.body.data()), m.body.size()));
        if (!cmd.ok()) {
          result = vl_core::fail(malformed(cmd.error().text()));
          break;
        }
        auto& v = cmd->v;
        if (auto* in = std::get_if<Cmd::Input>(&v)) {
          // The common case needs no wait and no coroutine frame.
          if (input_q && input_q->try_push_later(in->event) == Handoff<remote::InputEvent>::Push::Full)
            co_await push_input(std::move(in->event));
        } else if (auto* ack = std::get_if<Cmd::FrameAck>(&v)) {
          shared->acknowledge(ack->seq);
        } else if (std::holds_alternative<Cmd::Keyframe>(v)) {
          shared->force_keyframe.store(true);
        } else if (auto* sel = std::get_if<Cmd::SelectMonitor>(&v)) {
          std::lock_guard lock(shared->monitor_mu);
          shared->pending_monitor = sel->index;
        } else if (auto* clip = std::get_if<Cmd::Clipboard>(&v)) {
          if (clip_tx && clip->text.size() <= MAX_CLIPBOARD_TEXT) co_await push_clipboard(std::move(clip->text));
        } else if (std::holds_alternative<Cmd::CtrlAltDel>(v)) {
          if (grants.input && !vl_remote::input::send_ctrl_alt_del()) tx.send(files::json(Ev(Ev::Notice{CTRL_ALT_DEL_NOTICE})));
        } else {
          transfers->command(*cmd);
        }
      } else {
        result = vl_core::fail(AnyError("viewer sent an unexpected message type " + std::to_string(m.kind)));
        break;
      }
    } else if (auto* e = std::get_if<ReaderError>(&item)) {
      result = vl_core::fail(std::move(e->error));
      running = false;
    } else if (std::holds_alternative<ReaderEnded>(item)) {
      running = false;
    } else if (auto* hm = std::get_if<files::HostMsg>(&item)) {
      transfers->host_msg(std::move(*hm));
    } else if (auto* s = std::get_if<Sent>(&item)) {
      // A sender that stopped because the session is ending is not a failure
      // of its file: the shutdown below marks the row for what it is.
      if (!shared->stopping()) transfers->sent(s->id, std::move(s->result));
    } else if (std::holds_alternative<Tick>(item)) {
      running = !shared->stopping() && !viewer_gone();
    } else if (auto* f = std::get_if<CaptureFault>(&item)) {
      result = vl_core::fail(std::move(f->error));
      running = false;
    }
  }

  // Shutdown, in a fixed order.
  shared->stop->store(true);
  transfers->close();
  transfers.reset();
  if (input_q) input_q->close();
  clip_tx.reset();
  {
    std::lock_guard lock(clip_out->m);
    clip_out->tx.reset();
  }
  if (opts.outbox) opts.outbox->close();
  inbox.close();
  // Pushed files that reached the loop but were never looked at still get their row.
  while (auto left = inbox.try_receive())
    if (auto* hm = std::get_if<files::HostMsg>(&*left); hm && send_state)
      if (auto* s = std::get_if<files::HostMsg::Send>(&hm->v))
        files::add_row(*send_state, files::FileTransfer{files::RowState::failed(files::SESSION_ENDED), s->job.name,
                                                        s->job.id, 0, 0, true});
  tx.reset();
  if (capture_thread) {
    // The thread's end is awaited here; the join that follows no longer blocks a worker.
    auto ended = co_await capture_thread->ended.receive();
    (void)ended;
    capture_thread->thread.join();
  }
  auto wrote = co_await writer_done.wait(2s);
  (void)wrote;
  co_return result;
}

}  // namespace vl_session::desktop
