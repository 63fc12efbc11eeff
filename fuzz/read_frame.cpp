// read_frame over a stream of arbitrary bytes, handed out in small pieces,
// until the clean end or the first error.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "vl_transport/frame.h"

namespace {

class Reader : public vl_transport::ByteReader {
 public:
  Reader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  asio::awaitable<std::pair<std::error_code, size_t>> read_some(std::span<uint8_t> buf) override {
    if (pos_ == n_) co_return std::pair{std::error_code(asio::error::eof), size_t{0}};
    // Piece sizes vary with the data so that partial reads are covered.
    size_t n = std::min({buf.size(), n_ - pos_, size_t{1} + d_[pos_] % 61});
    std::copy_n(d_ + pos_, n, buf.begin());
    pos_ += n;
    co_return std::pair{std::error_code{}, n};
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

asio::awaitable<void> drain(Reader& r) {
  for (;;) {
    auto f = co_await vl_transport::frame::read_frame(r);
    if (!f.ok()) {
      (void)f.error().display();
      co_return;
    }
    if (!f->has_value()) co_return;
    (void)vl_transport::frame::debug_read(*f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  Reader r(data, size);
  asio::co_spawn(io, drain(r), asio::detached);
  io.run();
  return 0;
}
