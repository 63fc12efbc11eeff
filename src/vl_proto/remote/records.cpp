#include "vl_proto/remote/records.h"

#include <array>
#include <type_traits>

namespace vl_proto::remote {

using json::Field;
using json::JResult;
using json::JStatus;
using json::Presence;
using json::Value;
using vl_core::fail;

JStatus read_slots(json::Body& body, std::span<const Field> fields, std::span<const Slot> slots,
                   std::string_view short_expect) {
  return json::read_fields(body, fields, short_expect, [&](size_t i, Value& f) -> JStatus {
    return std::visit(
        [&](auto dst) -> JStatus {
          using T = decltype(dst);
          if constexpr (std::is_same_v<T, uint64_t*>)
            return json::assign(*dst, json::read_u64(f));
          else if constexpr (std::is_same_v<T, Usize>)
            return json::assign(*dst.p, json::read_unsigned(f, UINT64_MAX, "usize"));
          else if constexpr (std::is_same_v<T, bool*>)
            return json::assign(*dst, json::read_bool(f));
          else if constexpr (std::is_same_v<T, std::string*>)
            return json::assign(*dst, json::read_string(f));
          else
            return json::assign(*dst, json::read_optional<std::string>(
                                          f, [](Value& x) { return json::read_string(x); }));
        },
        slots[i]);
  });
}

namespace {

constexpr std::array<std::string_view, 5> BUTTON_NAMES = {"left", "right", "middle", "back",
                                                          "forward"};
constexpr std::array<std::string_view, 5> INPUT_TAGS = {"mouse_move", "mouse_button", "wheel",
                                                        "key", "text"};
constexpr std::array<std::string_view, 6> FS_REQUEST_TAGS = {"roots", "list",   "walk",
                                                             "mkdir", "rename", "delete"};
constexpr std::array<std::string_view, 4> FS_RESPONSE_TAGS = {"entries", "walked", "done", "error"};

constexpr json::TagSpec INPUT_SPEC{"k", INPUT_TAGS, "internally tagged enum InputEvent", true,
                                   "variant index 0 <= i < 5"};
constexpr json::TagSpec FS_REQUEST_SPEC{"op", FS_REQUEST_TAGS, "internally tagged enum FsRequest",
                                        true, "variant index 0 <= i < 6"};
constexpr json::TagSpec FS_RESPONSE_SPEC{"r", FS_RESPONSE_TAGS, "internally tagged enum FsResponse",
                                         true, "variant index 0 <= i < 4"};

constexpr Field MONITOR_FIELDS[] = {{"name"}, {"x"}, {"y"}, {"width"}, {"height"}, {"primary"}};
constexpr Field FS_ENTRY_FIELDS[] = {
    {"name"}, {"path"}, {"is_dir"}, {"size"}, {"modified", Presence::Optional}};
constexpr Field WALKED_FIELDS[] = {{"path"}, {"rel_path"}, {"size"}};

constexpr Field ENTRIES_FIELDS[] = {{"path"}, {"parent", Presence::NullWhenAbsent}, {"entries"}};
constexpr Field WALKED_RESP_FIELDS[] = {{"files"}, {"truncated"}};
constexpr Field MESSAGE_FIELDS[] = {{"message"}};
constexpr Field PATH_FIELDS[] = {{"path"}};
constexpr Field RENAME_FIELDS[] = {{"from"}, {"to"}};
constexpr Field XY_FIELDS[] = {{"x"}, {"y"}};
constexpr Field BUTTON_FIELDS[] = {{"button"}, {"down"}};
constexpr Field WHEEL_FIELDS[] = {{"dx"}, {"dy"}};
constexpr Field KEY_FIELDS[] = {{"vk"}, {"down"}};
constexpr Field TEXT_FIELDS[] = {{"text"}};

JResult<MonitorInfo> read_monitor(Value&& v) {
  MonitorInfo m;
  VL_TRY_STATUS(json::read_record(std::move(v), MONITOR_FIELDS, "struct MonitorInfo",
                                  "struct MonitorInfo with 6 elements",
                                  [&](size_t i, Value& f) -> JStatus {
                                    switch (i) {
                                      case 0: return json::assign(m.name, json::read_string(f));
                                      case 1: return json::assign(m.x, json::read_i32(f));
                                      case 2: return json::assign(m.y, json::read_i32(f));
                                      case 3: return json::assign(m.width, json::read_u32(f));
                                      case 4: return json::assign(m.height, json::read_u32(f));
                                      default: return json::assign(m.primary, json::read_bool(f));
                                    }
                                  }));
  return m;
}

JResult<FsEntry> read_fs_entry(Value&& v) {
  FsEntry e;
  VL_TRY_STATUS(json::read_record(
      std::move(v), FS_ENTRY_FIELDS, "struct FsEntry", "struct FsEntry with 5 elements",
      [&](size_t i, Value& f) -> JStatus {
        switch (i) {
          case 0: return json::assign(e.name, json::read_string(f));
          case 1: return json::assign(e.path, json::read_string(f));
          case 2: return json::assign(e.is_dir, json::read_bool(f));
          case 3: return json::assign(e.size, json::read_u64(f));
          default:
            return json::assign(e.modified, json::read_optional<uint64_t>(
                                                f, [](Value& x) { return json::read_u64(x); }));
        }
      }));
  return e;
}

JResult<WalkedFile> read_walked_file(Value&& v) {
  WalkedFile wf;
  VL_TRY_STATUS(json::read_record(std::move(v), WALKED_FIELDS, "struct WalkedFile",
                                  "struct WalkedFile with 3 elements",
                                  [&](size_t i, Value& f) -> JStatus {
                                    switch (i) {
                                      case 0: return json::assign(wf.path, json::read_string(f));
                                      case 1:
                                        return json::assign(wf.rel_path, json::read_string(f));
                                      default: return json::assign(wf.size, json::read_u64(f));
                                    }
                                  }));
  return wf;
}

}  // namespace

// ---- MonitorInfo ----

void write_monitor(json::Writer& w, const MonitorInfo& m) {
  w.begin_object()
      .member("name", m.name)
      .member_i("x", m.x)
      .member_i("y", m.y)
      .member_u("width", m.width)
      .member_u("height", m.height)
      .member("primary", m.primary)
      .end_object();
}

JResult<std::vector<MonitorInfo>> read_monitors(Value& v) {
  return json::read_list<MonitorInfo>(v, [](Value& e) { return read_monitor(std::move(e)); });
}

// ---- FsResponse ----

void write_fs_response(json::Writer& w, const FsResponse& r) {
  w.begin_object().member("r", FS_RESPONSE_TAGS[r.v.index()]);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, FsResponse::Entries>) {
          w.member("path", x.path).key("parent");
          if (x.parent)
            w.string(*x.parent);
          else
            w.null();
          w.key("entries").begin_array();
          for (const auto& e : x.entries) {
            w.begin_object()
                .member("name", e.name)
                .member("path", e.path)
                .member("is_dir", e.is_dir)
                .member_u("size", e.size);
            if (e.modified) w.member_u("modified", *e.modified);
            w.end_object();
          }
          w.end_array();
        } else if constexpr (std::is_same_v<T, FsResponse::Walked>) {
          w.key("files").begin_array();
          for (const auto& f : x.files)
            w.begin_object()
                .member("path", f.path)
                .member("rel_path", f.rel_path)
                .member_u("size", f.size)
                .end_object();
          w.end_array().member("truncated", x.truncated);
        } else if constexpr (std::is_same_v<T, FsResponse::Error>) {
          w.member("message", x.message);
        }
      },
      r.v);
  w.end_object();
}

