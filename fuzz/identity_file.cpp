// The identity file's reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "vl_core/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = vl_core::StoredIdentity::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!s.ok()) {
    (void)s.error().display();
    return 0;
  }
  if (s->id) (void)vl_core::DeviceId::display(*s->id);
  if (s->secret) (void)vl_core::DeviceKey::parse_hex(*s->secret);
  return 0;
}
