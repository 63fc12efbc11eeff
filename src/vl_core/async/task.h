#pragma once
// Tasks: every task of the program runs on a strand of its own on the one
// multi-threaded io_context, so that the branches of a time limit and the
// operations of one task never run on two threads at once.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <exception>
#include <utility>

namespace vl_core::async {

// A new strand on the io_context behind `ex` (which may itself be a strand).
asio::any_io_executor fresh_strand(const asio::any_io_executor& ex);

// Starts `task` detached on a new strand. An exception escaping a task is a
// broken invariant and stops the program.
void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);

}  // namespace vl_core::async
