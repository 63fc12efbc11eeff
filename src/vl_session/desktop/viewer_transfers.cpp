#include "vl_session/desktop/viewer_transfers.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "vl_core/utf8.h"
#include "vl_session/files/host_sender.h"
#include "vl_session/stream/json_msg.h"

namespace vl_session::desktop {

namespace remote = vl_proto::remote;
using vl_core::AnyError;
using Cmd = remote::DesktopCommand;
using Ev = remote::DesktopEvent;
using files::FileTransfer;
using files::RowState;

namespace {

// A saved path as text the window can draw: bytes that are not UTF-8 become U+FFFD.
std::string shown_path(const std::filesystem::path& p) {
  const std::string raw = p.string();
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    const size_t start = i;
    const uint32_t cp = vl_core::next_utf8(raw, i);
    if (cp == 0xFFFD && !(i - start == 3 && raw.compare(start, 3, "\xEF\xBF\xBD") == 0))
      out += "\xEF\xBF\xBD";
    else
      out.append(raw, start, i - start);
  }
  return out;
}

// A name or text of the host's as a row keeps it: the window copies the rows
// and a host may send megabytes of either, so they are cut as a refusal
// quotes a name.
std::string from_host(std::string_view text) { return files::quoted_name(text); }

}  // namespace

std::optional<uint64_t> free_space(const std::filesystem::path& dir) {
  std::error_code ec;
  const auto space = std::filesystem::space(dir, ec);
  if (ec) return std::nullopt;
  return static_cast<uint64_t>(space.available);
}

ViewerTransfers::ViewerTransfers(std::filesystem::path dir, std::shared_ptr<RemoteView> view, stream::MsgSender writer,
                                 vl_core::StopFlag stop, std::shared_ptr<std::atomic<uint64_t>> next_id,
                                 files::DoneSink done)
    : dir_(std::move(dir)), view_(view), writer_(writer), next_id_(std::move(next_id)),
      outbound_(std::move(view), files::UPLOAD_WIRE, std::move(writer), std::move(stop), std::move(done)) {}

ViewerTransfers::~ViewerTransfers() {
  for (auto& [id, in] : incoming_) std::move(in.receiving).abort();
}

void ViewerTransfers::send(const Cmd& c) { writer_.send(stream::json_msg(c)); }

void ViewerTransfers::hello(bool sends_files) {
  if (!sends_files || accepting_) return;
  accepting_ = true;
  send(Cmd::AcceptSends{});
  view_->lock([](RemoteViewState& s) { s.host_sends = true; });
}

bool ViewerTransfers::event(const Ev& e) {
  return std::visit(
      [&](const auto& v) -> bool {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Ev::Hello> || std::is_same_v<V, Ev::Clipboard> ||
                      std::is_same_v<V, Ev::Notice>) {
          return false;
        } else if constexpr (std::is_same_v<V, Ev::UploadAck>) {
          outbound_.acknowledge(v.transfer, v.bytes);
        } else if constexpr (std::is_same_v<V, Ev::UploadDone>) {
          if (outbound_.release(v.transfer)) {
            if (v.ok) {
              files::update_row(*view_, v.transfer, [&](FileTransfer& r) {
                r.done = r.size;
                r.state = RowState::done(v.path ? std::optional<std::string>(from_host(*v.path)) : std::nullopt);
              });
            } else {
              files::set_row_state(*view_, v.transfer, RowState::failed(from_host(v.message)));
            }
          }
        } else if constexpr (std::is_same_v<V, Ev::SendStart>) {
          send_start(v);
        } else if constexpr (std::is_same_v<V, Ev::SendEnd>) {
          send_end(v);
        } else if constexpr (std::is_same_v<V, Ev::SendCancel>) {
          auto it = incoming_.find(v.transfer);
          if (it != incoming_.end()) {
            Incoming in = std::move(it->second);
            incoming_.erase(it);
            std::move(in.receiving).abort();
            files::set_row_state(*view_, in.row, RowState::cancelled());
          }
        }
        // Fs and DownloadFailed answer requests this side never makes.
        return true;
      },
      e.v);
}

void ViewerTransfers::refuse_incoming(uint64_t transfer, uint64_t row, const std::string& text) {
  send(Cmd::SendDone{transfer, false, text});
  files::set_row_state(*view_, row, RowState::failed(text));
}