JResult<FsResponse> read_fs_response(Value&& v) {
  VL_TRY(json::Body body, json::read_tagged(std::move(v), FS_RESPONSE_SPEC));
  switch (body.variant) {
    case 0: {
      FsResponse::Entries x;
      VL_TRY_STATUS(json::read_fields(
          body, ENTRIES_FIELDS, "struct variant FsResponse::Entries with 3 elements",
          [&](size_t i, Value& f) -> JStatus {
            switch (i) {
              case 0: return json::assign(x.path, json::read_string(f));
              case 1:
                return json::assign(x.parent, json::read_optional<std::string>(f, [](Value& s) {
                                      return json::read_string(s);
                                    }));
              default:
                return json::assign(x.entries, json::read_list<FsEntry>(f, [](Value& e) {
                                      return read_fs_entry(std::move(e));
                                    }));
            }
          }));
      return FsResponse{std::move(x)};
    }
    case 1: {
      FsResponse::Walked x;
      VL_TRY_STATUS(json::read_fields(
          body, WALKED_RESP_FIELDS, "struct variant FsResponse::Walked with 2 elements",
          [&](size_t i, Value& f) -> JStatus {
            if (i == 0)
              return json::assign(x.files, json::read_list<WalkedFile>(f, [](Value& e) {
                                    return read_walked_file(std::move(e));
                                  }));
            return json::assign(x.truncated, json::read_bool(f));
          }));
      return FsResponse{std::move(x)};
    }
    case 2: VL_TRY_STATUS(json::read_unit(body)); return FsResponse{FsResponse::Done{}};
    default: {
      FsResponse::Error x;
      const Slot slots[] = {&x.message};
      VL_TRY_STATUS(read_slots(body, MESSAGE_FIELDS, slots,
                               "struct variant FsResponse::Error with 1 element"));
      return FsResponse{std::move(x)};
    }
  }
}

