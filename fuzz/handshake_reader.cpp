// The handshake reader on outside bytes: the framing of each message and the
// Noise processing of messages 1 (responder side) and 2 (initiator side).
// Fixed keys keep runs reproducible.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <cstring>
#include <vector>

#include "vl_transport/secure.h"

namespace {

using namespace vl_transport;

// A byte reader over the fuzzer's input, handing out odd-sized pieces.
class SpanReader final : public ByteReader {
 public:
  explicit SpanReader(std::span<const uint8_t> d) : d_(d) {}
  asio::awaitable<std::pair<std::error_code, size_t>> read_some(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), d_.size(), size_t{7}});
    std::memcpy(buf.data(), d_.data(), n);
    d_ = d_.subspan(n);
    co_return std::pair{std::error_code{}, n};
  }

 private:
  std::span<const uint8_t> d_;
};

asio::awaitable<void> run(std::span<const uint8_t> data) {
  SpanReader r(data);
  noise::Key32 key{};
  key[0] = 1;
  noise::HandshakeState responder(noise::Role::Responder, key);
  noise::HandshakeState initiator(noise::Role::Initiator, key);
  std::vector<uint8_t> buf(MAX_HANDSHAKE_MSG), payload(MAX_HANDSHAKE_MSG);
  (void)initiator.write_message({}, buf);
  for (auto* hs : {&responder, &initiator}) {
    auto msg = co_await secure::read_handshake(r);
    if (!msg.ok()) {
      (void)msg.error().display();
      co_return;
    }
    (void)hs->read_message(*msg, payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context ioc;
  asio::co_spawn(ioc, run(std::span(data, size)), asio::detached);
  ioc.run();
  return 0;
}
