#include "vl_transport/frame.h"

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "vl_core/debug.h"

namespace vl_transport::frame {

using vl_proto::chunk_header::CHUNK_HEADER_LEN;
using vl_proto::chunk_header::TAG_CHUNK;
using vl_proto::chunk_header::TAG_CONTROL;

namespace {

std::string hex_tag(uint8_t tag) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string s = "0x";
  if (tag >= 16) s += HEX[tag >> 4];
  s += HEX[tag & 15];
  return s;
}

std::string debug_payload(const std::vector<uint8_t>& p) {
  std::string out = "[";
  const size_t shown = std::min(p.size(), PAYLOAD_DEBUG_BYTES);
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += std::to_string(p[i]);
  }
  if (shown < p.size()) out += ", …] (" + std::to_string(p.size()) + " bytes)";
  else out += "]";
  return out;
}

}  // namespace

std::string Frame::debug() const {
  if (const auto* c = get_if<Control>()) return "Control(" + c->debug() + ")";
  const auto& ch = std::get<Chunk>(v);
  return vl_core::DebugStruct("Chunk").raw("header", ch.header.debug()).raw("payload", debug_payload(ch.payload)).finish();
}

std::string debug_read(const std::optional<Frame>& f) {
  if (!f) return "None";
  return "Some(" + f->debug() + ")";
}

asio::awaitable<ReadResult> read_frame(ByteReader& r, std::vector<uint8_t> spare) {
  uint8_t tag = 0;
  if (auto ec = co_await read_exact(r, std::span(&tag, 1), true)) {
    if (ec == asio::error::eof) co_return std::optional<Frame>{};
    co_return vl_core::fail(ProtoError::io(ec));
  }
  if (tag == TAG_CONTROL) {
    uint8_t len[4];
    if (auto ec = co_await read_exact(r, len)) co_return vl_core::fail(ProtoError::io(ec));
    const uint32_t n = uint32_t{len[0]} | uint32_t{len[1]} << 8 | uint32_t{len[2]} << 16 | uint32_t{len[3]} << 24;
    if (n > vl_proto::MAX_CONTROL_LEN) co_return vl_core::fail(ProtoError::too_large(n));
    std::vector<uint8_t> body(n);
    if (auto ec = co_await read_exact(r, body)) co_return vl_core::fail(ProtoError::io(ec));
    auto msg = vl_proto::control::Control::decode(body);
    if (!msg) co_return vl_core::fail(std::move(msg).error());
    co_return std::optional<Frame>(Frame{std::move(msg).value()});
  }
  if (tag == TAG_CHUNK) {
    uint8_t raw[CHUNK_HEADER_LEN];
    if (auto ec = co_await read_exact(r, raw)) co_return vl_core::fail(ProtoError::io(ec));
    auto header = ChunkHeader::decode(raw);
    if (!header) co_return vl_core::fail(std::move(header).error());
    // A buffer of the same length is reused as it is, without clearing it.
    spare.resize(header->payload_len);
    if (auto ec = co_await read_exact(r, spare)) co_return vl_core::fail(ProtoError::io(ec));
    co_return std::optional<Frame>(Frame{ChunkFrame{*header, std::move(spare)}});
  }
  co_return vl_core::fail(ProtoError::malformed("unknown frame tag " + hex_tag(tag)));
}

namespace {

asio::awaitable<std::error_code> write_byte(ByteWriter& w, uint8_t b) {
  co_return co_await w.write_all(std::span<const uint8_t>(&b, 1));
}

}  // namespace

asio::awaitable<WriteStatus> write_control(ByteWriter& w, const vl_proto::control::Control& msg) {
  auto body = msg.encode();
  if (!body) co_return vl_core::fail(std::move(body).error());
  if (auto ec = co_await write_byte(w, TAG_CONTROL)) co_return vl_core::fail(ProtoError::io(ec));
  if (auto ec = co_await w.write_all(*body)) co_return vl_core::fail(ProtoError::io(ec));
  if (auto ec = co_await w.flush()) co_return vl_core::fail(ProtoError::io(ec));
  co_return vl_core::ok_unit;
}

asio::awaitable<WriteStatus> write_chunk(ByteWriter& w, const ChunkHeader& header,
                                         std::span<const uint8_t> payload) {
  const auto encoded = header.encode();
  if (auto ec = co_await write_byte(w, TAG_CHUNK)) co_return vl_core::fail(ProtoError::io(ec));
  if (auto ec = co_await w.write_all(encoded)) co_return vl_core::fail(ProtoError::io(ec));
  if (auto ec = co_await w.write_all(payload)) co_return vl_core::fail(ProtoError::io(ec));
  co_return vl_core::ok_unit;
}

}  // namespace vl_transport::frame
