#pragma once
// The completion token of every coroutine wait that reports its error as a
// value instead of throwing: `auto [ec, n] = co_await op(..., use_tuple);`
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace vl_core::async {

inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace vl_core::async
