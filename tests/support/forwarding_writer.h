#pragma once
// A writer that passes everything on to the one it wraps: a test derives
// from it and changes only the step it watches, so that the rest of the
// stream (what the peer took, the close, an abort) behaves as the real one.
#include <memory>

#include "vl_transport/stream.h"

namespace vl_test {

class ForwardingWriter : public vl_transport::ByteWriter {
 public:
  explicit ForwardingWriter(vl_transport::BoxedWriter inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::error_code> write_all(std::span<const uint8_t> buf) override { return inner_->write_all(buf); }
  asio::awaitable<std::error_code> flush() override { return inner_->flush(); }
  asio::awaitable<std::error_code> shutdown() override { return inner_->shutdown(); }
  uint64_t taken() const override { return inner_->taken(); }
  uint64_t written() const override { return inner_->written(); }
  asio::awaitable<void> sent() override { return inner_->sent(); }
  asio::awaitable<bool> settled() override { return inner_->settled(); }
  asio::awaitable<bool> all_left() override { return inner_->all_left(); }
  bool unsettled() const override { return inner_->unsettled(); }
  bool unsent() const override { return inner_->unsent(); }
  void abort() override { inner_->abort(); }

 protected:
  vl_transport::BoxedWriter inner_;
};

}  // namespace vl_test
