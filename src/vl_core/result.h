#pragma once
// A value or an error, for code that reports failures as values.
#include <type_traits>
#include <utility>
#include <variant>

namespace vl_core {

template <typename E>
struct Unexpected {
  E error;
};

template <typename E>
Unexpected<std::decay_t<E>> fail(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT: implicit by design
  template <typename E2, typename = std::enable_if_t<std::is_constructible_v<E, E2&&>>>
  Result(Unexpected<E2> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation with nothing to return.
struct Unit {};
template <typename E>
using Status = Result<Unit, E>;
inline constexpr Unit ok_unit{};

}  // namespace vl_core

#define VL_CAT_(a, b) a##b
#define VL_CAT(a, b) VL_CAT_(a, b)

// Evaluates a Result; on error returns it from the enclosing function.
#define VL_TRY_STATUS(expr)                                               \
  do {                                                                    \
    auto&& vl_try_r_ = (expr);                                            \
    if (!vl_try_r_.ok()) return ::vl_core::fail(std::move(vl_try_r_).error()); \
  } while (0)

// Declares `decl` from a Result's value, or returns its error.
#define VL_TRY(decl, expr)                                                         \
  auto VL_CAT(vl_try_, __LINE__) = (expr);                                         \
  if (!VL_CAT(vl_try_, __LINE__).ok())                                             \
    return ::vl_core::fail(std::move(VL_CAT(vl_try_, __LINE__)).error());          \
  decl = std::move(VL_CAT(vl_try_, __LINE__)).value()

// Coroutine forms of the same.
#define VL_CO_TRY_STATUS(expr)                                               \
  do {                                                                       \
    auto&& vl_try_r_ = (expr);                                               \
    if (!vl_try_r_.ok()) co_return ::vl_core::fail(std::move(vl_try_r_).error()); \
  } while (0)

#define VL_CO_TRY(decl, expr)                                                      \
  auto VL_CAT(vl_try_, __LINE__) = (expr);                                         \
  if (!VL_CAT(vl_try_, __LINE__).ok())                                             \
    co_return ::vl_core::fail(std::move(VL_CAT(vl_try_, __LINE__)).error());       \
  decl = std::move(VL_CAT(vl_try_, __LINE__)).value()
