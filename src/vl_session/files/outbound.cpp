#include "vl_session/files/outbound.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "vl_core/crypto.h"
#include "vl_core/hex.h"
#include "vl_core/threads.h"
#include "vl_proto/remote/frame_update.h"
#include "vl_session/stream/json_msg.h"
#include "vl_transfer/file.h"

namespace vl_session::files {

namespace remote = vl_proto::remote;
using vl_core::AnyError;

namespace {
// A file's hash goes only after all of its pieces (the writer's end of a
// session drops it with them).
stream::DesktopMsg ending(stream::DesktopMsg m, uint64_t id) {
  m.ends_transfer = id;
  return m;
}
}  // namespace

const TransferWire HOST_SEND_WIRE{
    [](uint64_t id, const std::string& name, uint64_t size) {
      return stream::json_msg(remote::DesktopEvent(remote::DesktopEvent::SendStart{id, name, size}));
    },
    [](uint64_t id, const std::string& hash) {
      return ending(stream::json_msg(remote::DesktopEvent(remote::DesktopEvent::SendEnd{id, hash})), id);
    },
    [](uint64_t id) { return stream::json_msg(remote::DesktopEvent(remote::DesktopEvent::SendCancel{id})); },
};

const TransferWire UPLOAD_WIRE{
    [](uint64_t id, const std::string& name, uint64_t size) {
      return stream::json_msg(
          remote::DesktopCommand(remote::DesktopCommand::UploadStart{id, std::nullopt, name, size}));
    },
    [](uint64_t id, const std::string& hash) {
      return ending(stream::json_msg(remote::DesktopCommand(remote::DesktopCommand::UploadEnd{id, hash})), id);
    },
    [](uint64_t id) { return stream::json_msg(remote::DesktopCommand(remote::DesktopCommand::CancelTransfer{id})); },
};

uint64_t size_or_zero(const std::filesystem::path& p) {
  auto m = vl_transfer::metadata_of(p);
  return m.ok() ? m->size : 0;
}

namespace {

SendResult send_file(const std::filesystem::path& path, uint64_t id, SendCtl& ctl, const vl_core::StopFlag& stop,
                     const stream::MsgSender& writer) {
  auto file = vl_transfer::File::open(path, vl_transfer::File::Mode::Read);
  if (!file.ok())
    return vl_core::fail(AnyError::caused_by("cannot open " + path.string(), AnyError(file.error().text())));
  vl_core::crypto::Blake3 hasher;
  std::vector<uint8_t> buf(SEND_PIECE);
  uint64_t sent = 0;
  auto stopping = [&] { return ctl.cancel.load() || (stop && stop->load()); };
  for (;;) {
    const uint64_t acked = ctl.acked.load();
    if (sent > acked && sent - acked >= SEND_WINDOW) {
      if (stopping()) return vl_core::fail(AnyError("cancelled"));
      ctl.wait(std::chrono::milliseconds(2), acked);
      continue;
    }
    // A piece of what the link takes in a moment, read only once it has
    // room in the queue: what is queued after it then waits for little,
    // whatever the link's speed. A piece is at least a byte, so the file
    // always goes on.
    const size_t piece = std::clamp<size_t>(writer.piece(), 1, SEND_PIECE);
    const size_t room = 8 + piece;
    if (!writer.take_bulk_room(room)) {
      if (stopping()) return vl_core::fail(AnyError("cancelled"));
      writer.wait_bulk_room(room, std::chrono::milliseconds(2));
      continue;
    }
    if (stopping()) {
      writer.give_back(room);
      return vl_core::fail(AnyError("cancelled"));
    }
    auto n = file->read_some(std::span<uint8_t>(buf).first(piece));
    if (!n.ok()) {
      writer.give_back(room);
      return vl_core::fail(AnyError::caused_by("could not read the file", AnyError(n.error().text())));
    }
    if (*n == 0) {
      writer.give_back(room);
      break;
    }
    auto data = std::span<const uint8_t>(buf).first(*n);
    hasher.update(data);
    ctl.sent.store(sent + *n);
    if (!writer.send_piece(remote::encode_file_chunk(id, data), room))
      return vl_core::fail(AnyError("the connection closed"));
    sent += *n;
  }
  const auto hash = hasher.finalize();
  return vl_core::hex_encode(hash);
}

}  // namespace

vl_core::Status<AnyError> spawn_sender(std::filesystem::path path, uint64_t id, std::shared_ptr<SendCtl> ctl,
                                       vl_core::StopFlag stop, stream::MsgSender writer, DoneSink done) {
  auto t = vl_core::start_thread("file-send", [path = std::move(path), id, ctl = std::move(ctl),
                                               stop = std::move(stop), writer = std::move(writer),
                                               done = std::move(done)]() mutable {
    SendResult r = send_file(path, id, *ctl, stop, writer);
    writer.reset();
    done(id, std::move(r));
  });
  if (!t.ok()) return vl_core::fail(std::move(t).error());
  t->detach();
  return vl_core::ok_unit;
}

}  // namespace vl_session::files
