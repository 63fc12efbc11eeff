#pragma once
// In-memory stream halves and a helper that runs one coroutine to its end.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>

#include <optional>
#include <vector>

#include "vl_transport/stream.h"

namespace vl_test {

// Hands out its bytes at most `step` at a time, then reports `at_end`
// (end of stream when empty).
class MemReader : public vl_transport::ByteReader {
 public:
  explicit MemReader(std::vector<uint8_t> data, size_t step = 7, std::error_code at_end = {})
      : data_(std::move(data)), step_(step), at_end_(at_end) {}
  asio::awaitable<std::pair<std::error_code, size_t>> read_some(std::span<uint8_t> buf) override {
    if (pos_ == data_.size()) co_return std::pair{at_end_ ? at_end_ : std::error_code(asio::error::eof), size_t{0}};
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return std::pair{std::error_code{}, n};
  }
  size_t consumed() const { return pos_; }

 private:
  std::vector<uint8_t> data_;
  size_t step_;
  std::error_code at_end_;
  size_t pos_ = 0;
};

// Collects what is written; fails every write once `fail_after` bytes are held.
class MemWriter : public vl_transport::ByteWriter {
 public:
  asio::awaitable<std::error_code> write_all(std::span<const uint8_t> buf) override {
    if (fail_after && data.size() + buf.size() > *fail_after) co_return std::make_error_code(std::errc::broken_pipe);
    data.insert(data.end(), buf.begin(), buf.end());
    ++writes;
    co_return std::error_code{};
  }
  asio::awaitable<std::error_code> flush() override {
    flushed_at.push_back(data.size());
    co_return std::error_code{};
  }
  asio::awaitable<std::error_code> shutdown() override { co_return std::error_code{}; }

  std::vector<uint8_t> data;
  std::vector<size_t> flushed_at;
  int writes = 0;
  std::optional<size_t> fail_after;
};

template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  // Results have no default value, so the task's value is kept by a wrapper.
  auto keep = [&](asio::awaitable<T> t) -> asio::awaitable<void> { out.emplace(co_await std::move(t)); };
  asio::co_spawn(io, keep(std::move(task)), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*out);
}

}  // namespace vl_test
