#include "vl_session/agent/relay_loop.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <string>

#include "vl_core/async/semaphore.h"
#include "vl_core/async/task.h"

namespace vl_session::agent {

namespace {

using OfferPermit = vl_core::async::Semaphore::Permit;

// Holds `permit` until the answered connection's session ends, so that the
// offers answered at once, and their descriptors, stay bounded.
asio::awaitable<void> offer_task(std::string token, std::string server, Sessions sessions,
                                 vl_relay::client::Timing timing, OfferPermit permit) {
  auto answered = co_await vl_relay::client::accept(server, token, timing);
  if (!answered) {
    sessions.sink(Event::Error{"could not answer through the relay: " + answered.error().full_text(), true});
    co_return;
  }
  auto conn = vl_transport::tcp::from_stream(std::move(answered).value(), vl_transport::Route::Relay);
  if (!conn) {
    sessions.sink(Event::Error{"relay connection failed: " + conn.error().message(), true});
    co_return;
  }
  // From here the connection runs exactly like a directly accepted one.
  sessions.spawn(co_await asio::this_coro::executor, std::move(conn).value(), std::move(permit));
}

asio::awaitable<void> pause(const RelayLoopTiming& timing, std::chrono::steady_clock::duration d) {
  if (timing.sleep) {
    auto s = timing.sleep(d);
    co_await std::move(s);
    co_return;
  }
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> relay_loop(std::string server, uint32_t device_id, Sessions sessions, RelayLoopTiming timing) {
  auto ex = co_await asio::this_coro::executor;
  auto backoff = timing.backoff_start;
  vl_core::async::Semaphore offers(ex, MAX_RELAY_OFFERS);
  // Offers beyond the bound are dropped; the log hears of it once a minute at most.
  std::optional<std::chrono::steady_clock::time_point> last_note;
  for (;;) {
    {  // the registration is dropped, shutting its connection down, before the pause
      auto reg = co_await vl_relay::client::Registration::open(server, device_id, timing.client);
      if (!reg) {
        sessions.sink(Event::RelayStatus{server, reg.error().full_text(), false});
      } else {
        sessions.sink(Event::RelayStatus{server, std::nullopt, true});
        backoff = timing.backoff_start;
        for (;;) {
          auto token = co_await reg->next_incoming();
          if (!token) {
            sessions.sink(Event::RelayStatus{server, token.error().full_text(), false});
            break;
          }
          auto permit = offers.try_acquire();
          if (!permit) {
            const auto now = std::chrono::steady_clock::now();
            if (!last_note || now - *last_note >= std::chrono::minutes(1)) {
              last_note = now;
              sessions.sink(Event::Note{"relay offers beyond " + std::to_string(MAX_RELAY_OFFERS) +
                                        " at once are dropped until earlier ones end"});
            }
            continue;
          }
          // Each offer on a task of its own, so a slow answer delays no other.
          vl_core::async::spawn(
              ex, offer_task(std::move(token).value(), server, sessions, timing.client, std::move(*permit)));
        }
      }
    }
    co_await pause(timing, backoff);
    backoff = std::min(backoff * 2, timing.backoff_max);
  }
}

}  // namespace vl_session::agent
