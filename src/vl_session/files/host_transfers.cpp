#include "vl_session/files/host_transfers.h"

#include <variant>

#include "vl_core/async/oneshot.h"
#include "vl_core/async/queue.h"
#include "vl_core/async/runtime.h"
#include "vl_core/async/task.h"
#include "vl_session/session/transfer_job.h"
#include "vl_session/stream/json_msg.h"

namespace vl_session::files {

namespace remote = vl_proto::remote;
using vl_core::AnyError;
using Cmd = remote::DesktopCommand;
using Ev = remote::DesktopEvent;
using Clock = std::chrono::steady_clock;

namespace {

// What the loop hands the store, in the order the viewer sent it.
struct StoreOp {
  struct Open {
    uint64_t id;
    Receiving receiving;
    std::string name;
    std::shared_ptr<std::atomic<bool>> failed;
  };
  struct Piece {
    uint64_t id;
    std::vector<uint8_t> body;
    std::span<const uint8_t> data;  // inside `body`, whose bytes stay put when it moves
    vl_core::async::Semaphore::Permit held;
  };
  struct End {
    uint64_t id;
    std::string hash;
  };
  struct Cancel {
    uint64_t id;
  };
  struct Close {};
  std::variant<Open, Piece, End, Cancel, Close> v;
};

// One upload on the store's task.
struct Stored {
  Receiving receiving;
  std::string name;
  std::shared_ptr<std::atomic<bool>> failed;
  Clock::time_point started;
  Clock::time_point last_progress;
};

// The store's end of the session: the viewer's answers and the
// application's events about uploads.
struct StoreOut {
  stream::MsgSender writer;
  std::optional<HostFiles> files;
  void send(const Ev& e) const { writer.send(stream::json_msg(e)); }
  void emit(Event e) const {
    if (files && files->sink) (*files->sink)(std::move(e));
  }
};

void write_piece(std::map<uint64_t, Stored>& open, StoreOp::Piece& p, const StoreOut& out) {
  auto it = open.find(p.id);
  if (it == open.end()) return;
  Stored& up = it->second;
  if (auto w = up.receiving.write(p.data); !w.ok()) {
    Stored gone = std::move(up);
    open.erase(it);
    // Before the answer, so that the loop never takes the viewer's next
    // start under this id for this upload.
    gone.failed->store(true);
    std::move(gone.receiving).abort();
    const std::string text = w.error().full_text();
    out.emit(Event::TransferFailed{gone.name, text, true});
    out.send(Ev::UploadDone{p.id, false, text, std::nullopt});
    return;
  }
  Receiving& r = up.receiving;
  if (r.written() - r.acked >= ACK_EVERY || r.written() == r.size()) {
    r.acked = r.written();
    out.send(Ev::UploadAck{p.id, r.written()});
  }
  const auto now = Clock::now();
  if (now < up.last_progress || now - up.last_progress < session::PROGRESS_INTERVAL) return;
  const uint64_t rate = session::rate_per_second(r.written(), now - up.started);
  out.emit(Event::TransferProgress{up.name, r.written(), r.size(), rate, now});
  up.last_progress = now;
}

void end_upload(std::map<uint64_t, Stored>& open, const StoreOp::End& e, const StoreOut& out) {
  auto it = open.find(e.id);
  if (it == open.end()) return;
  Stored up = std::move(it->second);
  open.erase(it);
  const uint64_t size = up.receiving.size();
  auto saved = std::move(up.receiving).finish(e.hash);
  if (!saved.ok()) {
    const std::string text = saved.error().full_text();
    out.emit(Event::TransferFailed{up.name, text, true});
    out.send(Ev::UploadDone{e.id, false, text, std::nullopt});
    return;
  }
  std::optional<std::string> rel;
  const auto relative = saved->lexically_relative(out.files->dir);
  if (!relative.empty() && *relative.begin() != "..") rel = relative.generic_string();
  out.emit(Event::TransferVerified{up.name, e.hash, *saved, size});
  out.send(Ev::UploadDone{e.id, true, "saved", rel});
}

// Until `Close` (every open upload removed and told of) or the end of the
// queue (removed quietly, as the transfers went away without closing).
asio::awaitable<void> store_task(vl_core::async::Queue<StoreOp> ops, StoreOut out,
                                 vl_core::async::OneShotSender<bool> ended) {
  std::map<uint64_t, Stored> open;
  for (;;) {
    auto op = co_await ops.receive();
    if (!op) break;
    if (auto* o = std::get_if<StoreOp::Open>(&op->v)) {
      const auto now = Clock::now();
      open.erase(o->id);
      open.emplace(o->id, Stored{std::move(o->receiving), std::move(o->name), std::move(o->failed), now, now});
    } else if (auto* p = std::get_if<StoreOp::Piece>(&op->v)) {
      write_piece(open, *p, out);
    } else if (auto* e = std::get_if<StoreOp::End>(&op->v)) {
      end_upload(open, *e, out);
    } else if (auto* c = std::get_if<StoreOp::Cancel>(&op->v)) {
      auto it = open.find(c->id);
      if (it == open.end()) continue;
      Stored up = std::move(it->second);
      open.erase(it);
      std::move(up.receiving).abort();
      out.emit(Event::TransferFailed{up.name, "The sender cancelled it.", true});
    } else {
      for (auto& [id, up] : open) {
        std::move(up.receiving).abort();
        out.emit(Event::TransferFailed{up.name, "The session ended before it arrived.", true});
      }
      break;
    }
  }
  open.clear();
  // The session's writer queue closes once every sender is gone.
  out.writer.reset();
  ended.send(true);
}

}  // namespace

struct HostTransfers::Store {
  Store(vl_core::async::Queue<StoreOp> q, vl_core::async::OneShotReceiver<bool> e) : ops(std::move(q)), ended(std::move(e)) {}
  vl_core::async::Queue<StoreOp> ops;
  vl_core::async::OneShotReceiver<bool> ended;
};

HostTransfers::HostTransfers(const asio::any_io_executor& ex, std::optional<HostFiles> files, Grants grants,
                             stream::MsgSender writer, vl_core::StopFlag stop, std::shared_ptr<HostSendState> state,
                             DoneSink done)
    : ex_(ex), files_(std::move(files)), grants_(grants), writer_(std::move(writer)), state_(std::move(state)) {
  if (state_) outbound_.emplace(state_, HOST_SEND_WIRE, writer_, std::move(stop), std::move(done));
}

HostTransfers::~HostTransfers() {
  if (store_) store_->ops.close();
}

HostTransfers::Store& HostTransfers::store() {
  if (!store_) {
    auto [tx, rx] = vl_core::async::oneshot<bool>(ex_);
    store_ = std::make_shared<Store>(vl_core::async::Queue<StoreOp>::unbounded(ex_), std::move(rx));
    vl_core::async::spawn(vl_core::async::other_worker(ex_),
                          store_task(store_->ops, StoreOut{writer_, files_}, std::move(tx)));
  }
  return *store_;
}

asio::awaitable<void> HostTransfers::closed() {
  if (!store_) co_return;
  auto ended = co_await store_->ended.receive();
  (void)ended;
}

void HostTransfers::send(const Ev& e) { writer_.send(stream::json_msg(e)); }

void HostTransfers::emit(Event e) {
  if (files_ && files_->sink) (*files_->sink)(std::move(e));
}

void HostTransfers::refuse(uint64_t transfer, const AnyError& why) {
  send(Ev::UploadDone{transfer, false, why.full_text(), std::nullopt});
}

void HostTransfers::upload_start(const Cmd::UploadStart& u) {
  if (!files_ || !grants_.file_upload)
    return refuse(u.transfer, AnyError("this session may not send files to this computer"));
  // Uploads the store ended on a write failure leave no trace behind.
  std::erase_if(uploads_, [](const auto& kv) { return kv.second.failed->load(); });
  if (uploads_.size() >= MAX_UPLOADS || uploads_.contains(u.transfer))
    return refuse(u.transfer, AnyError("too many files at once; try again in a moment"));
  std::error_code ec;
  std::filesystem::create_directories(files_->dir, ec);
  if (ec)
    return refuse(u.transfer,
                  AnyError::caused_by("cannot create " + files_->dir.string(), AnyError(ec.message())));
  auto r = Receiving::create(files_->dir, u.name, u.size);
  if (!r.ok()) return refuse(u.transfer, r.error());
  auto failed = std::make_shared<std::atomic<bool>>(false);
  store().ops.try_send(StoreOp{StoreOp::Open{u.transfer, std::move(*r), u.name, failed}});
  uploads_.emplace(u.transfer, Upload{u.name, std::move(failed)});
  emit(Event::TransferStarted{u.name, u.size, true});
  if (u.size == 0) send(Ev::UploadAck{u.transfer, 0});
}

void HostTransfers::upload_end(const Cmd::UploadEnd& u) {
  auto it = uploads_.find(u.transfer);
  if (it == uploads_.end()) return;
  uploads_.erase(it);
  store().ops.try_send(StoreOp{StoreOp::End{u.transfer, u.blake3}});
}

bool HostTransfers::command(const Cmd& cmd) {
  return std::visit(
      [&](const auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Cmd::Fs>) {
          send(Ev::Fs{c.req_id, remote::FsResponse(remote::FsResponse::Error{PRIVACY_TEXT})});
        } else if constexpr (std::is_same_v<C, Cmd::Download>) {
          send(Ev::DownloadFailed{c.transfer, PRIVACY_TEXT});
        } else if constexpr (std::is_same_v<C, Cmd::UploadStart>) {
          upload_start(c);
        } else if constexpr (std::is_same_v<C, Cmd::UploadEnd>) {
          upload_end(c);
        } else if constexpr (std::is_same_v<C, Cmd::CancelTransfer>) {
          if (uploads_.erase(c.transfer) > 0) store().ops.try_send(StoreOp{StoreOp::Cancel{c.transfer}});
        } else if constexpr (std::is_same_v<C, Cmd::AcceptSends>) {
          if (outbound_) state_->set_accepts(true);
        } else if constexpr (std::is_same_v<C, Cmd::SendAck>) {
          if (outbound_) outbound_->acknowledge(c.transfer, c.bytes);
        } else if constexpr (std::is_same_v<C, Cmd::SendDone>) {
          if (!outbound_) return true;
          const bool was_active = outbound_->release(c.transfer);
          std::optional<std::string> name;
          if (was_active) {
            if (c.ok) {
              update_row(*state_, c.transfer, [&](FileTransfer& r) {
                r.done = r.size;
                r.state = RowState::done();
                name = r.name;
              });
            } else {
              set_row_state(*state_, c.transfer, RowState::failed(c.message));
            }
          }
          outbound_->pump();
          if (c.ok && name) emit(Event::Note{*name + " was sent to the other computer"});
        } else {
          return false;
        }
        return true;
      },
      cmd.v);
}

