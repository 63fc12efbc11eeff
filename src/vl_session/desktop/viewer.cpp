#include "vl_session/desktop/viewer.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>

#include "vl_core/async/task.h"
#include "vl_core/async/timeout.h"
#include "vl_session/desktop/session_loop.h"
#include "vl_session/desktop/viewer_transfers.h"
#include "vl_session/stream/json_msg.h"

namespace vl_session::desktop {

namespace remote = vl_proto::remote;
using namespace std::chrono_literals;
using vl_core::AnyError;
using Cmd = remote::DesktopCommand;
using Ev = remote::DesktopEvent;

std::string host_stalled_text(std::chrono::steady_clock::duration stall) {
  return "the host took nothing for " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stall).count()) + " seconds";
}

// ---- the window's handle ----

struct ViewerControl::Channel {
  explicit Channel(vl_core::async::Queue<ViewerMsg> q) : q(std::move(q)) {}
  // The last handle gone: the loop hears that no more requests will come.
  ~Channel() { q.close(); }
  vl_core::async::Queue<ViewerMsg> q;
};

std::pair<ViewerControl, ViewerInbox> viewer_channel(const asio::any_io_executor& ex) {
  auto q = vl_core::async::Queue<ViewerMsg>::unbounded(ex);
  ViewerControl c;
  c.ch_ = std::make_shared<ViewerControl::Channel>(q);
  c.stop_ = vl_core::make_stop_flag();
  c.next_id_ = std::make_shared<std::atomic<uint64_t>>(1);
  ViewerInbox in{q, c.stop_, c.next_id_};
  return {std::move(c), std::move(in)};
}

void ViewerControl::send(Cmd c) const { ch_->q.try_send(ViewerMsg{std::move(c)}); }

void ViewerControl::input(remote::InputEvent e) const { send(Cmd::Input{std::move(e)}); }

uint64_t ViewerControl::upload(std::filesystem::path path, std::string name) const {
  const uint64_t id = next_id_->fetch_add(1);
  ch_->q.try_send(ViewerMsg{ViewerMsg::Upload{std::move(path), std::move(name), id}});
  return id;
}

void ViewerControl::cancel(uint64_t id) const { ch_->q.try_send(ViewerMsg{ViewerMsg::Cancel{id}}); }

void ViewerControl::disconnect() const {
  stop_->store(true);
  ch_->q.try_send(ViewerMsg{ViewerMsg::Disconnect{}});
}

// ---- drawing updates into the view ----

vl_core::Status<AnyError> ViewApplier::apply(const remote::FrameUpdate& u, uint64_t body_len) {
  const bool resized = u.width != decoder_.width() || u.height != decoder_.height();
  auto rects = decoder_.apply(u);
  if (!rects.ok()) return vl_core::fail(std::move(rects).error());
  const auto canvas = decoder_.canvas();
  uint64_t area = 0;
  for (const auto& r : *rects) area += uint64_t{r.w} * r.h;
  // Most of the picture changed: the decoder's canvas is traded for the
  // view's, so the lock is held for a swap instead of a full copy, and the
  // decoder takes its copy back after the lock is let go. A third picture,
  // built beside the two, would let a host that alternates sizes cost three.
  const bool whole = resized || area * 2 >= uint64_t{decoder_.width()} * decoder_.height();
  std::span<const uint8_t> shown;

  const auto t0 = std::chrono::steady_clock::now();
  view_->lock([&](RemoteViewState& s) {
    if (whole) {
      decoder_.swap_canvas(s.canvas.rgba);
      s.canvas.width = decoder_.width();
      s.canvas.height = decoder_.height();
      shown = s.canvas.rgba;
    } else {
      const size_t stride = size_t{decoder_.width()} * 4;
      for (const auto& r : *rects)
        for (uint32_t row = r.y; row < r.y + r.h; ++row) {
          const size_t off = row * stride + size_t{r.x} * 4;
          std::memcpy(s.canvas.rgba.data() + off, canvas.data() + off, size_t{r.w} * 4);
        }
    }
    if (resized) {
      s.full_redraw = true;
      s.dirty.clear();
    } else if (!s.full_redraw) {
      if (s.dirty.size() + rects->size() > MAX_DIRTY_RECTS) {
        s.full_redraw = true;
        s.dirty.clear();
      } else {
        s.dirty.insert(s.dirty.end(), rects->begin(), rects->end());
      }
    }
    s.frames += 1;
    s.bytes += body_len;
  });
  longest_ = std::max(longest_, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - t0));
  // Only this loop writes the view's canvas, so it reads it without the
  // lock while the window may be reading it too.
  if (whole) decoder_.copy_canvas(shown);
  return vl_core::ok_unit;
}

