#include "vl_proto/auth.h"

#include "vl_core/debug.h"
#include "vl_proto/control.h"
#include "vl_proto/tagged_codec.h"

namespace vl_proto::auth {

namespace json = vl_core::json;
using json::Field;
using json::JResult;
using json::JStatus;
using json::Presence;
using json::Value;
using vl_core::DebugStruct;

namespace {

constexpr std::string_view AUTH_TAGS[] = {"request", "response"};
constexpr json::TagSpec AUTH_TAGGING{"t", AUTH_TAGS, "internally tagged enum Auth"};
constexpr std::string_view PURPOSE_NAMES[] = {"control", "transfer", "files"};
constexpr std::string_view DIRECTION_NAMES[] = {"upload", "download"};

constexpr Field REQUEST_FIELDS[] = {{"display_name"},
                                    {"password"},
                                    {"purpose"},
                                    {"direction", Presence::Optional},
                                    {"items", Presence::Optional},
                                    {"ticket", Presence::Optional},
                                    {"target_dir", Presence::Optional}};
constexpr Field RESPONSE_FIELDS[] = {{"accepted"},
                                     {"message"},
                                     {"grants", Presence::Optional},
                                     {"ticket", Presence::Optional}};
constexpr Field SUMMARY_FIELDS[] = {{"path"}, {"size"}};
constexpr Field GRANT_FIELDS[] = {
    {"screen_view"}, {"input"}, {"file_upload"}, {"file_download"}, {"file_delete"}};

JResult<std::string> string_of(Value& v) { return json::read_string(v); }

JResult<TransferSummary> read_summary(Value& v) {
  TransferSummary s;
  VL_TRY_STATUS(json::read_record(std::move(v), SUMMARY_FIELDS, "struct TransferSummary",
                                  "struct TransferSummary with 2 elements",
                                  [&](size_t i, Value& f) -> JStatus {
                                    if (i == 0) return json::assign(s.path, json::read_string(f));
                                    return json::assign(s.size, json::read_u64(f));
                                  }));
  return s;
}

template <typename E>
JResult<E> read_enum(const Value& v, std::span<const std::string_view> names, std::string_view expect) {
  VL_TRY(size_t i, json::read_name(v, names, expect));
  return static_cast<E>(i);
}

JResult<Auth> read_body(json::Body& body) {
  if (body.variant == 0) {
    Auth::Request m;
    VL_TRY_STATUS(json::read_fields(
        body, REQUEST_FIELDS, "struct variant Auth::Request with 7 elements",
        [&](size_t i, Value& v) -> JStatus {
          switch (i) {
            case 0: return json::assign(m.display_name, json::read_string(v));
            case 1: return json::assign(m.password, json::read_string(v));
            case 2: return json::assign(m.purpose, read_enum<Purpose>(v, PURPOSE_NAMES, "enum Purpose"));
            case 3:
              return json::assign(m.direction,
                                  read_enum<TransferDirection>(v, DIRECTION_NAMES, "enum TransferDirection"));
            case 4: return json::assign(m.items, json::read_list<TransferSummary>(v, read_summary));
            case 5: return json::assign(m.ticket, json::read_optional<std::string>(v, string_of));
            default: return json::assign(m.target_dir, json::read_optional<std::string>(v, string_of));
          }
        }));
    return Auth(std::move(m));
  }
  Auth::Response m;
  VL_TRY_STATUS(json::read_fields(
      body, RESPONSE_FIELDS, "struct variant Auth::Response with 4 elements",
      [&](size_t i, Value& v) -> JStatus {
        switch (i) {
          case 0: return json::assign(m.accepted, json::read_bool(v));
          case 1: return json::assign(m.message, json::read_string(v));
          case 2:
            return json::assign(m.grants, json::read_optional<Grants>(v, [](Value& g) { return Grants::read(g); }));
          default: return json::assign(m.ticket, json::read_optional<std::string>(v, string_of));
        }
      }));
  return Auth(std::move(m));
}

}  // namespace

std::string_view json_name(Purpose p) { return PURPOSE_NAMES[static_cast<size_t>(p)]; }
std::string_view json_name(TransferDirection d) { return DIRECTION_NAMES[static_cast<size_t>(d)]; }

std::string_view debug_name(Purpose p) {
  switch (p) {
    case Purpose::Control: return "Control";
    case Purpose::Transfer: return "Transfer";
    case Purpose::Files: return "Files";
  }
  return {};
}

std::string_view debug_name(TransferDirection d) {
  return d == TransferDirection::Upload ? "Upload" : "Download";
}

std::string TransferSummary::debug() const {
  return DebugStruct("TransferSummary").field("path", path).field("size", size).finish();
}

std::string Grants::summary() const {
  std::string out;
  auto add = [&](bool on, std::string_view phrase) {
    if (!on) return;
    if (!out.empty()) out += ", ";
    out += phrase;
  };
  add(screen_view, "view screen");
  add(input, "keyboard/mouse");
  add(file_upload, "send files to you");
  add(file_download, "take files from you");
  add(file_delete, "delete your files");
  return out.empty() ? "nothing" : out;
}

std::string Grants::debug() const {
  return DebugStruct("Grants")
      .field("screen_view", screen_view)
      .field("input", input)
      .field("file_upload", file_upload)
      .field("file_download", file_download)
      .field("file_delete", file_delete)
      .finish();
}

void Grants::write(json::Writer& w) const {
  w.begin_object()
      .member("screen_view", screen_view)
      .member("input", input)
      .member("file_upload", file_upload)
      .member("file_download", file_download)
      .member("file_delete", file_delete)
      .end_object();
}

JResult<Grants> Grants::read(Value& v, bool positions) {
  Grants g;
  bool* slots[] = {&g.screen_view, &g.input, &g.file_upload, &g.file_download, &g.file_delete};
  VL_TRY_STATUS(json::read_record(
      std::move(v), GRANT_FIELDS, "struct Grants", "struct Grants with 5 elements",
      [&](size_t i, Value& f) -> JStatus { return json::assign(*slots[i], json::read_bool(f, positions)); },
      positions));
  return g;
}

std::string Auth::to_json() const {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  if (const auto* r = get_if<Request>()) {
    w.member("t", "request")
        .member("display_name", r->display_name)
        .member("password", r->password)
        .member("purpose", json_name(r->purpose))
        .member("direction", json_name(r->direction))
        .key("items")
        .begin_array();
    for (const auto& it : r->items) w.begin_object().member("path", it.path).member_u("size", it.size).end_object();
    w.end_array();
    if (r->ticket) w.member("ticket", *r->ticket);
    if (r->target_dir) w.member("target_dir", *r->target_dir);
  } else {
    const auto& s = std::get<Response>(v);
    w.member("t", "response").member("accepted", s.accepted).member("message", s.message);
    if (s.grants) {
      w.key("grants");
      s.grants->write(w);
    }
    if (s.ticket) w.member("ticket", *s.ticket);
  }
  w.end_object();
  return out;
}

vl_core::Result<std::vector<uint8_t>, ProtoError> Auth::encode() const {
  return control::length_prefixed(to_json());
}

vl_core::Result<Auth, ProtoError> Auth::decode(std::string_view text) {
  return detail::decode_tagged<Auth>(text, AUTH_TAGGING, control::CONTROL_MAX_DEPTH, read_body);
}

vl_core::Result<Auth, ProtoError> Auth::decode(std::span<const uint8_t> bytes) {
  return decode(detail::as_text(bytes));
}

std::string Auth::debug() const {
  if (const auto* r = get_if<Request>()) {
    std::string items = "[";
    for (size_t i = 0; i < r->items.size(); ++i) {
      if (i) items += ", ";
      items += r->items[i].debug();
    }
    items += "]";
    return DebugStruct("Request")
        .field("display_name", r->display_name)
        .field("password", r->password)
        .raw("purpose", debug_name(r->purpose))
        .raw("direction", debug_name(r->direction))
        .raw("items", items)
        .field("ticket", r->ticket)
        .field("target_dir", r->target_dir)
        .finish();
  }
  const auto& s = std::get<Response>(v);
  return DebugStruct("Response")
      .field("accepted", s.accepted)
      .field("message", s.message)
      .raw("grants", s.grants ? "Some(" + s.grants->debug() + ")" : std::string("None"))
      .field("ticket", s.ticket)
      .finish();
}

}  // namespace vl_proto::auth
