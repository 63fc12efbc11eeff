#pragma once
// Messages between this program and the relay server, and their framing:
// a u32 little-endian length (at most MAX_RELAY_LEN) and a JSON body.
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vl_core/result.h"
#include "vl_proto/error.h"

namespace vl_relay {

inline constexpr uint32_t MAX_RELAY_LEN = 4096;
inline constexpr uint32_t RELAY_VERSION = 1;

struct RelayMsg {
  struct Register {
    uint32_t id = 0;
    uint32_t version = RELAY_VERSION;
  };
  struct Registered {};
  struct Incoming {
    std::string token;
  };
  struct Accept {
    std::string token;
  };
  struct Connect {
    uint32_t id = 0;
    uint32_t version = RELAY_VERSION;
  };
  struct Ready {};
  struct Error {
    std::string message;
  };
  struct Ping {};
  struct Pong {};
  using Variant =
      std::variant<Register, Registered, Incoming, Accept, Connect, Ready, Error, Ping, Pong>;

  Variant v;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&v);
  }

  // Length prefix and compact JSON; TooLarge for a body over MAX_RELAY_LEN.
  [[nodiscard]] vl_core::Result<std::vector<uint8_t>, vl_proto::ProtoError> encode() const;
  // The JSON body alone; every failure is Malformed with the reader's text.
  [[nodiscard]] static vl_core::Result<RelayMsg, vl_proto::ProtoError> decode(
      std::span<const uint8_t> body);
  // Register { id: 5, version: 1 }, Registered, Incoming { token: "..." }.
  std::string debug() const;
};

}  // namespace vl_relay
