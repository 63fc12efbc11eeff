// The JSON reader on arbitrary text: plain values and tagged enumerations.
#include <cstddef>
#include <cstdint>

#include "vl_core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl_core::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = parse(text);
  if (v.ok()) (void)describe(*v);
  static constexpr std::string_view NAMES[] = {"a", "b"};
  const TagSpec tagging{"t", NAMES, "internally tagged enum E", true, "variant index 0 <= i < 2"};
  auto b = read_tagged_text(text, tagging);
  if (b.ok() && v.ok()) (void)read_tagged(std::move(*v), tagging);
  // Anything written comes back as the same valid UTF-8.
  std::string out;
  write_string(out, text);
  auto back = parse(out);
  if (!back.ok() || back->as_string() != utf8_lossy(text)) __builtin_trap();
  return 0;
}
