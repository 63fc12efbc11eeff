#pragma once
// The error of the frame layer and of every message codec in vl_proto.
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "vl_core/error.h"

namespace vl_proto {

// Largest JSON body of a control or authentication message; checked before
// anything is read or allocated.
inline constexpr uint32_t MAX_CONTROL_LEN = 4194304;

class ProtoError {
 public:
  enum class Kind : uint8_t { Io, Malformed, TooLarge, VersionMismatch };

  static ProtoError io(std::error_code ec);
  static ProtoError malformed(std::string text);
  // Lengths beyond u32 are carried as u32's maximum.
  static ProtoError too_large(uint64_t length);
  static ProtoError version_mismatch(uint16_t peer, uint16_t ours);

  Kind kind() const { return kind_; }
  // Io: the wrapped error.
  std::error_code io_error() const { return io_; }
  // Malformed: the reader's text.
  const std::string& text() const { return text_; }
  // TooLarge: the carried length.
  uint32_t length() const { return length_; }
  uint16_t peer() const { return peer_; }
  uint16_t ours() const { return ours_; }

  // "io: {}", "malformed frame: {}", "control message of {} bytes exceeds the
  // 4194304 byte limit", "protocol version mismatch: peer speaks {}, we speak {}".
  std::string display() const;
  // Io(..), Malformed("..."), TooLarge(n), VersionMismatch { peer: p, ours: o }.
  std::string debug() const;
  // The cause in an error chain: the I/O error for Io, else nothing.
  std::optional<std::error_code> source() const;

  // The general error: this display text, caused by the I/O error for Io.
  operator vl_core::AnyError() const;  // NOLINT: errors convert upwards

  bool operator==(const ProtoError&) const = default;

 private:
  explicit ProtoError(Kind k) : kind_(k) {}
  Kind kind_;
  std::error_code io_{};
  std::string text_{};
  uint32_t length_ = 0;
  uint16_t peer_ = 0;
  uint16_t ours_ = 0;
};

// Debug form of an I/O error: Os { code: 2, kind: "generic", message: "..." }.
std::string debug_io_error(std::error_code ec);

}  // namespace vl_proto