// ---- FsRequest ----

void write_fs_request(json::Writer& w, const FsRequest& r) {
  w.begin_object().member("op", FS_REQUEST_TAGS[r.v.index()]);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, FsRequest::Rename>)
          w.member("from", x.from).member("to", x.to);
        else if constexpr (!std::is_same_v<T, FsRequest::Roots>)
          w.member("path", x.path);
      },
      r.v);
  w.end_object();
}

JResult<FsRequest> read_fs_request(Value&& v) {
  VL_TRY(json::Body body, json::read_tagged(std::move(v), FS_REQUEST_SPEC));
  auto path_variant = [&]<typename T>(std::string_view short_expect) -> JResult<FsRequest> {
    T x;
    const Slot slots[] = {&x.path};
    VL_TRY_STATUS(read_slots(body, PATH_FIELDS, slots, short_expect));
    return FsRequest{std::move(x)};
  };
  switch (body.variant) {
    case 0: VL_TRY_STATUS(json::read_unit(body)); return FsRequest{FsRequest::Roots{}};
    case 1:
      return path_variant.operator()<FsRequest::List>(
          "struct variant FsRequest::List with 1 element");
    case 2:
      return path_variant.operator()<FsRequest::Walk>(
          "struct variant FsRequest::Walk with 1 element");
    case 3:
      return path_variant.operator()<FsRequest::Mkdir>(
          "struct variant FsRequest::Mkdir with 1 element");
    case 4: {
      FsRequest::Rename x;
      const Slot slots[] = {&x.from, &x.to};
      VL_TRY_STATUS(read_slots(body, RENAME_FIELDS, slots,
                               "struct variant FsRequest::Rename with 2 elements"));
      return FsRequest{std::move(x)};
    }
    default:
      return path_variant.operator()<FsRequest::Delete>(
          "struct variant FsRequest::Delete with 1 element");
  }
}

// ---- InputEvent and MouseButton ----

std::string_view mouse_button_name(MouseButton b) { return BUTTON_NAMES[static_cast<size_t>(b)]; }

