#pragma once
// Shared by the message codecs of vl_proto: read a tagged JSON message from
// its text and turn every reader failure into Malformed.
#include <span>
#include <string_view>

#include "vl_core/json.h"
#include "vl_core/result.h"
#include "vl_proto/error.h"

namespace vl_proto::detail {

inline std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// `read_body(json::Body&) -> json::JResult<T>` reads the variant's fields.
template <typename T, typename F>
vl_core::Result<T, ProtoError> decode_tagged(std::string_view text, const vl_core::json::TagSpec& tagging, int max_depth,
                                             F&& read_body) {
  auto body = vl_core::json::read_tagged_text(text, tagging, max_depth);
  if (!body) return vl_core::fail(ProtoError::malformed(body.error().text()));
  auto msg = read_body(*body);
  if (!msg) return vl_core::fail(ProtoError::malformed(msg.error().text()));
  return std::move(msg).value();
}

}  // namespace vl_proto::detail
