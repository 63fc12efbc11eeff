#pragma once
// The calling computer of the tests that run the connecting side against a
// real agent on 127.0.0.1, and an agent registered at the relay fixture.
#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "agent_harness.h"
#include "support/held_port.h"
#include "support/loopback.h"
#include "support/relay_fixture.h"
#include "support/text_files.h"
#include "vl_session/agent/relay_loop.h"
#include "vl_session/connect/connect.h"
#include "vl_session/connect/upload_queue.h"

namespace vl_test {

namespace cn = vl_session::connect;
using namespace std::chrono_literals;

// The calling computer: its identity, events and known-devices file.
struct Caller {
  TempDir dir;
  vl_core::Identity identity = vl_core::Identity::generate();
  EventLog log;
  HeldPort silent{HeldPort::Kind::Udp};  // where the LAN search finds nobody
  cn::Surroundings around;

  Caller() {
    around.lan_destinations = {silent.udp()};
    around.lan_window = 300ms;
    around.relay.connect_timeout = 2s;
    around.relay.ready_timeout = 2s;
    around.known_devices = dir / "vlx" / "known_devices.json";
  }

  cn::ConnectOpts opts(const AgentUnderTest& agent) const {
    cn::ConnectOpts o;
    o.password = agent.password();
    o.display_name = "Caller";
    o.addr = agent.at();
    o.id = vl_core::DeviceId{agent.ready.device_id};
    return o;
  }

  // Runs one job on the agent's run time; the error text, empty on success.
  // A job that outlives `limit` throws there, which fails the test.
  std::string run(AgentUnderTest& agent, cn::ConnectOpts o, std::chrono::seconds limit = 30s) {
    auto r = agent.run(cn::run(std::move(o), identity, log.sink(), around), limit);
    return r.ok() ? "" : r.error().full_text();
  }

  // Runs one job on a connection made ahead of it, as a queue's later
  // files are sent.
  std::string run_made_ahead(AgentUnderTest& agent, cn::ConnectOpts o) {
    auto job = [](cn::ConnectOpts o, const vl_core::Identity& id, vl_session::EventSink sink,
                  cn::Surroundings around) -> asio::awaitable<vl_core::Status<vl_core::AnyError>> {
      const cn::Target target{o.password, o.display_name, o.relay, o.addr, o.id, o.trust_new_key};
      cn::Lookahead ahead(co_await asio::this_coro::executor, std::make_shared<const vl_core::Identity>(id), target,
                          around);
      ahead.start();
      cn::InQueue queue;
      queue.ready = co_await ahead.take();
      if (!queue.ready) co_return vl_core::fail(vl_core::AnyError("no connection was made ahead"));
      co_return co_await cn::run(std::move(o), id, std::move(sink), std::move(around), std::move(queue));
    };
    auto r = agent.run(job(std::move(o), identity, log.sink(), around), 30s);
    return r.ok() ? "" : r.error().full_text();
  }

  // Fetches `remote` with `o`'s route; the content of the verified file, or
  // the error text. `nth` counts the verified transfers seen before.
  std::string download(AgentUnderTest& agent, cn::ConnectOpts o, const std::string& remote, size_t nth) {
    o.direction = vl_session::TransferDirection::Download;
    o.remote = remote;
    o.download_dir = dir / "downloads";
    if (auto err = run(agent, std::move(o)); !err.empty()) return err;
    auto got = log.wait_for<vl_session::Event::TransferVerified>(nth);
    if (!got || !got->saved_to) return "no verified download";
    return read_text(*got->saved_to);
  }
};

// Starts the agent registered at `relay` (under `as_id` when given).
inline void with_relay(AgentUnderTest& agent, const RelayFixture& relay,
                std::optional<uint32_t> as_id = std::nullopt) {
  agent.opts.relay = relay.address();
  agent.opts.relay_loop = [as_id](std::string server, uint32_t id, vl_session::agent::Sessions s) {
    vl_session::agent::RelayLoopTiming t;
    t.backoff_start = 50ms;
    t.backoff_max = 200ms;
    return vl_session::agent::relay_loop(std::move(server), as_id.value_or(id), std::move(s), t);
  };
  agent.start();
  ASSERT_TRUE(agent.log.wait([](const std::vector<vl_session::Event>& all) {
    for (const auto& e : all)
      if (auto* s = e.get_if<vl_session::Event::RelayStatus>(); s && s->reachable) return true;
    return false;
  }));
}

}  // namespace vl_test
