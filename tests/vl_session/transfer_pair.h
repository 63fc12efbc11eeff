#pragma once
// Two ends of a job connection over 127.0.0.1: TCP, then the secure channel.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <utility>
#include <vector>

#include "support/secure_pair.h"

namespace vl_test {

// The two ends of one job connection.
struct JobConns {
  vl_transport::Conn dialled, accepted;
};

inline vl_transport::Conn plain_of(vl_transport::SecureConn s) {
  return vl_transport::Conn{s.peer, std::move(s.reader), std::move(s.writer), s.route};
}

inline asio::awaitable<JobConns> secure_job_pair() {
  using namespace asio::experimental::awaitable_operators;
  auto tcp = co_await tcp_pair();
  const Key32 ka = random_key(), kb = random_key();
  auto [sc, ss] = co_await (vl_transport::secure::connect(std::move(tcp.client), ka) &&
                            vl_transport::secure::accept(std::move(tcp.server), kb));
  if (!sc.ok() || !ss.ok()) throw std::runtime_error("secure handshake failed");
  co_return JobConns{plain_of(std::move(sc).value()), plain_of(std::move(ss).value())};
}

}  // namespace vl_test
