#pragma once
// A message that is one of several variants: converts from each variant and
// asks which one it holds. Message types derive from it and add their codec.
#include <type_traits>
#include <utility>
#include <variant>

namespace vl_core {

template <typename... Ts>
struct OneOf {
  using Variant = std::variant<Ts...>;
  Variant v;

  OneOf() = default;
  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  OneOf(T&& x) : v(std::forward<T>(x)) {}  // NOLINT: each variant converts

  template <typename T>
  const T* get_if() const { return std::get_if<T>(&v); }
  template <typename T>
  T* get_if() { return std::get_if<T>(&v); }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(v); }

  bool operator==(const OneOf&) const = default;
};

}  // namespace vl_core
