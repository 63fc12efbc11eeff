#pragma once
// Temporary until the protocol error of vl_proto lands.
#include <cstdint>
#include <string>

#include "vl_core/error.h"

namespace vl_proto {
inline constexpr uint32_t MAX_CONTROL_LEN = 4194304;
class ProtoError {
 public:
  enum class Kind { Io, Malformed, TooLarge, VersionMismatch };
  static ProtoError malformed(std::string t) { return ProtoError(Kind::Malformed, std::move(t), 0); }
  static ProtoError too_large(uint32_t n) { return ProtoError(Kind::TooLarge, {}, n); }
  Kind kind() const { return kind_; }
  std::string display() const {
    if (kind_ == Kind::TooLarge)
      return "control message of " + std::to_string(len_) + " bytes exceeds the 4194304 byte limit";
    return "malformed frame: " + text_;
  }
  operator vl_core::AnyError() const { return vl_core::AnyError(display()); }

 private:
  ProtoError(Kind k, std::string t, uint32_t n) : kind_(k), text_(std::move(t)), len_(n) {}
  Kind kind_;
  std::string text_;
  uint32_t len_;
};
}  // namespace vl_proto
