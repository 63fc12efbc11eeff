#pragma once
// Test-only ways into a handshake: a prologue and a fixed ephemeral key, as
// the published Noise vectors need. Never linked into the program.
#include <optional>
#include <span>

#include "vl_transport/noise.h"

namespace vl_transport::noise {

struct TestHooks {
  static HandshakeState make(Role role, const Key32& static_private, std::span<const uint8_t> prologue,
                             std::optional<Key32> ephemeral) {
    return HandshakeState(role, static_private, prologue, ephemeral);
  }
};

}  // namespace vl_transport::noise
