#pragma once
// The debug form of values in message texts: quoted strings with backslash
// escapes, Some(..)/None for optional values, bracketed lists.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl_core {

// "text" with \" \\ \n \r \t escapes and \u{..} for other characters a reader
// cannot see (controls, NUL among them, separators, format characters, private
// use); bytes that are not UTF-8 show as U+FFFD.
std::string debug_quote(std::string_view s);

inline std::string debug_value(std::string_view s) { return debug_quote(s); }
inline std::string debug_value(const std::string& s) { return debug_quote(s); }
inline std::string debug_value(const char* s) { return debug_quote(s); }
inline std::string debug_value(bool b) { return b ? "true" : "false"; }
template <typename N>
  requires std::is_integral_v<N>
std::string debug_value(N n) {
  return std::to_string(n);
}
template <typename T>
std::string debug_value(const std::vector<T>& v);
template <typename T>
std::string debug_value(const std::optional<T>& v) {
  if (!v) return "None";
  return "Some(" + debug_value(*v) + ")";
}
template <typename T>
std::string debug_value(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += debug_value(v[i]);
  }
  return out + "]";
}

// Builds "Name { a: 1, b: \"x\" }"; with no fields, "Name".
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}
  template <typename T>
  DebugStruct& field(std::string_view name, const T& v) {
    return raw(name, debug_value(v));
  }
  DebugStruct& raw(std::string_view name, std::string_view rendered) {
    out_ += any_ ? ", " : " { ";
    out_ += name;
    out_ += ": ";
    out_ += rendered;
    any_ = true;
    return *this;
  }
  std::string finish() const { return any_ ? out_ + " }" : out_; }

 private:
  std::string out_;
  bool any_ = false;
};

}  // namespace vl_core
