#pragma once
// A connection lent to a job: the job uses it and lets go of it when it
// returns, but the connection stays open with its owner, as a peer that goes
// quiet instead of hanging up.
#include <memory>

#include "vl_transport/stream.h"
#include "vl_transport/tcp.h"

namespace vl_test {

class LentReader final : public vl_transport::ByteReader {
 public:
  explicit LentReader(vl_transport::ByteReader& r) : r_(r) {}
  asio::awaitable<std::pair<std::error_code, size_t>> read_some(std::span<uint8_t> buf) override {
    return r_.read_some(buf);
  }

 private:
  vl_transport::ByteReader& r_;
};

class LentWriter final : public vl_transport::ByteWriter {
 public:
  explicit LentWriter(vl_transport::ByteWriter& w) : w_(w) {}
  asio::awaitable<std::error_code> write_all(std::span<const uint8_t> buf) override { return w_.write_all(buf); }
  asio::awaitable<std::error_code> flush() override { return w_.flush(); }
  asio::awaitable<std::error_code> shutdown() override { return w_.flush(); }

 private:
  vl_transport::ByteWriter& w_;
};

// `reader` and `writer` must outlive what is lent.
inline vl_transport::Conn lend(const asio::ip::tcp::endpoint& peer, vl_transport::ByteReader& reader,
                               vl_transport::ByteWriter& writer) {
  return vl_transport::Conn{peer, std::make_unique<LentReader>(reader), std::make_unique<LentWriter>(writer),
                            vl_transport::Route::Lan};
}

}  // namespace vl_test
