#include <array>

#include "vl_proto/remote/messages.h"
#include "vl_proto/remote/records.h"

namespace vl_proto::remote {

using json::Field;
using json::JStatus;
using json::Presence;
using json::Value;

namespace {

constexpr std::array<std::string_view, 14> COMMAND_TAGS = {
    "input",           "frame_ack",    "keyframe",     "select_monitor", "clipboard",
    "ctrl_alt_del",    "fs",           "upload_start", "upload_end",     "download",
    "cancel_transfer", "accept_sends", "send_ack",     "send_done"};
constexpr json::TagSpec COMMAND_SPEC{"t", COMMAND_TAGS, "internally tagged enum DesktopCommand"};

constexpr Field EVENT_FIELDS[] = {{"event"}};
constexpr Field SEQ_FIELDS[] = {{"seq"}};
constexpr Field INDEX_FIELDS[] = {{"index"}};
constexpr Field TEXT_FIELDS[] = {{"text"}};
constexpr Field FS_FIELDS[] = {{"req_id"}, {"req"}};
constexpr Field UPLOAD_FIELDS[] = {{"transfer"}, {"dir", Presence::Optional}, {"name"}, {"size"}};
constexpr Field END_FIELDS[] = {{"transfer"}, {"blake3"}};
constexpr Field DOWNLOAD_FIELDS[] = {{"transfer"}, {"path"}};
constexpr Field CANCEL_FIELDS[] = {{"transfer"}};
constexpr Field ACK_FIELDS[] = {{"transfer"}, {"bytes"}};
constexpr Field DONE_FIELDS[] = {{"transfer"}, {"ok"}, {"message"}};

}  // namespace

void DesktopCommand::encode(std::string& out) const {
  json::Writer w(out);
  w.begin_object().member("t", COMMAND_TAGS[v.index()]);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Input>) {
          w.key("event");
          write_input_event(w, x.event);
        } else if constexpr (std::is_same_v<T, FrameAck>) {
          w.member_u("seq", x.seq);
        } else if constexpr (std::is_same_v<T, SelectMonitor>) {
          w.member_u("index", x.index);
        } else if constexpr (std::is_same_v<T, Clipboard>) {
          w.member("text", x.text);
        } else if constexpr (std::is_same_v<T, Fs>) {
          w.member_u("req_id", x.req_id).key("req");
          write_fs_request(w, x.req);
        } else if constexpr (std::is_same_v<T, UploadStart>) {
          w.member_u("transfer", x.transfer);
          if (x.dir) w.member("dir", *x.dir);
          w.member("name", x.name).member_u("size", x.size);
        } else if constexpr (std::is_same_v<T, UploadEnd>) {
          w.member_u("transfer", x.transfer).member("blake3", x.blake3);
        } else if constexpr (std::is_same_v<T, Download>) {
          w.member_u("transfer", x.transfer).member("path", x.path);
        } else if constexpr (std::is_same_v<T, CancelTransfer>) {
          w.member_u("transfer", x.transfer);
        } else if constexpr (std::is_same_v<T, SendAck>) {
          w.member_u("transfer", x.transfer).member_u("bytes", x.bytes);
        } else if constexpr (std::is_same_v<T, SendDone>) {
          w.member_u("transfer", x.transfer).member("ok", x.ok).member("message", x.message);
        }
        // Keyframe, CtrlAltDel and AcceptSends are the tag alone.
      },
      v);
  w.end_object();
}

MsgResult<DesktopCommand> DesktopCommand::decode(std::string_view text) {
  VL_TRY(json::Body body, json::read_tagged_text(text, COMMAND_SPEC, MAX_MESSAGE_DEPTH));
  switch (body.variant) {
    case 0: {
      Input x;
      VL_TRY_STATUS(json::read_fields(
          body, EVENT_FIELDS, "struct variant DesktopCommand::Input with 1 element",
          [&](size_t, Value& f) -> JStatus {
            return json::assign(x.event, read_input_event(std::move(f)));
          }));
      return DesktopCommand{std::move(x)};
    }
    case 1: {
      FrameAck x;
      return read_plain<DesktopCommand>(body, SEQ_FIELDS, x, {&x.seq},
                                        "struct variant DesktopCommand::FrameAck with 1 element");
    }
    case 2: VL_TRY_STATUS(json::read_unit(body)); return DesktopCommand{Keyframe{}};
    case 3: {
      SelectMonitor x;
      return read_plain<DesktopCommand>(
          body, INDEX_FIELDS, x, {Usize{&x.index}},
          "struct variant DesktopCommand::SelectMonitor with 1 element");
    }
    case 4: {
      Clipboard x;
      return read_plain<DesktopCommand>(body, TEXT_FIELDS, x, {&x.text},
                                        "struct variant DesktopCommand::Clipboard with 1 element");
    }
    case 5: VL_TRY_STATUS(json::read_unit(body)); return DesktopCommand{CtrlAltDel{}};
    case 6: {
      Fs x;
      VL_TRY_STATUS(json::read_fields(body, FS_FIELDS,
                                      "struct variant DesktopCommand::Fs with 2 elements",
                                      [&](size_t i, Value& f) -> JStatus {
                                        if (i == 0)
                                          return json::assign(x.req_id, json::read_u64(f));
                                        return json::assign(x.req, read_fs_request(std::move(f)));
                                      }));
      return DesktopCommand{std::move(x)};
    }
    case 7: {
      UploadStart x;
      return read_plain<DesktopCommand>(
          body, UPLOAD_FIELDS, x, {&x.transfer, &x.dir, &x.name, &x.size},
          "struct variant DesktopCommand::UploadStart with 4 elements");
    }
    case 8: {
      UploadEnd x;
      return read_plain<DesktopCommand>(body, END_FIELDS, x, {&x.transfer, &x.blake3},
                                        "struct variant DesktopCommand::UploadEnd with 2 elements");
    }
    case 9: {
      Download x;
      return read_plain<DesktopCommand>(body, DOWNLOAD_FIELDS, x, {&x.transfer, &x.path},
                                        "struct variant DesktopCommand::Download with 2 elements");
    }
    case 10: {
      CancelTransfer x;
      return read_plain<DesktopCommand>(
          body, CANCEL_FIELDS, x, {&x.transfer},
          "struct variant DesktopCommand::CancelTransfer with 1 element");
    }
    case 11: VL_TRY_STATUS(json::read_unit(body)); return DesktopCommand{AcceptSends{}};
    case 12: {
      SendAck x;
      return read_plain<DesktopCommand>(body, ACK_FIELDS, x, {&x.transfer, &x.bytes},
                                        "struct variant DesktopCommand::SendAck with 2 elements");
    }
    default: {
      SendDone x;
      return read_plain<DesktopCommand>(body, DONE_FIELDS, x, {&x.transfer, &x.ok, &x.message},
                                        "struct variant DesktopCommand::SendDone with 3 elements");
    }
  }
}

}  // namespace vl_proto::remote