void write_input_event(json::Writer& w, const InputEvent& e) {
  w.begin_object().member("k", INPUT_TAGS[e.v.index()]);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, InputEvent::MouseMove>)
          w.member_i("x", x.x).member_i("y", x.y);
        else if constexpr (std::is_same_v<T, InputEvent::MouseButton>)
          w.member("button", mouse_button_name(x.button)).member("down", x.down);
        else if constexpr (std::is_same_v<T, InputEvent::Wheel>)
          w.member_i("dx", x.dx).member_i("dy", x.dy);
        else if constexpr (std::is_same_v<T, InputEvent::Key>)
          w.member_u("vk", x.vk).member("down", x.down);
        else
          w.member("text", x.text);
      },
      e.v);
  w.end_object();
}

JResult<MouseButton> read_mouse_button(Value& v) {
  using K = Value::Kind;
  if (v.kind() == K::String) {
    VL_TRY(size_t i, json::read_name(v, BUTTON_NAMES, "string or map"));
    return static_cast<MouseButton>(i);
  }
  if (v.kind() != K::Object) return fail(json::invalid_type(v, "string or map"));
  auto& members = v.as_object();
  if (members.size() != 1) return json::error("invalid value: map, expected map with a single key");
  VL_TRY(size_t i, json::read_name(Value::string(members[0].key), BUTTON_NAMES, "string or map"));
  const Value& unit = members[0].value;
  bool empty_object = unit.kind() == K::Object && unit.as_object().empty();
  if (!unit.is_null() && !empty_object) return fail(json::invalid_type(unit, "unit"));
  return static_cast<MouseButton>(i);
}

JResult<InputEvent> read_input_event(Value&& v) {
  VL_TRY(json::Body body, json::read_tagged(std::move(v), INPUT_SPEC));
  switch (body.variant) {
    case 0: {
      InputEvent::MouseMove x;
      VL_TRY_STATUS(json::read_fields(body, XY_FIELDS,
                                      "struct variant InputEvent::MouseMove with 2 elements",
                                      [&](size_t i, Value& f) -> JStatus {
                                        return json::assign(i == 0 ? x.x : x.y, json::read_i32(f));
                                      }));
      return InputEvent{x};
    }
    case 1: {
      InputEvent::MouseButton x;
      VL_TRY_STATUS(json::read_fields(body, BUTTON_FIELDS,
                                      "struct variant InputEvent::MouseButton with 2 elements",
                                      [&](size_t i, Value& f) -> JStatus {
                                        if (i == 0)
                                          return json::assign(x.button, read_mouse_button(f));
                                        return json::assign(x.down, json::read_bool(f));
                                      }));
      return InputEvent{x};
    }
    case 2: {
      InputEvent::Wheel x;
      VL_TRY_STATUS(
          json::read_fields(body, WHEEL_FIELDS, "struct variant InputEvent::Wheel with 2 elements",
                            [&](size_t i, Value& f) -> JStatus {
                              return json::assign(i == 0 ? x.dx : x.dy, json::read_i32(f));
                            }));
      return InputEvent{x};
    }
    case 3: {
      InputEvent::Key x;
      VL_TRY_STATUS(json::read_fields(body, KEY_FIELDS,
                                      "struct variant InputEvent::Key with 2 elements",
                                      [&](size_t i, Value& f) -> JStatus {
                                        if (i == 0) return json::assign(x.vk, json::read_u16(f));
                                        return json::assign(x.down, json::read_bool(f));
                                      }));
      return InputEvent{x};
    }
    default: {
      InputEvent::Text x;
      VL_TRY_STATUS(json::read_fields(
          body, TEXT_FIELDS, "struct variant InputEvent::Text with 1 element",
          [&](size_t, Value& f) -> JStatus { return json::assign(x.text, json::read_string(f)); }));
      return InputEvent{std::move(x)};
    }
  }
}

}  // namespace vl_proto::remote