void HostTransfers::chunk(uint64_t transfer, std::vector<uint8_t> body, std::span<const uint8_t> data,
                          vl_core::async::Semaphore::Permit held) {
  auto it = uploads_.find(transfer);
  if (it == uploads_.end() || it->second.failed->load()) return;
  store().ops.try_send(StoreOp{StoreOp::Piece{transfer, std::move(body), data, std::move(held)}});
}

void HostTransfers::host_msg(HostMsg m) {
  if (!outbound_) return;
  if (auto* c = std::get_if<HostMsg::Cancel>(&m.v)) {
    outbound_->cancel(c->id);
    return;
  }
  SendJob job = std::move(std::get<HostMsg::Send>(m.v).job);
  bool accepts = false;
  {
    std::lock_guard lock(state_->mu);
    accepts = state_->accepts;
  }
  if (!accepts) {
    // Leave a trace in the table instead of dropping the file unseen.
    add_row(*state_, FileTransfer{RowState::failed(NOT_ACCEPTED), job.name, job.id, 0, 0, true});
    outbound_->pump();
    return;
  }
  std::error_code ec;
  const auto st = std::filesystem::status(job.path, ec);
  const bool usable = !ec && std::filesystem::is_regular_file(st);
  const uint64_t size = usable ? std::filesystem::file_size(job.path, ec) : 0;
  add_row(*state_, FileTransfer{RowState::waiting(), job.name, job.id, ec ? 0 : size, 0, true});
  if (usable) {
    outbound_->enqueue(std::move(job));
  } else {
    set_row_state(*state_, job.id, RowState::failed("the file cannot be read"));
  }
  outbound_->pump();
}

void HostTransfers::sent(uint64_t id, SendResult result) {
  if (outbound_) outbound_->finish(id, std::move(result));
}

void HostTransfers::close() {
  if (store_) store_->ops.try_send(StoreOp{StoreOp::Close{}});
  uploads_.clear();
  if (!outbound_) return;
  outbound_->stop_all();
  std::lock_guard lock(state_->mu);
  state_->accepts = false;
  state_->rows.for_each([](FileTransfer& r) {
    if (r.state.kind == RowState::Kind::Waiting || r.state.kind == RowState::Kind::Active)
      r.state = RowState::failed(SESSION_ENDED);
  });
}

}  // namespace vl_session::files
