// The other computer for the program's tests, in the program's network
// namespace on 127.0.0.1:
//   peer agent FOLDER [ask]   an agent that admits everyone; prints
//                             "ID <id> PASSWORD <code> PORT <port>" once ready,
//                             and "CONTROL STARTED <n>" / "CONTROL ENDED <n>"
//                             around each remote-control session (the screen,
//                             input and clipboard of its DISPLAY); with "ask"
//                             it asks a person who never answers, printing
//                             "ASKED <code>", so callers stay waiting
//   peer send ID PASSWORD ADDR FILE
//                             sends FILE to the agent at ADDR; prints "ok" or the error
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>
#include <sys/prctl.h>

#include <csignal>

#include <cstdio>
#include <future>
#include <iostream>

#include "vl_core/identity.h"
#include "vl_session/agent/agent.h"
#include "vl_session/connect/connect.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  asio::io_context io;
  if (mode == "agent" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "ask"))) {
    // Goes with the program that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    static vl_core::Identity identity = vl_core::Identity::generate();
    vl_session::agent::AgentOpts opts;
    opts.listen = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0);
    opts.name = "Peer Desk";
    opts.folder = argv[2];
    opts.discovery = false;
    if (argc == 4) {
      // The agent's own time limit ends the question.
      opts.approval = vl_session::ApprovalHandler([](vl_session::ApprovalPrompt p) -> asio::awaitable<bool> {
        std::printf("ASKED %s\n", p.code.c_str());
        std::fflush(stdout);
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
        asio::error_code ec;
        co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return false;
      });
    }
    vl_session::EventSink sink([](vl_session::Event e) {
      if (auto* r = e.get_if<vl_session::Event::Ready>()) {
        std::printf("ID %u PASSWORD %s PORT %s\n", r->device_id, r->password.value_or("").c_str(),
                    r->listen.substr(r->listen.rfind(':') + 1).c_str());
        std::fflush(stdout);
      } else if (auto* c = e.get_if<vl_session::Event::ControlStarted>()) {
        std::printf("CONTROL STARTED %llu\n", static_cast<unsigned long long>(c->session_id));
        std::fflush(stdout);
      } else if (auto* c = e.get_if<vl_session::Event::ControlEnded>()) {
        std::printf("CONTROL ENDED %llu\n", static_cast<unsigned long long>(c->session_id));
        std::fflush(stdout);
      }
    });
    const auto path = std::filesystem::path(argv[2]) / "identity.json";
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await vl_session::agent::run(identity, path, opts, sink);
          (void)r;
          std::fprintf(stderr, "the agent ended\n");
        },
        asio::detached);
    io.run();
    return 1;
  }
  if (mode == "send" && argc == 6) {
    vl_session::connect::ConnectOpts o;
    auto id = vl_core::DeviceId::parse(argv[2]);
    if (!id) return 2;
    o.id = *id;
    o.password = argv[3];
    o.display_name = "Peer Desk";
    const std::string addr = argv[4];
    const auto colon = addr.rfind(':');
    o.addr = asio::ip::tcp::endpoint(asio::ip::make_address(addr.substr(0, colon)),
                                     static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    o.local = argv[5];
    auto identity = vl_core::Identity::generate();
    vl_session::connect::Surroundings around;
    around.lan_destinations = {};
    around.known_devices = std::filesystem::path(argv[5]).parent_path() / "known_devices.json";
    std::promise<std::string> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await vl_session::connect::run(o, identity, vl_session::EventSink{}, around);
          result.set_value(r ? "ok" : r.error().full_text());
        },
        asio::detached);
    io.run();
    const auto text = result.get_future().get();
    std::printf("%s\n", text.c_str());
    return text == "ok" ? 0 : 1;
  }
  std::fprintf(stderr, "usage: peer agent FOLDER [ask] | peer send ID PASSWORD ADDR FILE\n");
  return 2;
}
