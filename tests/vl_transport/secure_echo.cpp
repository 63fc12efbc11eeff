// Test program: one secure channel, echoed. Used by the interoperability test
// against an independent Noise implementation; not part of the product.
//
//   secure_echo --listen PORT | --connect HOST:PORT  [--key HEX]
//
// Listens on 127.0.0.1 (port 0 picks one and prints "listening: <port>").
// After the handshake prints remote_static, handshake_hash (the channel's
// hash as SecureConn holds it: BLAKE3 of the label and the Noise handshake
// hash) and code, then
// echoes every byte until the peer ends its direction, then ends its own.
// A handshake failure prints the error's full text on stderr; exit status 1.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vl_core/async/task.h"
#include "vl_core/hex.h"
#include "vl_transport/secure.h"

namespace {

using vl_core::crypto::Key32;
namespace secure = vl_transport::secure;

struct Args {
  bool listen = false;
  std::string where;
  Key32 key{};
};

bool parse_args(int argc, char** argv, Args& a) {
  bool have_mode = false, have_key = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i], val = argv[i + 1];
    if (opt == "--listen" || opt == "--connect") {
      a.listen = opt == "--listen";
      a.where = val;
      have_mode = true;
    } else if (opt == "--key") {
      auto k = vl_core::hex_decode32(val);
      if (!k) return false;
      a.key = *k;
      have_key = true;
    } else {
      return false;
    }
  }
  if (argc % 2 == 0 || !have_mode) return false;
  if (!have_key) vl_core::crypto::random_bytes(a.key);
  return true;
}

asio::awaitable<vl_transport::tcp::IoResult<vl_transport::Conn>> open_conn(const Args& a) {
  using asio::ip::tcp;
  auto ex = co_await asio::this_coro::executor;
  if (a.listen) {
    tcp::acceptor listener(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                             static_cast<uint16_t>(std::stoi(a.where))));
    std::printf("listening: %u\n", listener.local_endpoint().port());
    std::fflush(stdout);
    co_return co_await vl_transport::tcp::accept(listener);
  }
  auto colon = a.where.rfind(':');
  std::error_code ec;
  auto ip = asio::ip::make_address(a.where.substr(0, colon), ec);
  if (ec || colon == std::string::npos) co_return vl_core::fail(std::make_error_code(std::errc::invalid_argument));
  co_return co_await vl_transport::tcp::connect(
      tcp::endpoint(ip, static_cast<uint16_t>(std::stoi(a.where.substr(colon + 1)))));
}

asio::awaitable<void> run(Args a, int& status) {
  auto conn = co_await open_conn(a);
  if (!conn.ok()) {
    std::fprintf(stderr, "%s\n", conn.error().message().c_str());
    status = 1;
    co_return;
  }
  auto handshake = a.listen ? secure::accept(std::move(*conn), a.key) : secure::connect(std::move(*conn), a.key);
  auto sc = co_await std::move(handshake);
  if (!sc.ok()) {
    std::fprintf(stderr, "%s\n", sc.error().to_any().full_text().c_str());
    status = 1;
    co_return;
  }
  std::printf("remote_static: %s\nhandshake_hash: %s\ncode: %s\n",
              vl_core::hex_encode(sc->remote_static).c_str(), vl_core::hex_encode(sc->sas_hash).c_str(),
              sc->sas().digits().c_str());
  std::fflush(stdout);
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await sc->reader->read_some(buf);
    if (ec || n == 0) break;
    auto werr = co_await sc->writer->write_all(std::span(buf).first(n));
    if (werr) break;
  }
  (void)co_await sc->writer->shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!parse_args(argc, argv, a)) {
    std::fprintf(stderr, "usage: secure_echo --listen PORT | --connect HOST:PORT [--key HEX]\n");
    return 2;
  }
  asio::io_context ioc(4);
  int status = 0;
  vl_core::async::spawn(ioc.get_executor(), run(a, status));
  // Runs until the record tasks have sent everything and ended.
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { ioc.run(); });
  for (auto& t : pool) t.join();
  return status;
}
