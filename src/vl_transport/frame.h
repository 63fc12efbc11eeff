#pragma once
// Frames of a file-transfer connection: control frames carrying one Control
// message and chunk frames carrying a chunk header and its payload.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vl_core/one_of.h"
#include "vl_core/result.h"
#include "vl_proto/chunk_header.h"
#include "vl_proto/control.h"
#include "vl_proto/error.h"
#include "vl_transport/stream.h"

namespace vl_transport::frame {

using vl_proto::ProtoError;
using vl_proto::chunk_header::ChunkHeader;

struct ChunkFrame {
  ChunkHeader header;
  std::vector<uint8_t> payload;  // exactly header.payload_len bytes
  bool operator==(const ChunkFrame&) const = default;
};

struct Frame : vl_core::OneOf<vl_proto::control::Control, ChunkFrame> {
  using Control = vl_proto::control::Control;
  using Chunk = ChunkFrame;
  using OneOf::OneOf;

  // "Control(Hello { .. })" or "Chunk { header: ChunkHeader { .. }, payload: [..] }".
  // Long payloads show their first PAYLOAD_DEBUG_BYTES bytes, then "…" and
  // the total length, so that error texts stay small.
  std::string debug() const;
  bool operator==(const Frame&) const = default;
};

inline constexpr size_t PAYLOAD_DEBUG_BYTES = 32;

// What the reader returned: "None", or "Some(" + the frame + ")".
std::string debug_read(const std::optional<Frame>& f);

using ReadResult = vl_core::Result<std::optional<Frame>, ProtoError>;
using WriteStatus = vl_core::Status<ProtoError>;

// Reads exactly one frame. nullopt when the stream ended cleanly before a tag
// byte; Io "early eof" when it ended inside a frame. Every length is checked
// against its limit before anything is allocated for it. A chunk's payload
// goes into `spare`, whose storage is reused when it is large enough.
asio::awaitable<ReadResult> read_frame(ByteReader& r, std::vector<uint8_t> spare = {});

// Writes the tag, then the encoded message, then flushes. TooLarge (nothing
// written) when the message's JSON exceeds MAX_CONTROL_LEN.
asio::awaitable<WriteStatus> write_control(ByteWriter& w, const vl_proto::control::Control& msg);

// Writes the tag, the header and the payload, without flushing. The caller
// sets header.payload_len to payload.size().
asio::awaitable<WriteStatus> write_chunk(ByteWriter& w, const ChunkHeader& header,
                                         std::span<const uint8_t> payload);

}  // namespace vl_transport::frame
