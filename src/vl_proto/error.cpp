#include "vl_proto/error.h"

#include <limits>

#include "vl_core/debug.h"

namespace vl_proto {

ProtoError ProtoError::io(std::error_code ec) {
  ProtoError e(Kind::Io);
  e.io_ = ec;
  return e;
}

ProtoError ProtoError::malformed(std::string text) {
  ProtoError e(Kind::Malformed);
  e.text_ = std::move(text);
  return e;
}

ProtoError ProtoError::too_large(uint64_t length) {
  ProtoError e(Kind::TooLarge);
  constexpr uint64_t max = std::numeric_limits<uint32_t>::max();
  e.length_ = static_cast<uint32_t>(length > max ? max : length);
  return e;
}

ProtoError ProtoError::version_mismatch(uint16_t peer, uint16_t ours) {
  ProtoError e(Kind::VersionMismatch);
  e.peer_ = peer;
  e.ours_ = ours;
  return e;
}

std::string ProtoError::display() const {
  switch (kind_) {
    case Kind::Io: return "io: " + io_.message();
    case Kind::Malformed: return "malformed frame: " + text_;
    case Kind::TooLarge:
      return "control message of " + std::to_string(length_) + " bytes exceeds the " +
             std::to_string(MAX_CONTROL_LEN) + " byte limit";
    case Kind::VersionMismatch:
      return "protocol version mismatch: peer speaks " + std::to_string(peer_) + ", we speak " +
             std::to_string(ours_);
  }
  return {};
}

std::string debug_io_error(std::error_code ec) {
  return vl_core::DebugStruct("Os")
      .field("code", ec.value())
      .field("kind", ec.category().name())
      .field("message", ec.message())
      .finish();
}

std::string ProtoError::debug() const {
  switch (kind_) {
    case Kind::Io: return "Io(" + debug_io_error(io_) + ")";
    case Kind::Malformed: return "Malformed(" + vl_core::debug_quote(text_) + ")";
    case Kind::TooLarge: return "TooLarge(" + std::to_string(length_) + ")";
    case Kind::VersionMismatch:
      return vl_core::DebugStruct("VersionMismatch").field("peer", peer_).field("ours", ours_).finish();
  }
  return {};
}

std::optional<std::error_code> ProtoError::source() const {
  if (kind_ == Kind::Io) return io_;
  return std::nullopt;
}

ProtoError::operator vl_core::AnyError() const {
  if (kind_ == Kind::Io) return vl_core::AnyError::caused_by(display(), vl_core::AnyError(io_.message()));
  return vl_core::AnyError(display());
}

}  // namespace vl_proto
