#include "vl_session/files/host_transfers.h"

#include "vl_session/session/transfer_job.h"
#include "vl_session/stream/json_msg.h"

namespace vl_session::files {

namespace remote = vl_proto::remote;
using vl_core::AnyError;
using Cmd = remote::DesktopCommand;
using Ev = remote::DesktopEvent;

HostTransfers::HostTransfers(std::optional<HostFiles> files, Grants grants, stream::MsgSender writer,
                             vl_core::StopFlag stop, std::shared_ptr<HostSendState> state, DoneSink done)
    : files_(std::move(files)), grants_(grants), writer_(std::move(writer)), state_(std::move(state)) {
  if (state_) outbound_.emplace(state_, HOST_SEND_WIRE, writer_, std::move(stop), std::move(done));
}

HostTransfers::~HostTransfers() {
  for (auto& [id, up] : uploads_) std::move(up.receiving).abort();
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
  if (uploads_.size() >= MAX_UPLOADS || uploads_.contains(u.transfer))
    return refuse(u.transfer, AnyError("too many files at once; try again in a moment"));
  std::error_code ec;
  std::filesystem::create_directories(files_->dir, ec);
  if (ec)
    return refuse(u.transfer,
                  AnyError::caused_by("cannot create " + files_->dir.string(), AnyError(ec.message())));
  auto r = Receiving::create(files_->dir, u.name, u.size);
  if (!r.ok()) return refuse(u.transfer, r.error());
  const auto now = std::chrono::steady_clock::now();
  uploads_.emplace(u.transfer, Upload{std::move(*r), u.name, now, now});
  emit(Event::TransferStarted{u.name, u.size, true});
  if (u.size == 0) send(Ev::UploadAck{u.transfer, 0});
}

void HostTransfers::upload_end(const Cmd::UploadEnd& u) {
  auto it = uploads_.find(u.transfer);
  if (it == uploads_.end()) return;
  Upload up = std::move(it->second);
  uploads_.erase(it);
  const uint64_t size = up.receiving.size();
  auto saved = std::move(up.receiving).finish(u.blake3);
  if (!saved.ok()) {
    const std::string text = saved.error().full_text();
    emit(Event::TransferFailed{up.name, text});
    send(Ev::UploadDone{u.transfer, false, text, std::nullopt});
    return;
  }
  std::optional<std::string> rel;
  const auto relative = saved->lexically_relative(files_->dir);
  if (!relative.empty() && *relative.begin() != "..") rel = relative.generic_string();
  emit(Event::TransferVerified{up.name, u.blake3, *saved, size});
  send(Ev::UploadDone{u.transfer, true, "saved", rel});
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
          auto it = uploads_.find(c.transfer);
          if (it != uploads_.end()) {
            Upload up = std::move(it->second);
            uploads_.erase(it);
            std::move(up.receiving).abort();
            emit(Event::TransferFailed{up.name, "The sender cancelled it."});
          }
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

void HostTransfers::chunk(uint64_t transfer, std::span<const uint8_t> data) {
  auto it = uploads_.find(transfer);
  if (it == uploads_.end()) return;
  Upload& up = it->second;
  if (auto w = up.receiving.write(data); !w.ok()) {
    Upload gone = std::move(up);
    uploads_.erase(it);
    std::move(gone.receiving).abort();
    const std::string text = w.error().full_text();
    emit(Event::TransferFailed{gone.name, text});
    send(Ev::UploadDone{transfer, false, text, std::nullopt});
    return;
  }
  Receiving& r = up.receiving;
  if (r.written() - r.acked >= ACK_EVERY || r.written() == r.size()) {
    r.acked = r.written();
    send(Ev::UploadAck{transfer, r.written()});
  }
  const auto now = std::chrono::steady_clock::now();
  if (now < up.last_progress || now - up.last_progress < session::PROGRESS_INTERVAL) return;
  const uint64_t rate = session::rate_per_second(r.written(), now - up.started);
  emit(Event::TransferProgress{up.name, r.written(), r.size(), rate});
  up.last_progress = now;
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
  for (auto& [id, up] : uploads_) {
    std::move(up.receiving).abort();
    emit(Event::TransferFailed{up.name, "The session ended before it arrived."});
  }
  uploads_.clear();
  if (!outbound_) return;
  outbound_->stop_all();
  std::lock_guard lock(state_->mu);
  state_->accepts = false;
  for (auto& r : state_->rows)
    if (r.state.kind == RowState::Kind::Waiting || r.state.kind == RowState::Kind::Active)
      r.state = RowState::failed(SESSION_ENDED);
}

}  // namespace vl_session::files