// ---- the loop ----

namespace {

// The items, the step and the clock both session loops share.
using namespace loop;

struct FromWindow {
  ViewerMsg msg;
};
struct WindowGone {};
// The writer took something, or a tick passed, while host messages were held back.
struct WriterMoved {};
using LoopItem = std::variant<FromReader, ReaderError, ReaderEnded, FromWindow, WindowGone, Sent, Tick, WriterMoved>;
using LoopQueue = vl_core::async::Queue<LoopItem>;

asio::awaitable<void> forward_window(vl_core::async::Queue<ViewerMsg> rx, LoopQueue q) {
  for (;;) {
    auto m = co_await rx.receive();
    if (!m) {
      q.try_send(WindowGone{});
      co_return;
    }
    if (!q.try_send(FromWindow{std::move(*m)})) co_return;
  }
}

// Wakes the loop once the writer has taken a counted message, or after a
// tick: pieces of files raise nothing, so a queue long with file data is
// looked at again at the tick.
asio::awaitable<void> watch_writer(std::shared_ptr<stream::WriterLoad> load, LoopQueue q) {
  auto waited = co_await vl_core::async::with_timeout(loop::TICK, load->moved().wait());
  (void)waited;
  q.try_send(WriterMoved{});
}

bool from_reader(const LoopItem& item) {
  return std::holds_alternative<FromReader>(item) || std::holds_alternative<ReaderError>(item) ||
         std::holds_alternative<ReaderEnded>(item);
}

bool is_input(const Cmd& c) {
  return std::holds_alternative<Cmd::Input>(c.v) || std::holds_alternative<Cmd::Clipboard>(c.v);
}

// What the window asked of the host while the host was behind. Presses and
// releases are kept as they were made, each button change with the pointer
// position it was made at, and typed text with them, so that a shortcut, a
// click, a drag or a word reaches the host as the user made it; pointer moves
// fold into the newest, the newest clipboard text wins and wheel turns are
// dropped. Past `HELD_CHANGES` changes of keys and buttons the rest folds
// into the last change of each, past `HELD_TEXT` bytes text is dropped: the
// window sends only what differs from what it believes the host was told, so
// the state it leaves may never be lost, and however long the host stays
// behind the fold holds no more than the bounds, the keys and buttons there
// are, and one clipboard text.
class HeldInput {
  using Input = remote::InputEvent;
  // No default member initializers in these: clang 14 cannot generate code
  // for a member of a nested template read through std::optional with one.
  template <typename T>
  struct Latest {
    T value;
    uint64_t order;
  };
  struct ButtonChange {
    Input::MouseButton change;
    std::optional<Input::MouseMove> at;  // the newest folded position then
  };
  struct Made {
    uint64_t order;
    std::variant<Input::Key, ButtonChange, Input::Text> what;
  };

 public:
  bool empty() const { return !pointer_ && made_.empty() && keys_.empty() && !clipboard_ && !any_button(); }

