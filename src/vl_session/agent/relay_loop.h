#pragma once
// The agent's relay registration: stay registered at the relay server, answer
// each offer on a new relay connection and admit it like a direct caller;
// after a failure wait 2 s, doubling to 30 s, and register again.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "vl_relay/client.h"
#include "vl_session/agent/agent.h"

namespace vl_session::agent {

// Relay offers answered at once, each until its session ends: a few times the
// sessions the agent admits, so that a flood of offers cannot use up the
// process's descriptors and starve the direct listener.
inline constexpr size_t MAX_RELAY_OFFERS = 4 * MAX_SESSIONS;

struct RelayLoopTiming {
  std::chrono::steady_clock::duration backoff_start = std::chrono::seconds(2);
  std::chrono::steady_clock::duration backoff_max = std::chrono::seconds(30);
  vl_relay::client::Timing client;
  // The pause between attempts; tests record it instead of waiting.
  std::function<asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;
};

// Runs for ever; reports every attempt as Event::RelayStatus through the
// sessions' sink and each failed offer as Event::Error. Offers beyond
// MAX_RELAY_OFFERS at once are dropped with an occasional Event::Note.
asio::awaitable<void> relay_loop(std::string server, uint32_t device_id, Sessions sessions,
                                 RelayLoopTiming timing = {});

}  // namespace vl_session::agent
