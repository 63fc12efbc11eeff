#include <array>

#include "vl_proto/remote/messages.h"
#include "vl_proto/remote/records.h"

namespace vl_proto::remote {

using json::Field;
using json::JStatus;
using json::Presence;
using json::Value;

namespace {

constexpr std::array<std::string_view, 10> EVENT_TAGS = {
    "hello",       "clipboard",       "notice",     "fs",       "upload_ack",
    "upload_done", "download_failed", "send_start", "send_end", "send_cancel"};
constexpr json::TagSpec EVENT_SPEC{"t", EVENT_TAGS, "internally tagged enum DesktopEvent"};

constexpr Field HELLO_FIELDS[] = {
    {"monitors"}, {"monitor"}, {"grants"}, {"sends_files", Presence::Optional}};
constexpr Field TEXT_FIELDS[] = {{"text"}};
constexpr Field MESSAGE_FIELDS[] = {{"message"}};
constexpr Field FS_FIELDS[] = {{"req_id"}, {"resp"}};
constexpr Field ACK_FIELDS[] = {{"transfer"}, {"bytes"}};
constexpr Field DONE_FIELDS[] = {{"transfer"}, {"ok"}, {"message"}, {"path", Presence::Optional}};
constexpr Field FAILED_FIELDS[] = {{"transfer"}, {"message"}};
constexpr Field START_FIELDS[] = {{"transfer"}, {"name"}, {"size"}};
constexpr Field END_FIELDS[] = {{"transfer"}, {"blake3"}};
constexpr Field CANCEL_FIELDS[] = {{"transfer"}};

}  // namespace

void DesktopEvent::encode(std::string& out) const {
  json::Writer w(out);
  w.begin_object().member("t", EVENT_TAGS[v.index()]);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Hello>) {
          w.key("monitors").begin_array();
          for (const auto& m : x.monitors) write_monitor(w, m);
          w.end_array().member_u("monitor", x.monitor).key("grants");
          x.grants.write(w);
          w.member("sends_files", x.sends_files);
        } else if constexpr (std::is_same_v<T, Clipboard>) {
          w.member("text", x.text);
        } else if constexpr (std::is_same_v<T, Notice>) {
          w.member("message", x.message);
        } else if constexpr (std::is_same_v<T, Fs>) {
          w.member_u("req_id", x.req_id).key("resp");
          write_fs_response(w, x.resp);
        } else if constexpr (std::is_same_v<T, UploadAck>) {
          w.member_u("transfer", x.transfer).member_u("bytes", x.bytes);
        } else if constexpr (std::is_same_v<T, UploadDone>) {
          w.member_u("transfer", x.transfer).member("ok", x.ok).member("message", x.message);
          if (x.path) w.member("path", *x.path);
        } else if constexpr (std::is_same_v<T, DownloadFailed>) {
          w.member_u("transfer", x.transfer).member("message", x.message);
        } else if constexpr (std::is_same_v<T, SendStart>) {
          w.member_u("transfer", x.transfer).member("name", x.name).member_u("size", x.size);
        } else if constexpr (std::is_same_v<T, SendEnd>) {
          w.member_u("transfer", x.transfer).member("blake3", x.blake3);
        } else {
          static_assert(std::is_same_v<T, SendCancel>);
          w.member_u("transfer", x.transfer);
        }
      },
      v);
  w.end_object();
}

MsgResult<DesktopEvent> DesktopEvent::decode(std::string_view text) {
  VL_TRY(json::Body body, json::read_tagged_text(text, EVENT_SPEC, MAX_MESSAGE_DEPTH));
  switch (body.variant) {
    case 0: {
      Hello x;
      VL_TRY_STATUS(json::read_fields(
          body, HELLO_FIELDS, "struct variant DesktopEvent::Hello with 4 elements",
          [&](size_t i, Value& f) -> JStatus {
            switch (i) {
              case 0: return json::assign(x.monitors, read_monitors(f));
              case 1: return json::assign(x.monitor, json::read_unsigned(f, UINT64_MAX, "usize"));
              case 2: return json::assign(x.grants, Grants::read(f));
              default: return json::assign(x.sends_files, json::read_bool(f));
            }
          }));
      return DesktopEvent{std::move(x)};
    }
    case 1: {
      Clipboard x;
      return read_plain<DesktopEvent>(body, TEXT_FIELDS, x, {&x.text},
                                      "struct variant DesktopEvent::Clipboard with 1 element");
    }
    case 2: {
      Notice x;
      return read_plain<DesktopEvent>(body, MESSAGE_FIELDS, x, {&x.message},
                                      "struct variant DesktopEvent::Notice with 1 element");
    }
    case 3: {
      Fs x;
      VL_TRY_STATUS(json::read_fields(body, FS_FIELDS,
                                      "struct variant DesktopEvent::Fs with 2 elements",
                                      [&](size_t i, Value& f) -> JStatus {
                                        if (i == 0)
                                          return json::assign(x.req_id, json::read_u64(f));
                                        return json::assign(x.resp, read_fs_response(std::move(f)));
                                      }));
      return DesktopEvent{std::move(x)};
    }
    case 4: {
      UploadAck x;
      return read_plain<DesktopEvent>(body, ACK_FIELDS, x, {&x.transfer, &x.bytes},
                                      "struct variant DesktopEvent::UploadAck with 2 elements");
    }
    case 5: {
      UploadDone x;
      return read_plain<DesktopEvent>(body, DONE_FIELDS, x,
                                      {&x.transfer, &x.ok, &x.message, &x.path},
                                      "struct variant DesktopEvent::UploadDone with 4 elements");
    }
    case 6: {
      DownloadFailed x;
      return read_plain<DesktopEvent>(
          body, FAILED_FIELDS, x, {&x.transfer, &x.message},
          "struct variant DesktopEvent::DownloadFailed with 2 elements");
    }
    case 7: {
      SendStart x;
      return read_plain<DesktopEvent>(body, START_FIELDS, x, {&x.transfer, &x.name, &x.size},
                                      "struct variant DesktopEvent::SendStart with 3 elements");
    }
    case 8: {
      SendEnd x;
      return read_plain<DesktopEvent>(body, END_FIELDS, x, {&x.transfer, &x.blake3},
                                      "struct variant DesktopEvent::SendEnd with 2 elements");
    }
    default: {
      SendCancel x;
      return read_plain<DesktopEvent>(body, CANCEL_FIELDS, x, {&x.transfer},
                                      "struct variant DesktopEvent::SendCancel with 1 element");
    }
  }
}

}  // namespace vl_proto::remote