  // Folds one command of the window's (`is_input`).
  void fold(Cmd c) {
    const uint64_t order = next_++;
    if (auto* clip = std::get_if<Cmd::Clipboard>(&c.v)) {
      clipboard_ = Latest<std::string>{std::move(clip->text), order};
      return;
    }
    auto& ev = std::get<Cmd::Input>(c.v).event.v;
    if (const auto* m = std::get_if<Input::MouseMove>(&ev)) {
      pointer_ = Latest<Input::MouseMove>{*m, order};
    } else if (const auto* k = std::get_if<Input::Key>(&ev)) {
      if (changes_ < HELD_CHANGES) {
        ++changes_;
        made_.push_back(Made{order, *k});
      } else {
        keys_[k->vk] = Latest<bool>{k->down, order};
      }
    } else if (const auto* b = std::get_if<Input::MouseButton>(&ev)) {
      const auto i = static_cast<size_t>(b->button);
      if (i >= buttons_.size()) return;
      std::optional<Input::MouseMove> at;
      if (pointer_) at = pointer_->value;
      if (changes_ < HELD_CHANGES) {
        ++changes_;
        made_.push_back(Made{order, ButtonChange{*b, at}});
      } else {
        buttons_[i] = Latest<ButtonChange>{ButtonChange{*b, at}, order};
      }
    } else if (auto* t = std::get_if<Input::Text>(&ev)) {
      // Text has no state to fold into: once keys fold, or past its bound, it
      // is dropped, so the text kept never lands after a folded key.
      if (t->text.empty() || changes_ >= HELD_CHANGES || text_bytes_ + t->text.size() > HELD_TEXT) return;
      text_bytes_ += t->text.size();
      made_.push_back(Made{order, std::move(*t)});
    }
  }

  // The commands that make the held input on the host, in the order it was
  // made (a folded change at its last); the fold is empty after.
  std::vector<Cmd> take() {
    // (order, what): 0 pointer, 1 clipboard, 2 + i button i folded, 16 + vk
    // key vk folded, FIRST_MADE + i the i-th change as made.
    constexpr uint64_t FIRST_MADE = 16 + 65536;
    std::vector<std::pair<uint64_t, uint64_t>> changes;
    changes.reserve(made_.size() + keys_.size() + buttons_.size() + 2);
    if (pointer_) changes.emplace_back(pointer_->order, 0);
    if (clipboard_) changes.emplace_back(clipboard_->order, 1);
    for (size_t i = 0; i < buttons_.size(); ++i)
      if (buttons_[i]) changes.emplace_back(buttons_[i]->order, 2 + i);
    for (const auto& [vk, k] : keys_) changes.emplace_back(k.order, 16 + uint64_t{vk});
    for (size_t i = 0; i < made_.size(); ++i) changes.emplace_back(made_[i].order, FIRST_MADE + i);
    std::sort(changes.begin(), changes.end());

    std::vector<Cmd> out;
    out.reserve(changes.size() * 2);
    auto move_to = [&](const Input::MouseMove& m) {
      if (told_pointer_ == m) return;
      told_pointer_ = m;
      out.push_back(Cmd(Cmd::Input{Input{m}}));
    };
    auto button = [&](const ButtonChange& b) {
      if (b.at) move_to(*b.at);
      out.push_back(Cmd(Cmd::Input{Input{b.change}}));
    };
    for (const auto& [order, what] : changes) {
      if (what == 0) {
        move_to(pointer_->value);
      } else if (what == 1) {
        out.push_back(Cmd(Cmd::Clipboard{std::move(clipboard_->value)}));
      } else if (what < 16) {
        button(buttons_[what - 2]->value);
      } else if (what < FIRST_MADE) {
        const auto vk = static_cast<uint16_t>(what - 16);
        out.push_back(Cmd(Cmd::Input{Input{Input::Key{vk, keys_[vk].value}}}));
      } else {
        auto& m = made_[what - FIRST_MADE].what;
        if (const auto* b = std::get_if<ButtonChange>(&m))
          button(*b);
        else if (const auto* k = std::get_if<Input::Key>(&m))
          out.push_back(Cmd(Cmd::Input{Input{*k}}));
        else
          out.push_back(Cmd(Cmd::Input{Input{std::move(std::get<Input::Text>(m))}}));
      }
    }
    pointer_.reset();
    clipboard_.reset();
    made_ = {};
    changes_ = 0;
    text_bytes_ = 0;
    keys_.clear();
    for (auto& b : buttons_) b.reset();
    return out;
  }

  // A command that went to the host as it was: the pointer position the
  // host was told, which a folded move need not repeat.
  void told(const Cmd& c) {
    if (const auto* in = std::get_if<Cmd::Input>(&c.v))
      if (const auto* m = std::get_if<Input::MouseMove>(&in->event.v)) told_pointer_ = *m;
  }

 private:
  bool any_button() const {
    return std::any_of(buttons_.begin(), buttons_.end(), [](const auto& b) { return b.has_value(); });
  }

