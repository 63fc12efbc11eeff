#pragma once
// Sockets that stay with this process. Asio opens and accepts sockets that a
// program started later (a file manager, a picker) would inherit, keeping the
// agent's port and live connections open after this process ends; these open
// and accept them close-on-exec in the same call, so no start of a program on
// another thread can catch one in between.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <system_error>
#include <utility>

#include "vl_transport/tcp.h"

namespace vl_transport::sockets {

// Opens the closed `s` for `protocol`, close-on-exec; the error of the
// operating system otherwise, with `s` left closed.
[[nodiscard]] std::error_code open(asio::ip::tcp::socket& s, const asio::ip::tcp& protocol);
[[nodiscard]] std::error_code open(asio::ip::tcp::acceptor& s, const asio::ip::tcp& protocol);
[[nodiscard]] std::error_code open(asio::ip::udp::socket& s, const asio::ip::udp& protocol);

// Turns on TCP keep-alive with `l`'s probes (its limit on unanswered data is
// the writer's, not the kernel's); the error of the operating system otherwise.
[[nodiscard]] std::error_code keep_alive(asio::ip::tcp::socket& s, const tcp::Liveness& l);

// The next connection of `listener`, close-on-exec, as a socket of `on`'s
// io_context. Waits while none is pending; a connection that was aborted
// before it was taken is skipped. Errors are the operating system's.
[[nodiscard]] asio::awaitable<std::pair<std::error_code, asio::ip::tcp::socket>> accept(
    asio::ip::tcp::acceptor& listener, const asio::any_io_executor& on);

}  // namespace vl_transport::sockets
