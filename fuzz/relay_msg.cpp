// Relay message bodies from the server: decoding never crashes, and whatever
// decodes encodes again to a body that decodes to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vl_relay/relay_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = vl_relay::RelayMsg::decode(std::span(data, size));
  if (!msg) return 0;
  auto bytes = msg->encode();
  if (!bytes) return 0;  // a decoded body can still be too long once re-escaped
  auto again = vl_relay::RelayMsg::decode(std::span(*bytes).subspan(4));
  if (!again || again->debug() != msg->debug()) std::abort();
  return 0;
}
