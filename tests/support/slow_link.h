#pragma once
// A slow network link between two ends on 127.0.0.1: a proxy that passes
// each direction on at a fixed rate, through sockets with small buffers on
// its side, so that what a sender writes waits in the sender's own buffers
// as it would in front of a slow network. A clean end on one side is passed
// on as an end, a fault as a reset. Everything of one proxy runs on one
// strand.
#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "vl_core/async/task.h"
#include "vl_core/async/use.h"

namespace vl_test {

class SlowLink {
 public:
  // Connections made to `endpoint()` are passed on to `to`, each direction
  // at `bytes_per_second`; the proxy's sockets hold about `socket_buffer`.
  SlowLink(const asio::any_io_executor& ex, asio::ip::tcp::endpoint to, size_t bytes_per_second,
           int socket_buffer = 16384)
      : s_(std::make_shared<State>(vl_core::async::fresh_strand(ex), to, bytes_per_second, socket_buffer)) {
    using asio::ip::tcp;
    s_->acceptor.open(tcp::v4());
    s_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    // Taken over by every accepted socket, so its window is small from the start.
    s_->acceptor.set_option(asio::socket_base::receive_buffer_size(socket_buffer));
    s_->acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    s_->acceptor.listen();
    at_ = s_->acceptor.local_endpoint();
    on_strand(s_, serve(s_));
  }
  ~SlowLink() { close(); }
  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;

  asio::ip::tcp::endpoint endpoint() const { return at_; }
  // From now on each direction goes at `bytes_per_second`, as when a line
  // that was fast becomes slow.
  void set_rate(size_t bytes_per_second) { s_->rate.store(std::max<size_t>(bytes_per_second, 1)); }
  // Bytes passed on so far from the dialling side, and back to it.
  uint64_t up() const { return s_->up.load(); }
  uint64_t down() const { return s_->down.load(); }
  // Resets every connection and stops accepting.
  void close() {
    asio::post(s_->strand, [s = s_] {
      std::error_code ignored;
      s->acceptor.close(ignored);
      for (auto& sock : s->sockets) reset(*sock);
    });
  }

 private:
  using Socket = asio::ip::tcp::socket;
  struct State {
    State(asio::any_io_executor strand, asio::ip::tcp::endpoint to, size_t rate, int buffer)
        : strand(strand), acceptor(strand), to(to), rate(std::max<size_t>(rate, 1)), buffer(buffer) {}
    asio::any_io_executor strand;
    asio::ip::tcp::acceptor acceptor;
    asio::ip::tcp::endpoint to;
    std::atomic<size_t> rate;
    int buffer;
    std::vector<std::shared_ptr<Socket>> sockets;
    std::atomic<uint64_t> up{0};
    std::atomic<uint64_t> down{0};
  };

  // The link's tasks share its one strand with `close`, which resets the
  // sockets they use: a task spawned the usual way would get a strand of
  // its own and close a socket at the same time.
  static void on_strand(const std::shared_ptr<State>& s, asio::awaitable<void> task) {
    asio::co_spawn(s->strand, std::move(task), [](std::exception_ptr e) {
      if (e) vl_core::async::task_failed(e);
    });
  }

  static void reset(Socket& s) {
    std::error_code ignored;
    if (!s.is_open()) return;
    s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.close(ignored);
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> s) {
    using asio::ip::tcp;
    for (;;) {
      auto [ec, accepted] = co_await s->acceptor.async_accept(vl_core::async::use_tuple);
      if (ec) co_return;
      auto in = std::make_shared<Socket>(std::move(accepted));
      auto out = std::make_shared<Socket>(s->strand);
      std::error_code opened;
      out->open(tcp::v4(), opened);
      if (opened) continue;
      out->set_option(asio::socket_base::receive_buffer_size(s->buffer), opened);
      out->set_option(asio::socket_base::send_buffer_size(s->buffer), opened);
      in->set_option(asio::socket_base::send_buffer_size(s->buffer), opened);
      auto [failed] = co_await out->async_connect(s->to, vl_core::async::use_tuple);
      if (failed) {
        reset(*in);
        continue;
      }
      s->sockets.push_back(in);
      s->sockets.push_back(out);
      on_strand(s, pass(s, in, out, s->up));
      on_strand(s, pass(s, out, in, s->down));
    }
  }

  // One direction at the link's rate, kept against the clock: a pass that
  // wakes late catches up, and an idle link saves up no more than a piece.
  static asio::awaitable<void> pass(std::shared_ptr<State> s, std::shared_ptr<Socket> from,
                                    std::shared_ptr<Socket> to, std::atomic<uint64_t>& count) {
    using Clock = std::chrono::steady_clock;
    const auto piece_time = std::chrono::milliseconds(20);
    std::vector<uint8_t> buf(65536);
    asio::steady_timer timer(s->strand);
    auto next = Clock::now();
    for (;;) {
      if (next > Clock::now()) {
        timer.expires_at(next);
        auto [waited] = co_await timer.async_wait(vl_core::async::use_tuple);
        (void)waited;
      }
      const size_t rate = s->rate.load();
      const size_t piece = std::clamp<size_t>(rate / 50, 512, buf.size());
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf.data(), piece), vl_core::async::use_tuple);
      if (ec == asio::error::eof) {
        std::error_code ignored;
        to->shutdown(Socket::shutdown_send, ignored);
        co_return;
      }
      if (ec) {
        reset(*to);
        co_return;
      }
      auto [wrote, w] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), vl_core::async::use_tuple);
      if (wrote) {
        reset(*from);
        co_return;
      }
      count.fetch_add(n);
      next = std::max(next, Clock::now() - piece_time) +
             std::chrono::nanoseconds(uint64_t(n) * 1'000'000'000 / rate);
    }
  }

  std::shared_ptr<State> s_;
  asio::ip::tcp::endpoint at_;
};

}  // namespace vl_test