  uint64_t next_ = 0;
  std::optional<Latest<Input::MouseMove>> pointer_;
  std::optional<Latest<std::string>> clipboard_;
  std::vector<Made> made_;  // changes of keys and buttons, and text, as made
  size_t changes_ = 0;      // of keys and buttons in `made_`
  size_t text_bytes_ = 0;   // in `made_`
  // Past the bound: the last change of each key and button.
  std::array<std::optional<Latest<ButtonChange>>, 5> buttons_;
  std::map<uint16_t, Latest<bool>> keys_;
  std::optional<Input::MouseMove> told_pointer_;
};

class ViewerLoop {
 public:
  ViewerLoop(const asio::any_io_executor& ex, vl_transport::BoxedWriter writer, ViewerInbox inbox,
             std::shared_ptr<RemoteView> view, std::filesystem::path dir, ClipboardSink on_clipboard,
             std::chrono::steady_clock::duration stall)
      : ex_(ex), items_(LoopQueue::unbounded(ex)), inbox_(std::move(inbox)), view_(view), applier_(view),
        on_clipboard_(std::move(on_clipboard)) {
    auto wq = stream::WriterQueue::make(ex, stall);
    load_ = wq.load;
    waiting_.emplace(wq.rx);
    writer_done_.emplace(stream::spawn_writer(ex, std::move(writer), std::move(wq.rx), load_));
    tx_ = std::move(wq.tx);
    transfers_.emplace(std::move(dir), std::move(view), tx_, inbox_.stop, inbox_.next_id,
                       [q = items_](uint64_t id, files::SendResult r) mutable { q.try_send(Sent{id, std::move(r)}); });
  }

  // The reader, the window's requests and the clock all feed one queue.
  void start(const asio::any_io_executor& ex, vl_transport::BoxedReader reader,
             std::chrono::steady_clock::duration stop_look) {
    reader_ = loop::feed_reader(ex, std::move(reader), items_, /*cut_is_error=*/true);
    vl_core::async::spawn(ex, forward_window(inbox_.rx, items_));
    vl_core::async::spawn(ex, loop::ticker(items_, stop_look));
  }

  // The host's messages wait, in order, while it has more waiting for it
  // than it may have; at most the reader's budget of them are held, so the
  // reader stops reading. Everything else is taken meanwhile: the window is
  // never kept waiting, and its input is held until the host reads again,
  // when it goes first.
  asio::awaitable<std::optional<AnyError>> run() {
    for (;;) {
      if (!held_input_.empty() && !host_behind()) send_held_input();
      while (!held_.empty() && !host_behind()) {
        auto item = std::move(held_.front());
        held_.pop_front();
        Step s = handle(item);
        if (!s.go_on) co_return std::move(s.error);
      }
      if ((!held_.empty() || !held_input_.empty()) && !watching_) {
        watching_ = true;
        vl_core::async::spawn(ex_, watch_writer(load_, items_));
      }
      auto item = co_await items_.receive();
      if (!item) co_return std::nullopt;
      if (from_reader(*item) && (!held_.empty() || host_behind())) {
        held_.push_back(std::move(*item));
        continue;
      }
      Step s = handle(*item);
      if (!s.go_on) co_return std::move(s.error);
    }
  }

  // The end, in this order: the writer drops the file pieces still queued
  // (and the end of a file cut short), which the host would throw away, so
  // that the host hears the end after only the user's input and requests
  // and the little below the writer; the file-send threads stop so that
  // they let go of the writer queue; the reader stops at once, even inside a
  // message whose body never comes, so that the connection is let go as
  // soon as the writer is done; the transfers fail their open rows; the end
  // text is written then, so a window that sees it knows the session's rows
  // are final, and the user sees the end without waiting for the host to
  // take what is left. The writer goes on by itself: it writes the messages
  // left while the host takes them at the closing rule's pace, the user's
  // last input among them, and shuts the stream down; then the channel
  // closes the connection in order, once the host has everything and has
  // ended its side too, reading and throwing away what the host still
  // sends meanwhile (see "How a connection ends" in docs/ARCHITECTURE.md).
  // Only a host that falls behind the closing rule has it reset (the stall
  // limit judged only until the close). It is waited for at most 2 s.
  asio::awaitable<void> finish(std::optional<AnyError> error) {
    writer_done_->drop_bulk();
    inbox_.stop->store(true);
    reader_.stop();
    held_.clear();
    transfers_->close();
    transfers_.reset();
    items_.close();
    inbox_.rx.close();
    tx_.reset();
    const std::string text =
        error ? std::string(CONNECTION_LOST_PREFIX) + error->full_text() : std::string(SESSION_ENDED_TEXT);
    view_->lock([&](RemoteViewState& s) {
      if (!s.ended) s.ended = text;
    });
    co_await writer_done_->close(2s);
  }

