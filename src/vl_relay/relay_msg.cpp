#include "vl_relay/relay_msg.h"

#include <array>
#include <string_view>

#include "vl_core/debug.h"
#include "vl_core/json.h"
#include "vl_proto/control.h"
// GCC 12 wrongly reports a RelayMsg's strings as maybe uninitialised when moved into a result (std::variant).
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "vl_proto/tagged_codec.h"
#pragma GCC diagnostic pop

namespace vl_relay {

namespace json = vl_core::json;
using vl_proto::ProtoError;

namespace {

constexpr std::array<std::string_view, 9> TAGS = {
    "register", "registered", "incoming", "accept", "connect", "ready", "error", "ping", "pong"};
constexpr std::array<std::string_view, 9> NAMES = {
    "Register", "Registered", "Incoming", "Accept", "Connect", "Ready", "Error", "Ping", "Pong"};

const json::TagSpec TAGGING{"t", TAGS, "internally tagged enum RelayMsg"};

constexpr std::array<json::Field, 2> ID_FIELDS = {json::Field{"id"}, json::Field{"version"}};
constexpr std::array<json::Field, 1> TOKEN_FIELDS = {json::Field{"token"}};
constexpr std::array<json::Field, 1> MESSAGE_FIELDS = {json::Field{"message"}};

template <typename M>
json::JResult<M> read_id_version(json::Body& body, std::string_view expect) {
  M m;
  VL_TRY_STATUS(json::read_fields(body, ID_FIELDS, expect, [&](size_t i, json::Value& v) -> json::JStatus {
    VL_TRY(uint32_t n, json::read_u32(v));
    (i == 0 ? m.id : m.version) = n;
    return vl_core::ok_unit;
  }));
  return m;
}

json::JResult<std::string> read_one_text(json::Body& body, std::span<const json::Field> fields,
                                         std::string_view expect) {
  std::string out;
  VL_TRY_STATUS(json::read_fields(body, fields, expect, [&](size_t, json::Value& v) -> json::JStatus {
    VL_TRY(out, json::read_string(v));
    return vl_core::ok_unit;
  }));
  return out;
}

json::JResult<RelayMsg> read_body(json::Body& body) {
  using M = RelayMsg;
  switch (body.variant) {
    case 0: {
      VL_TRY(auto m, read_id_version<M::Register>(body, "struct variant RelayMsg::Register with 2 elements"));
      return M{m};
    }
    case 2: {
      VL_TRY(auto t, read_one_text(body, TOKEN_FIELDS, "struct variant RelayMsg::Incoming with 1 element"));
      return M{M::Incoming{std::move(t)}};
    }
    case 3: {
      VL_TRY(auto t, read_one_text(body, TOKEN_FIELDS, "struct variant RelayMsg::Accept with 1 element"));
      return M{M::Accept{std::move(t)}};
    }
    case 4: {
      VL_TRY(auto m, read_id_version<M::Connect>(body, "struct variant RelayMsg::Connect with 2 elements"));
      return M{m};
    }
    case 6: {
      VL_TRY(auto t, read_one_text(body, MESSAGE_FIELDS, "struct variant RelayMsg::Error with 1 element"));
      return M{M::Error{std::move(t)}};
    }
    default:
      break;
  }
  VL_TRY_STATUS(json::read_unit(body));
  switch (body.variant) {
    case 1: return M{M::Registered{}};
    case 5: return M{M::Ready{}};
    case 7: return M{M::Ping{}};
    default: return M{M::Pong{}};
  }
}

// Calls `f(name, value)` for each field of the variant, in declaration order.
template <typename F>
void for_each_field(const RelayMsg::Variant& v, F&& f) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, RelayMsg::Register> || std::is_same_v<T, RelayMsg::Connect>) {
          f("id", m.id);
          f("version", m.version);
        } else if constexpr (std::is_same_v<T, RelayMsg::Incoming> || std::is_same_v<T, RelayMsg::Accept>) {
          f("token", m.token);
        } else if constexpr (std::is_same_v<T, RelayMsg::Error>) {
          f("message", m.message);
        }
      },
      v);
}

}  // namespace

vl_core::Result<std::vector<uint8_t>, ProtoError> RelayMsg::encode() const {
  std::string body;
  body.reserve(128);
  json::Writer w(body);
  w.begin_object().member("t", TAGS[v.index()]);
  for_each_field(v, [&](std::string_view name, const auto& value) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, uint32_t>) {
      w.member_u(name, value);
    } else {
      w.member(name, value);
    }
  });
  w.end_object();
  if (body.size() > MAX_RELAY_LEN) return vl_core::fail(ProtoError::too_large(static_cast<uint32_t>(body.size())));
  const auto n = static_cast<uint32_t>(body.size());
  std::vector<uint8_t> out;
  out.reserve(4 + n);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

vl_core::Result<RelayMsg, ProtoError> RelayMsg::decode(std::span<const uint8_t> bytes) {
  // Read by the same rules as the control messages, nesting limit included.
  return vl_proto::detail::decode_tagged<RelayMsg>(vl_proto::detail::as_text(bytes), TAGGING,
                                                   vl_proto::control::CONTROL_MAX_DEPTH, read_body);
}

std::string RelayMsg::debug() const {
  vl_core::DebugStruct d(NAMES[v.index()]);
  for_each_field(v, [&](std::string_view name, const auto& value) { d.field(name, value); });
  return d.finish();
}

}  // namespace vl_relay
