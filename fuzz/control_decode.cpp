// Control::decode on arbitrary bytes; what decodes must re-encode and decode
// to the same message.
#include <cstddef>
#include <cstdint>

#include "vl_proto/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vl_proto::control::Control;
  auto msg = Control::decode(std::span(data, size));
  if (!msg.ok()) return 0;
  (void)msg->debug();
  auto enc = msg->encode();
  if (!enc.ok()) return 0;
  auto again = Control::decode(std::span(*enc).subspan(4));
  if (!again.ok()) __builtin_trap();
  // Strings may have been repaired to valid UTF-8 on the way out; from then on
  // the form is stable.
  auto enc2 = again->encode();
  if (!enc2.ok() || *enc2 != *enc) __builtin_trap();
  return 0;
}