 private:
  Step handle(LoopItem& item) {
    if (auto* r = std::get_if<FromReader>(&item)) return from_host(r->msg);
    if (auto* e = std::get_if<ReaderError>(&item)) {
      // Giving up on the host cuts the connection under the reader too: the
      // host that took nothing is the reason, not the cut.
      if (writer_done_->stalled()) return Step::fail(AnyError(host_stalled_text(load_->stall_limit())));
      return Step::fail(std::move(e->error));
    }
    if (std::holds_alternative<ReaderEnded>(item)) return Step::end();
    if (auto* w = std::get_if<FromWindow>(&item)) {
      // Everything the window asked for before it has been queued for the
      // host, the input held while it was behind too (a bounded few).
      if (std::holds_alternative<ViewerMsg::Disconnect>(w->msg.v)) return window_done();
      from_window(std::move(w->msg));
      transfers_->outbound().pump();
      return Step::next();
    }
    if (std::holds_alternative<WindowGone>(item)) {
      // Everything the window queued has been taken; a stop seen at a tick
      // waited for this.
      window_gone_ = true;
      return inbox_.stop->load() ? window_done() : Step::next();  // else the host or the clock ends it
    }
    if (auto* s = std::get_if<Sent>(&item)) {
      // Disconnect stops the senders before the loop takes it: a sender
      // stopped by the end is no failed file, whose cancel would reach the
      // host before the end. The end marks the row for what it is.
      if (!s->result.ok() && inbox_.stop->load()) return Step::next();
      transfers_->upload_finished(s->id, std::move(s->result));
      return Step::next();
    }
    if (std::holds_alternative<WriterMoved>(item)) {
      watching_ = false;
      return host_check();
    }
    if (inbox_.stop->load()) return stopped();  // Tick
    return host_check();
  }

  // The stop flag seen at a tick. The window may have queued requests just
  // before it (the releases of held keys on the way out) that have not
  // reached the loop yet: its queue closes, and the loop ends once it has
  // taken what is in it.
  Step stopped() {
    if (window_gone_) return window_done();
    inbox_.rx.close();
    return Step::next();
  }

  // The end asked for by the window, after what it asked for before: the
  // input folded while the host was behind is queued too (a few messages).
  Step window_done() {
    send_held_input();
    return Step::end();
  }

  // More waits for the host than it may have, or its writer gave up.
  bool host_behind() const {
    if (load_->over()) return load_->stalled();
    return load_->backlog() > HOST_BACKLOG || waiting_->size() > HOST_QUEUE;
  }

  // The session ends once the writer gave up on a host that took nothing
  // for the stall limit.
  Step host_check() const {
    if (!load_->stalled()) return Step::next();
    return Step::fail(AnyError(host_stalled_text(load_->stall_limit())));
  }

  Step from_host(stream::DesktopMsg& m) {
    switch (m.kind) {
      case stream::KIND_FRAME: {
        auto u = remote::FrameUpdate::decode(m.body);
        if (!u.ok()) return Step::fail(AnyError(u.error().display()));
        if (auto a = applier_.apply(*u, m.body.size()); !a.ok()) return Step::fail(std::move(a).error());
        tx_.send(stream::json_msg(Cmd(Cmd::FrameAck{u->seq})));
        return Step::next();
      }
      case stream::KIND_JSON: {
        auto ev = Ev::decode(std::string_view(reinterpret_cast<const char*>(m.body.data()), m.body.size()));
        if (!ev.ok()) return Step::fail(loop::malformed(ev.error().text()));
        event(*ev);
        return Step::next();
      }
      case stream::KIND_CHUNK: {
        auto c = remote::decode_file_chunk(m.body);
        if (!c.ok()) return Step::fail(AnyError(c.error().display()));
        transfers_->chunk(c->transfer, c->data);
        return Step::next();
      }
      default:
        return Step::fail(AnyError("host sent an unexpected message type " + std::to_string(m.kind)));
    }
  }

