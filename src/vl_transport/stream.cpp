#include "vl_transport/stream.h"

#include <asio/error.hpp>
#include <algorithm>
#include <string>

namespace vl_transport {
namespace {

class StreamCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "vorlan.stream"; }
  std::string message(int ev) const override {
    switch (static_cast<StreamErrc>(ev)) {
      case StreamErrc::early_eof: return "early eof";
      case StreamErrc::write_zero: return "failed to write whole buffer";
      case StreamErrc::closed: return "the stream is closed";
      case StreamErrc::timed_out: return "timed out";
      case StreamErrc::cut_off: return "the connection ended without the peer closing it";
    }
    return "stream error";
  }
};

}  // namespace

const std::error_category& stream_category() {
  static const StreamCategory c;
  return c;
}

std::error_code cut_short(const ByteReader& r) {
  const std::error_code cause = r.end_cause();
  if (!cause || cause == StreamErrc::cut_off) return StreamErrc::early_eof;
  return cause;
}

asio::awaitable<std::error_code> read_exact(ByteReader& r, std::span<uint8_t> buf,
                                            bool eof_at_start_is_clean) {
  size_t got = 0;
  while (got < buf.size()) {
    auto [ec, n] = co_await r.read_some(buf.subspan(got));
    if (ec && ec != asio::error::eof) co_return ec;
    if (n == 0) {
      if (got == 0 && eof_at_start_is_clean) co_return asio::error::eof;
      co_return cut_short(r);
    }
    got += n;
  }
  co_return std::error_code{};
}

asio::awaitable<std::error_code> read_exact_growing(ByteReader& r, size_t n, std::vector<uint8_t>& out) {
  constexpr size_t FIRST = 4096;
  out.clear();
  size_t got = 0;
  while (got < n) {
    // At most twice what arrived (and the first few KiB) is ever held.
    if (out.size() == got) out.resize(std::min(n, std::max(FIRST, 2 * got)));
    auto [ec, k] = co_await r.read_some(std::span(out).subspan(got));
    if (ec && ec != asio::error::eof) co_return ec;
    if (k == 0) co_return cut_short(r);
    got += k;
  }
  co_return std::error_code{};
}

}  // namespace vl_transport
