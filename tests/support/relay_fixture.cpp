#include "support/relay_fixture.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <future>
#include <mutex>

#include "vl_relay/relay_io.h"

namespace vl_test {

using asio::ip::tcp;
using vl_relay::RelayMsg;
using SocketPtr = std::shared_ptr<tcp::socket>;

struct RelayFixture::State {
  RelayFixture* owner;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::map<uint32_t, SocketPtr> registered;
  std::map<std::string, SocketPtr> waiting;  // diallers by token
  std::set<SocketPtr> all;
  uint64_t next_token = 1;
  std::mutex reply_mutex;
  std::optional<RelayMsg> connect_reply;
  bool running = false;
};

namespace {

using StatePtr = std::shared_ptr<RelayFixture::State>;

// By reference: the callers name their messages, since temporaries in
// co_await expressions are mishandled by g++ 12.
asio::awaitable<void> send(const SocketPtr& s, const RelayMsg& m) {
  (void)co_await vl_relay::write_msg(*s, m);
}

// For sends started outside a coroutine: the message lives in the frame.
asio::awaitable<void> send_owned(SocketPtr s, RelayMsg m) { co_await send(s, m); }

asio::awaitable<void> pipe(StatePtr st, SocketPtr from, SocketPtr to) {
  ++st->owner->pipes_open;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    std::error_code ec;
    size_t n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    st->owner->relayed_bytes += n;
    co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  std::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
  --st->owner->pipes_open;
}

asio::awaitable<void> serve(StatePtr st, SocketPtr s) {
  auto& f = *st->owner;
  auto first = co_await vl_relay::read_msg(*s);
  if (!first) co_return;
  if (f.silent) {
    for (;;) {
      auto msg = co_await vl_relay::read_msg(*s);
      if (!msg) break;
    }
    co_return;
  }
  if (auto* reg = first->get<RelayMsg::Register>()) {
    st->registered[reg->id] = s;
    ++f.registrations;
    const RelayMsg ok{RelayMsg::Registered{}};
    co_await send(s, ok);
    for (;;) {
      auto m = co_await vl_relay::read_msg(*s);
      if (!m) break;
      if (m->is<RelayMsg::Ping>()) {
        ++f.pings;
        const RelayMsg pong{RelayMsg::Pong{}};
        if (f.answer_pings) co_await send(s, pong);
      }
    }
    if (st->registered[reg->id] == s) st->registered.erase(reg->id);
    co_return;
  }
  if (auto* c = first->get<RelayMsg::Connect>()) {
    std::optional<RelayMsg> forced;
    {
      std::lock_guard lk(st->reply_mutex);
      forced = st->connect_reply;
    }
    if (forced) {
      co_await send(s, *forced);
      co_return;
    }
    auto it = st->registered.find(c->id);
    if (it == st->registered.end()) {
      const RelayMsg offline{RelayMsg::Error{"device " + std::to_string(c->id) + " is not online"}};
      co_await send(s, offline);
      co_return;
    }
    std::string token = "tok-" + std::to_string(st->next_token++);
    st->waiting[token] = s;
    ++f.offers;
    const RelayMsg offer{RelayMsg::Incoming{token}};
    const RelayMsg ready{RelayMsg::Ready{}};
    co_await send(it->second, offer);
    co_await send(s, ready);
    co_return;  // the dialler waits in `waiting` for its Accept
  }
  if (auto* a = first->get<RelayMsg::Accept>()) {
    ++f.accepts;
    auto it = st->waiting.find(a->token);
    if (it == st->waiting.end()) co_return;
    SocketPtr dialler = it->second;
    st->waiting.erase(it);
    auto ex = s->get_executor();
    asio::co_spawn(ex, pipe(st, dialler, s), asio::detached);
    asio::co_spawn(ex, pipe(st, s, dialler), asio::detached);
  }
}

asio::awaitable<void> accept_loop(StatePtr st) {
  for (;;) {
    if (!st->acceptor) co_return;
    auto s = std::make_shared<tcp::socket>(st->acceptor->get_executor());
    std::error_code ec;
    co_await st->acceptor->async_accept(*s, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    s->set_option(tcp::no_delay(true), ec);
    st->all.insert(s);
    asio::co_spawn(s->get_executor(), serve(st, s), asio::detached);
  }
}

template <typename F>
void run_on(asio::io_context& io, F&& f) {
  std::promise<void> done;
  asio::post(io, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace

RelayFixture::RelayFixture(uint16_t port) : port_(port), state_(std::make_shared<State>()) {
  state_->owner = this;
  thread_ = std::thread([this] {
    auto guard = asio::make_work_guard(io_);
    io_.run();
  });
  start();
}

RelayFixture::~RelayFixture() {
  stop();
  io_.stop();
  thread_.join();
}

void RelayFixture::start() {
  run_on(io_, [this] {
    auto& st = *state_;
    if (st.running) return;
    st.acceptor = std::make_unique<tcp::acceptor>(io_);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port_);
    st.acceptor->open(ep.protocol());
    st.acceptor->set_option(tcp::acceptor::reuse_address(true));
    st.acceptor->bind(ep);
    st.acceptor->listen();
    port_ = st.acceptor->local_endpoint().port();
    st.running = true;
    asio::co_spawn(io_, accept_loop(state_), asio::detached);
  });
}

void RelayFixture::stop() {
  run_on(io_, [this] {
    auto& st = *state_;
    if (!st.running) return;
    std::error_code ignored;
    st.acceptor->close(ignored);
    for (auto& s : st.all) s->close(ignored);
    st.all.clear();
    st.registered.clear();
    st.waiting.clear();
    st.running = false;
  });
}

void RelayFixture::close_listener() {
  run_on(io_, [this] {
    std::error_code ignored;
    if (state_->acceptor) state_->acceptor->close(ignored);
  });
}

void RelayFixture::offer(uint32_t id, const std::string& token) {
  run_on(io_, [this, id, token] {
    auto it = state_->registered.find(id);
    if (it == state_->registered.end()) return;
    asio::co_spawn(io_, send_owned(it->second, RelayMsg{RelayMsg::Incoming{token}}), asio::detached);
  });
}

void RelayFixture::set_connect_reply(std::optional<RelayMsg> m) {
  std::lock_guard lk(state_->reply_mutex);
  state_->connect_reply = std::move(m);
}

}  // namespace vl_test
