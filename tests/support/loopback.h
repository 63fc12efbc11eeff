#pragma once
// Test data and addresses on 127.0.0.1 that several tests share.
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <random>
#include <string>

namespace vl_test {

// Reproducible incompressible bytes.
inline std::string random_string(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A 127.0.0.1 UDP port nobody answers on (a LAN search that finds nobody).
inline asio::ip::udp::endpoint dead_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint();
}

}  // namespace vl_test
