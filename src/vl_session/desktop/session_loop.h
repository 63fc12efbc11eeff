#pragma once
// What the host loop and the viewer loop share. Everything a loop waits for
// arrives through its one queue, in the order it happened, so no source is
// preferred and no wait is ever cancelled with a message in hand. A message
// from the stream's reader carries a permit of the reader's budget of
// `READER_QUEUE`: the reader stops reading while that many are unhandled.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "vl_core/async/queue.h"
#include "vl_core/async/semaphore.h"
#include "vl_core/async/use.h"
#include "vl_core/error.h"
#include "vl_proto/error.h"
#include "vl_session/files/outbound.h"
#include "vl_session/stream/stream.h"

namespace vl_session::desktop::loop {

// The items both loops take.
struct FromReader {
  stream::DesktopMsg msg;
  vl_core::async::Semaphore::Permit permit;
};
struct ReaderError {
  vl_core::AnyError error;
};
struct ReaderEnded {};
// A "file-send" thread's end.
struct Sent {
  uint64_t id;
  files::SendResult result;
};
// The 200 ms clock, at which the loop looks at its stop flag.
struct Tick {};

inline constexpr std::chrono::milliseconds TICK{200};

// Whether the loop goes on after one item, and the error that ends it.
struct Step {
  bool go_on = true;
  std::optional<vl_core::AnyError> error;
  static Step next() { return {}; }
  static Step end() { return {false, std::nullopt}; }
  static Step fail(vl_core::AnyError e) { return {false, std::move(e)}; }
};

inline vl_core::AnyError malformed(std::string text) {
  return vl_core::AnyError(vl_proto::ProtoError::malformed(std::move(text)).display());
}

// Starts the stream's reader task feeding `q`: every message under a permit
// of the budget, the one error, then the end. A peer that ends the session
// closes the stream; one that was killed, or a network that failed, just
// stops it. With `cut_is_error` such an end arrives as a `ReaderError`
// (the viewer tells a lost connection from an ended session); without it
// every end is `ReaderEnded` (the host takes any end as the viewer leaving).
// The handle stops the reader when the session ends before the stream does.
template <typename Item>
stream::ReaderStop feed_reader(const asio::any_io_executor& ex, vl_transport::BoxedReader reader,
                               vl_core::async::Queue<Item> q, bool cut_is_error = false) {
  auto budget = std::make_shared<vl_core::async::Semaphore>(ex, stream::READER_QUEUE);
  return stream::spawn_reader_into(
      ex, std::move(reader),
      stream::ReaderSink{[q, budget](stream::ReaderItem item) mutable -> asio::awaitable<bool> {
                           if (auto* e = std::get_if<vl_core::AnyError>(&item))
                             co_return q.try_send(ReaderError{std::move(*e)});
                           auto permit = co_await budget->acquire();
                           co_return q.try_send(
                               FromReader{std::move(std::get<stream::DesktopMsg>(item)), std::move(permit)});
                         },
                         [q, cut_is_error](std::error_code cause) mutable {
                           if (cause && cut_is_error)
                             q.try_send(ReaderError{vl_core::AnyError(cause.message())});
                           else
                             q.try_send(ReaderEnded{});
                         }});
}

// Puts a `Tick` into `q` at once and every `every` (200 ms) until `q` is closed.
template <typename Item>
asio::awaitable<void> ticker(vl_core::async::Queue<Item> q, std::chrono::steady_clock::duration every = TICK) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (!q.try_send(Tick{})) co_return;
    timer.expires_after(every);
    auto [ec] = co_await timer.async_wait(vl_core::async::use_tuple);
    (void)ec;
  }
}

}  // namespace vl_session::desktop::loop
