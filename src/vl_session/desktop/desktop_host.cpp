#include "vl_session/desktop/desktop_host.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <chrono>

namespace vl_session::desktop {

namespace {

asio::awaitable<HostStatus> drain(vl_transport::ByteReader& reader) {
  std::array<uint8_t, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await reader.read_some(buf);
    if (ec) co_return vl_core::fail(vl_core::AnyError(ec.message()));
    if (n == 0) co_return vl_core::ok_unit;
  }
}

asio::awaitable<void> until_stopped(const StopFlag& stop) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!(stop && stop->load())) {
    tick.expires_after(std::chrono::milliseconds(200));
    co_await tick.async_wait(asio::use_awaitable);
  }
}

}  // namespace

// Until the session stream lands, the host keeps the connection open, drains
// what the viewer sends, and ends on the viewer's close or the stop flag.
asio::awaitable<HostStatus> host(vl_transport::BoxedReader reader, vl_transport::BoxedWriter writer, HostOpts opts,
                                 vl_remote::capture::CaptureFactory capture, std::unique_ptr<vl_remote::input::InputSink> input) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (drain(*reader) || until_stopped(opts.stop));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return vl_core::ok_unit;
}

}  // namespace vl_session::desktop
