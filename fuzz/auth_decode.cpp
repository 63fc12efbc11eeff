// Auth::decode on arbitrary bytes, with the same round-trip check.
#include <cstddef>
#include <cstdint>

#include "vl_proto/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vl_proto::auth::Auth;
  auto msg = Auth::decode(std::span(data, size));
  if (!msg.ok()) return 0;
  (void)msg->debug();
  if (const auto* r = msg->get_if<Auth::Response>(); r && r->grants) (void)r->grants->summary();
  auto enc = msg->encode();
  if (!enc.ok()) return 0;
  auto again = Auth::decode(std::span(*enc).subspan(4));
  if (!again.ok()) __builtin_trap();
  auto enc2 = again->encode();
  if (!enc2.ok() || *enc2 != *enc) __builtin_trap();
  return 0;
}
