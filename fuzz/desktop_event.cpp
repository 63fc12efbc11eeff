// DesktopEvent::decode over any text: an accepted message re-encodes to a
// message that decodes to the same event.
#include <cstdlib>
#include <string>
#include <string_view>

#include "vl_proto/remote/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vl_proto::remote::DesktopEvent;
  auto e = DesktopEvent::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!e.ok()) return 0;
  std::string out;
  e->encode(out);
  auto back = DesktopEvent::decode(out);
  if (!back.ok() || !(*back == *e)) std::abort();
  return 0;
}
