#pragma once
// What the tile encoder and the tile decoder share: the side of a tile and
// the error that a broken contract raises inside the codec.
#include <cstdint>
#include <stdexcept>

namespace vl_remote::codec {

inline constexpr uint32_t TILE_SIDE = 64;

// A caller broke a contract ("frame size") or a worker failed ("tile encoder
// panicked"); it ends the thread that called the codec, not the program.
class InvariantBroken : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace vl_remote::codec
