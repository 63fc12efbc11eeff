#pragma once
// The session's permissions as the desktop Hello carries them.
#include "vl_core/json.h"

namespace vl_proto::remote {

struct Grants {
  bool screen_view = false;
  bool input = false;
  bool file_upload = false;
  bool file_download = false;
  bool file_delete = false;
  bool operator==(const Grants&) const = default;
};

// Writes the five members in place, in their order.
void write_grants(vl_core::json::Writer& w, const Grants& g);
// An object of the five booleans (any order, all required) or an array of them.
[[nodiscard]] vl_core::json::JResult<Grants> read_grants(vl_core::json::Value&& v);

}  // namespace vl_proto::remote
