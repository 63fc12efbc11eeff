#pragma once
// Tasks: every task of the program runs on a strand of its own, so that the
// branches of a time limit and the operations of one task never run on two
// threads at once. On a worker of the run time (runtime.h), which has one
// thread, the worker itself serves as that strand.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <exception>
#include <utility>

namespace vl_core::async {

// A new strand on the io_context behind `ex` (which may itself be a strand);
// the io_context itself when it is a worker of the run time.
asio::any_io_executor fresh_strand(const asio::any_io_executor& ex);

// Starts `task` detached on a new strand of `ex`'s io_context, so on the
// same worker as `ex`. An exception escaping a task is a broken invariant and
// stops the program.
void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);

// What an exception that escaped a task does: names it on stderr and stops
// the program. For tasks started with a completion of their own.
[[noreturn]] void task_failed(std::exception_ptr e);

}  // namespace vl_core::async
