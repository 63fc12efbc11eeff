// A receiving side in a process of its own, so that a test can kill it with
// SIGKILL in the middle of a transfer. Usage: transfer_receiver_child FOLDER.
// Prints "port N" once it listens on 127.0.0.1, then the job's outcome.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdio>
#include <iostream>

#include "vl_core/async/task.h"
#include "vl_core/crypto.h"
#include "vl_session/session/transfer_job.h"
#include "vl_transport/secure.h"

namespace {

asio::awaitable<void> serve(asio::ip::tcp::acceptor& acc, std::filesystem::path folder, int& status) {
  auto conn = co_await vl_transport::tcp::accept(acc);
  if (!conn) {
    std::cout << "accept failed" << std::endl;
    co_return;
  }
  vl_core::crypto::Key32 key;
  vl_core::crypto::random_bytes(key);
  auto secure = co_await vl_transport::secure::accept(std::move(conn).value(), key);
  if (!secure) {
    std::cout << "handshake failed" << std::endl;
    co_return;
  }
  vl_transport::Conn plain{secure->peer, std::move(secure->reader), std::move(secure->writer), secure->route};
  const vl_session::EventSink sink;
  auto got = co_await vl_session::session::run_receiver(std::move(plain), folder, sink);
  if (!got) {
    std::cout << "failed: " << got.error().full_text() << std::endl;
  } else if (got->get_if<vl_session::session::RecvOutcome::Verified>()) {
    std::cout << "verified" << std::endl;
    status = 0;
  } else {
    std::cout << "interrupted" << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  asio::io_context io(2);
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::cout << "port " << acc.local_endpoint().port() << std::endl;
  int status = 1;
  vl_core::async::spawn(io.get_executor(), serve(acc, argv[1], status));
  io.run();
  return status;
}