  void event(Ev& ev) {
    if (auto* h = std::get_if<Ev::Hello>(&ev.v)) {
      view_->lock([&](RemoteViewState& s) {
        s.monitors = h->monitors;
        s.monitor = h->monitor;
        s.grants = h->grants;
      });
      transfers_->hello(h->sends_files);
    } else if (auto* c = std::get_if<Ev::Clipboard>(&ev.v)) {
      if (on_clipboard_) on_clipboard_(std::move(c->text));
    } else if (auto* n = std::get_if<Ev::Notice>(&ev.v)) {
      view_->lock([&](RemoteViewState& s) { s.notice = ViewNotice{std::move(n->message), std::chrono::steady_clock::now()}; });
    } else {
      transfers_->event(ev);
      transfers_->outbound().pump();
    }
  }

  void from_window(ViewerMsg m) {
    if (auto* c = std::get_if<Cmd>(&m.v)) {
      if (host_behind() && is_input(*c)) {
        held_input_.fold(std::move(*c));
        return;
      }
      // Whatever the window asks for reaches the host after what it did before.
      send_held_input();
      held_input_.told(*c);
      tx_.send(stream::json_msg(*c));
    } else if (auto* up = std::get_if<ViewerMsg::Upload>(&m.v)) {
      std::error_code ec;
      const auto st = std::filesystem::status(up->path, ec);
      const bool readable = !ec && std::filesystem::is_regular_file(st);
      const uint64_t size = readable ? std::filesystem::file_size(up->path, ec) : 0;
      files::add_row(*view_, files::FileTransfer{files::RowState::waiting(), up->name, up->id, ec ? 0 : size, 0, true});
      if (readable && !ec)
        transfers_->outbound().enqueue(files::SendJob{std::move(up->path), std::move(up->name), up->id});
      else
        files::set_row_state(*view_, up->id, files::RowState::failed(UNREADABLE_FILE));
    } else if (auto* c = std::get_if<ViewerMsg::Cancel>(&m.v)) {
      transfers_->cancel(c->id);
    }
  }

  void send_held_input() {
    if (held_input_.empty()) return;
    for (const auto& c : held_input_.take()) tx_.send(stream::json_msg(c));
  }

  asio::any_io_executor ex_;
  LoopQueue items_;
  ViewerInbox inbox_;
  std::shared_ptr<RemoteView> view_;
  ViewApplier applier_;
  ClipboardSink on_clipboard_;
  stream::MsgSender tx_;
  std::shared_ptr<stream::WriterLoad> load_;
  std::optional<vl_core::async::Queue<stream::DesktopMsg>> waiting_;  // the writer queue, for its length
  std::optional<stream::WriterHandle> writer_done_;
  stream::ReaderStop reader_;
  std::deque<LoopItem> held_;  // the host's messages held back, in order
  HeldInput held_input_;       // the window's input while the host was behind
  bool watching_ = false;      // a watch_writer task will report
  bool window_gone_ = false;   // every request of the window has been taken
  std::optional<ViewerTransfers> transfers_;
};

}  // namespace

asio::awaitable<void> view(vl_transport::BoxedReader reader, vl_transport::BoxedWriter writer, ViewerInbox inbox,
                           std::shared_ptr<RemoteView> remote_view, std::filesystem::path download_dir,
                           ClipboardSink on_clipboard, std::chrono::steady_clock::duration stop_look,
                           std::chrono::steady_clock::duration stall) {
  auto ex = co_await asio::this_coro::executor;
  ViewerLoop loop(ex, std::move(writer), std::move(inbox), std::move(remote_view), std::move(download_dir),
                  std::move(on_clipboard), stall);
  loop.start(ex, std::move(reader), stop_look);
  auto error = co_await loop.run();
  co_await loop.finish(std::move(error));
}

}  // namespace vl_session::desktop