void ViewerTransfers::add_host_row(FileTransfer row) {
  host_rows_.push_back(row.id);
  std::optional<uint64_t> gone;
  if (host_rows_.size() > MAX_HOST_ROWS) {
    // At most MAX_INCOMING rows are open, so the oldest finished row is
    // among the first few.
    auto open = [&](uint64_t id) {
      for (const auto& [transfer, in] : incoming_)
        if (in.row == id) return true;
      return false;
    };
    auto it = std::find_if(host_rows_.begin(), host_rows_.end(), [&](uint64_t id) { return !open(id); });
    gone = *it;
    host_rows_.erase(it);
  }
  view_->with([&](files::Rows& rows) {
    // A row the user cleared is gone already.
    if (gone) rows.erase(*gone);
    rows.add(std::move(row));
  });
}

void ViewerTransfers::send_start(const Ev::SendStart& s) {
  if (!accepting_ || incoming_.contains(s.transfer)) {
    send(Cmd::SendDone{s.transfer, false, UNEXPECTED_FILE});
    return;
  }
  const uint64_t row = next_id_->fetch_add(1);
  add_host_row(FileTransfer{RowState::active(), from_host(s.name), row, s.size, 0, false});
  if (incoming_.size() >= MAX_INCOMING) return refuse_incoming(s.transfer, row, TOO_MANY_FILES);
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec)
    return refuse_incoming(s.transfer, row,
                           AnyError::caused_by("cannot create " + dir_.string(), AnyError(ec.message())).full_text());
  // A file that cannot fit is refused before any of it is written, so the
  // disk is never filled to the brim by the other side.
  if (auto free = free_space_(dir_); free && s.size > *free)
    return refuse_incoming(s.transfer, row,
                           "not enough free space: the file needs " + std::to_string(s.size) +
                               " bytes and the download folder has " + std::to_string(*free) + " bytes free");
  auto r = files::Receiving::create(dir_, s.name, s.size);
  if (!r.ok()) return refuse_incoming(s.transfer, row, r.error().full_text());
  incoming_.emplace(s.transfer, Incoming{std::move(*r), row});
}

void ViewerTransfers::send_end(const Ev::SendEnd& s) {
  auto it = incoming_.find(s.transfer);
  if (it == incoming_.end()) return;
  Incoming in = std::move(it->second);
  incoming_.erase(it);
  auto saved = std::move(in.receiving).finish(s.blake3);
  if (!saved.ok()) return refuse_incoming(s.transfer, in.row, saved.error().full_text());
  send(Cmd::SendDone{s.transfer, true, "saved"});
  std::string name;
  files::update_row(*view_, in.row, [&](FileTransfer& r) {
    r.done = r.size;
    r.state = RowState::done(shown_path(*saved));
    name = r.name;
  });
  view_->lock([&](RemoteViewState& st) {
    st.notice = ViewNotice{"Received " + name + " from the other computer.", std::chrono::steady_clock::now()};
  });
}

void ViewerTransfers::chunk(uint64_t transfer, std::span<const uint8_t> data) {
  auto it = incoming_.find(transfer);
  if (it == incoming_.end()) return;
  files::Receiving& r = it->second.receiving;
  if (auto w = r.write(data); !w.ok()) {
    Incoming in = std::move(it->second);
    incoming_.erase(it);
    std::move(in.receiving).abort();
    return refuse_incoming(transfer, in.row, w.error().full_text());
  }
  if (r.written() - r.acked >= VIEWER_ACK_EVERY || r.written() == r.size()) {
    r.acked = r.written();
    send(Cmd::SendAck{transfer, r.written()});
  }
  const uint64_t written = r.written();
  files::update_row(*view_, it->second.row, [&](FileTransfer& row) { row.done = written; });
}

void ViewerTransfers::cancel(uint64_t row) {
  if (outbound_.cancel(row)) return;
  for (auto it = incoming_.begin(); it != incoming_.end(); ++it) {
    if (it->second.row != row) continue;
    const uint64_t transfer = it->first;
    Incoming in = std::move(it->second);
    incoming_.erase(it);
    std::move(in.receiving).abort();
    send(Cmd::SendDone{transfer, false, USER_CANCELLED});
    files::set_row_state(*view_, row, RowState::cancelled());
    return;
  }
}

void ViewerTransfers::upload_finished(uint64_t row, files::SendResult result) {
  outbound_.finish(row, std::move(result));
}

void ViewerTransfers::close() {
  outbound_.stop_all();
  for (auto& [id, in] : incoming_) std::move(in.receiving).abort();
  incoming_.clear();
  view_->lock([](RemoteViewState& s) {
    s.transfers.for_each([](FileTransfer& r) {
      if (r.state.kind == RowState::Kind::Waiting || r.state.kind == RowState::Kind::Active)
        r.state = RowState::failed(files::SESSION_ENDED);
    });
    s.host_sends = false;
  });
}

}  // namespace vl_session::desktop
