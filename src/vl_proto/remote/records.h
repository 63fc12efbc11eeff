#pragma once
// Writers and readers of the records nested in desktop messages. Each reader
// takes one buffered value, consumes it, and gives the record or the failure
// text, without a position.
#include "vl_core/json.h"
#include "vl_proto/remote/messages.h"

namespace vl_proto::remote {

namespace json = vl_core::json;

void write_monitor(json::Writer& w, const MonitorInfo& m);
void write_fs_response(json::Writer& w, const FsResponse& r);
void write_fs_request(json::Writer& w, const FsRequest& r);
void write_input_event(json::Writer& w, const InputEvent& e);
std::string_view mouse_button_name(MouseButton b);

[[nodiscard]] json::JResult<std::vector<MonitorInfo>> read_monitors(json::Value& v);
[[nodiscard]] json::JResult<FsResponse> read_fs_response(json::Value&& v);
[[nodiscard]] json::JResult<FsRequest> read_fs_request(json::Value&& v);
[[nodiscard]] json::JResult<InputEvent> read_input_event(json::Value&& v);
[[nodiscard]] json::JResult<MouseButton> read_mouse_button(json::Value& v);

// Where a plain field of a message variant is stored; the slot's type picks
// the value reader. `Usize` is an unsigned index, named "usize" in failures.
struct Usize {
  uint64_t* p;
};
using Slot = std::variant<uint64_t*, Usize, bool*, std::string*, std::optional<std::string>*>;

// Reads the variant's members into `slots`, one per field in order;
// `short_expect` describes the array form when it is too short.
json::JStatus read_slots(json::Body& body, std::span<const json::Field> fields,
                         std::span<const Slot> slots, std::string_view short_expect);

// A message variant made only of plain fields, read into `x` through `slots`.
template <typename Msg, typename T>
MsgResult<Msg> read_plain(json::Body& body, std::span<const json::Field> fields, T& x,
                          std::initializer_list<Slot> slots, std::string_view short_expect) {
  VL_TRY_STATUS(read_slots(body, fields, std::span(slots.begin(), slots.size()), short_expect));
  return Msg{std::move(x)};
}

}  // namespace vl_proto::remote
