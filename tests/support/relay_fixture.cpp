#include "support/relay_fixture.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "vl_relay/relay_io.h"

namespace vl_test {

using asio::ip::tcp;
using vl_relay::RelayMsg;
using SocketPtr = std::shared_ptr<tcp::socket>;

namespace {

// A call's bytes on their way to the agent over a slow leg: taken from the
// dialler as they come, and passed on at the leg's rate by a task of their
// own. Lives on the fixture's thread.
struct SlowLeg {
  explicit SlowLeg(const asio::any_io_executor& ex) : wake(ex, std::chrono::steady_clock::time_point::max()) {}

  std::deque<std::vector<uint8_t>> queued;
  size_t front_taken = 0;  // of queued.front(), already passed on
  uint64_t bytes = 0;      // still queued
  bool ended = false;      // the dialler's side is done: what is queued is all there is
  bool writer_gone = false;
  int tasks = 2;           // the reader and the writer; the last to end closes the books
  // Wakes the writer when bytes come, when its next slice is due, and on stop().
  asio::steady_timer wake;

  void drop() {
    queued.clear();
    front_taken = 0;
    bytes = 0;
  }
};

}  // namespace

struct RelayFixture::State {
  RelayFixture* owner;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::map<uint32_t, SocketPtr> registered;
  std::map<std::string, SocketPtr> waiting;  // diallers by token
  std::set<SocketPtr> all;
  std::set<std::shared_ptr<SlowLeg>> slow_legs;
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

// How often a slow leg passes on a slice of what it holds: often enough
// that its bytes arrive as a steady stream rather than in bursts a row's
// progress would show, seldom enough that the slices are not single bytes.
constexpr std::chrono::milliseconds SLICE_EVERY{50};

void slow_leg_task_ended(const StatePtr& st, const std::shared_ptr<SlowLeg>& leg) {
  if (--leg->tasks > 0) return;
  st->slow_legs.erase(leg);
  --st->owner->pipes_open;
}

// Takes everything the dialler sends at once, so that its kernel's
// acknowledgements say nothing of how far the agent has come.
asio::awaitable<void> slow_leg_reader(StatePtr st, std::shared_ptr<SlowLeg> leg, SocketPtr from) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    std::error_code ec;
    size_t n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // An agent that is gone takes nothing more; the dialler is still read,
    // as a relay drains a call it is about to end.
    if (leg->writer_gone || leg->ended) continue;
    leg->queued.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    leg->bytes += n;
    leg->wake.cancel();
  }
  leg->ended = true;
  leg->wake.cancel();
  slow_leg_task_ended(st, leg);
}

// Passes the queued bytes on to the agent, at most `rate` a second, and
// ends the agent's direction once the dialler's has ended and all of it
// went; stop() drops what is queued and ends it at once.
asio::awaitable<void> slow_leg_writer(StatePtr st, std::shared_ptr<SlowLeg> leg, SocketPtr to, uint64_t rate) {
  using Clock = std::chrono::steady_clock;
  const size_t slice = std::max<uint64_t>(1, rate * SLICE_EVERY.count() / 1000);
  auto due = Clock::now();
  std::vector<uint8_t> out;
  for (;;) {
    std::error_code ec;
    if (leg->bytes == 0) {
      if (leg->ended) break;
      leg->wake.expires_at(Clock::time_point::max());
      co_await leg->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const auto now = Clock::now();
    if (now < due) {
      // Bytes that come meanwhile wake the wait early; the slice waits on.
      leg->wake.expires_at(due);
      co_await leg->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    out.clear();
    while (out.size() < slice && !leg->queued.empty()) {
      const auto& front = leg->queued.front();
      const size_t k = std::min(slice - out.size(), front.size() - leg->front_taken);
      const auto from = front.begin() + static_cast<std::ptrdiff_t>(leg->front_taken);
      out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(k));
      leg->front_taken += k;
      if (leg->front_taken == front.size()) {
        leg->queued.pop_front();
        leg->front_taken = 0;
      }
    }
    leg->bytes -= out.size();
    due = now + SLICE_EVERY;
    co_await asio::async_write(*to, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    st->owner->relayed_bytes += out.size();
  }
  leg->writer_gone = true;
  leg->drop();
  std::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
  slow_leg_task_ended(st, leg);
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
    if (const uint64_t rate = f.to_agent_rate.load(); rate > 0) {
      auto leg = std::make_shared<SlowLeg>(ex);
      st->slow_legs.insert(leg);
      ++f.pipes_open;
      asio::co_spawn(ex, slow_leg_reader(st, leg, dialler), asio::detached);
      asio::co_spawn(ex, slow_leg_writer(st, leg, s, rate), asio::detached);
    } else {
      asio::co_spawn(ex, pipe(st, dialler, s), asio::detached);
    }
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

RelayFixture::RelayFixture(uint16_t port) : held_(HeldPort::Kind::Listened, port), state_(std::make_shared<State>()) {
  state_->owner = this;
  thread_ = std::thread([this] {
    auto guard = asio::make_work_guard(io_);
    io_.run();
  });
  start();
}

RelayFixture::~RelayFixture() {
  stop();
  // The calls' tasks end on their closed sockets within a few turns of the
  // loop; they are let end rather than torn down with it. The bound only
  // keeps a fault here from holding the test.
  for (int i = 0; i < 400 && pipes_open.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  io_.stop();
  thread_.join();
}

void RelayFixture::start() {
  run_on(io_, [this] {
    auto& st = *state_;
    if (st.running) return;
    st.acceptor = std::make_unique<tcp::acceptor>(io_);
    held_.listen(*st.acceptor);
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
    // What a slow leg still holds goes with the relay.
    for (const auto& leg : st.slow_legs) {
      leg->drop();
      leg->ended = true;
      leg->wake.cancel();
    }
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
