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

constexpr std::string_view TYPE = "DesktopEvent";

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
          write_grants(w, x.grants);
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
          body, HELLO_FIELDS, variant_short(TYPE, "Hello", 4), [&](size_t i, Value& f) -> JStatus {
            switch (i) {
              case 0: return put(x.monitors, read_monitors(f));
              case 1: return put(x.monitor, json::read_unsigned(f, UINT64_MAX, "usize"));
              case 2: return put(x.grants, read_grants(std::move(f)));
              default: return put(x.sends_files, json::read_bool(f));
            }
          }));
      return DesktopEvent{std::move(x)};
    }
    case 1: {
      Clipboard x;
      return read_plain<DesktopEvent>(body, TEXT_FIELDS, x, {&x.text}, TYPE, "Clipboard");
    }
    case 2: {
      Notice x;
      return read_plain<DesktopEvent>(body, MESSAGE_FIELDS, x, {&x.message}, TYPE, "Notice");
    }
    case 3: {
      Fs x;
      VL_TRY_STATUS(json::read_fields(body, FS_FIELDS, variant_short(TYPE, "Fs", 2),
                                      [&](size_t i, Value& f) -> JStatus {
                                        if (i == 0) return put(x.req_id, json::read_u64(f));
                                        return put(x.resp, read_fs_response(std::move(f)));
                                      }));
      return DesktopEvent{std::move(x)};
    }
    case 4: {
      UploadAck x;
      return read_plain<DesktopEvent>(body, ACK_FIELDS, x, {&x.transfer, &x.bytes}, TYPE,
                                      "UploadAck");
    }
    case 5: {
      UploadDone x;
      return read_plain<DesktopEvent>(
          body, DONE_FIELDS, x, {&x.transfer, &x.ok, &x.message, &x.path}, TYPE, "UploadDone");
    }
    case 6: {
      DownloadFailed x;
      return read_plain<DesktopEvent>(body, FAILED_FIELDS, x, {&x.transfer, &x.message}, TYPE,
                                      "DownloadFailed");
    }
    case 7: {
      SendStart x;
      return read_plain<DesktopEvent>(body, START_FIELDS, x, {&x.transfer, &x.name, &x.size}, TYPE,
                                      "SendStart");
    }
    case 8: {
      SendEnd x;
      return read_plain<DesktopEvent>(body, END_FIELDS, x, {&x.transfer, &x.blake3}, TYPE,
                                      "SendEnd");
    }
    default: {
      SendCancel x;
      return read_plain<DesktopEvent>(body, CANCEL_FIELDS, x, {&x.transfer}, TYPE, "SendCancel");
    }
  }
}

}  // namespace vl_proto::remote
