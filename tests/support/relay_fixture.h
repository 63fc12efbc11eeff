#pragma once
// A small relay server for tests, on 127.0.0.1: registers agents, offers
// calls with a token, and after Accept passes bytes through both ways.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "support/held_port.h"
#include "vl_relay/relay_msg.h"

namespace vl_test {

class RelayFixture {
 public:
  // Listens on 127.0.0.1 at `port` (0: a free port), and holds the port
  // until it goes, listening or not.
  explicit RelayFixture(uint16_t port = 0);
  ~RelayFixture();

  uint16_t port() const { return held_.port(); }
  std::string address() const { return held_.address(); }

  // Closes the listener and every connection, a relayed call's bytes still
  // queued for a slow leg among them: they are lost, as when a relay goes
  // away. start() listens again on the same port, which nobody else can have
  // taken meanwhile: a connection to it is refused until then.
  void stop();
  void start();

  // Stops listening but keeps the connections it has, and the port.
  void close_listener();
  // Sends an offer with `token` to the connection registered as `id`, as if a
  // caller had asked for it.
  void offer(uint32_t id, const std::string& token);

  // Behaviour knobs, read when the next message arrives.
  std::atomic<bool> answer_pings{true};
  std::atomic<bool> silent{false};  // reads requests, answers nothing
  // Bytes per second at which a relayed call's bytes go on to the agent, the
  // called side; 0: as fast as the agent takes them. With a rate, the relay
  // reads everything the dialler sends at once and holds it in memory, so
  // that the dialler's computer sees every byte acknowledged while the agent
  // has only some of it, as behind a real relay with buffers of its own and
  // a slow line to the agent. Read when a call is accepted.
  std::atomic<uint64_t> to_agent_rate{0};
  // Replaces the answer to Connect.
  void set_connect_reply(std::optional<vl_relay::RelayMsg> m);

  std::atomic<int> registrations{0};
  std::atomic<int> pings{0};
  std::atomic<int> offers{0};
  std::atomic<int> accepts{0};  // Accept messages received, known token or not
  std::atomic<uint64_t> relayed_bytes{0};  // passed through, both directions
  std::atomic<int> pipes_open{0};          // one per direction of each relayed call

  struct State;

 private:
  HeldPort held_;
  asio::io_context io_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vl_test
