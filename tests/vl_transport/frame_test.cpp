#include "vl_transport/frame.h"

#include <gtest/gtest.h>

#include "mem_stream.h"

using namespace vl_transport::frame;
using vl_proto::MAX_CONTROL_LEN;
using vl_proto::chunk_header::MAX_CHUNK_LEN;
using vl_proto::control::Control;
using vl_test::MemReader;
using vl_test::MemWriter;
using vl_test::run;

namespace {

ChunkHeader header_for(uint32_t payload_len, uint32_t raw_len) {
  ChunkHeader h;
  h.file_id = 9;
  h.chunk_idx = 3;
  h.payload_len = payload_len;
  h.raw_len = raw_len;
  h.codec = 1;
  h.flags = 0x81;
  h.digest.fill(7);
  return h;
}

std::vector<uint8_t> control_frame(uint32_t n, const std::string& json) {
  std::vector<uint8_t> out = {0x01, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                              static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
  out.reserve(out.size() + json.size());  // also spares GCC 12 a false out-of-bounds warning on regrowth
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

std::vector<uint8_t> chunk_frame(const ChunkHeader& h, size_t payload_bytes) {
  std::vector<uint8_t> out = {0x02};
  auto enc = h.encode();
  out.insert(out.end(), enc.begin(), enc.end());
  out.resize(out.size() + payload_bytes);
  for (size_t i = 0; i < payload_bytes; ++i) out[41 + i] = static_cast<uint8_t>(i);
  return out;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Control HELLO = Control::Hello{1, "job-local", "vlx/0.1.0"};

}  // namespace

TEST(Frame, WrittenFramesReadBackInOrderThenCleanEnd) {
  MemWriter w;
  ASSERT_TRUE(run(write_control(w, HELLO)).ok());
  ASSERT_TRUE(run(write_control(w, Control::JobComplete{1, 2})).ok());
  std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
  ASSERT_TRUE(run(write_chunk(w, header_for(5, 5), payload)).ok());
  // Control frames: tag and body as two writes, then one flush; chunks never flush.
  EXPECT_EQ(w.writes, 2 + 2 + 3);
  const size_t first = 1 + 4 + HELLO.to_json().size();
  EXPECT_EQ(w.flushed_at, (std::vector<size_t>{first, w.data.size() - 41 - 5}));
  EXPECT_EQ(w.data[0], 0x01);
  EXPECT_EQ(w.data[first], 0x01);

  MemReader r(w.data, 3);
  auto a = run(read_frame(r));
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ(*a->value().get_if<Control>(), HELLO);
  EXPECT_EQ(r.consumed(), first);  // exactly one frame's bytes
  auto b = run(read_frame(r));
  ASSERT_TRUE(b.ok() && b->has_value());
  EXPECT_EQ(*b->value().get_if<Control>(), (Control::JobComplete{1, 2}));
  auto c = run(read_frame(r));
  ASSERT_TRUE(c.ok() && c->has_value());
  const auto* chunk = c->value().get_if<Frame::Chunk>();
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->header, header_for(5, 5));
  EXPECT_EQ(chunk->payload, payload);
  auto end = run(read_frame(r));
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

TEST(Frame, ReadOutcomes) {
  const auto hello = HELLO.to_json();
  const auto full_chunk = chunk_frame(header_for(10, 10), 10);
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string error;  // Display text; empty: a frame or the clean end
    size_t consumed;    // bytes the reader may have taken
  };
  const std::vector<Case> cases = {
      {"empty stream", {}, "", 0},
      {"ends after tag", {0x01}, "io: early eof", 1},
      {"ends inside length", {0x01, 5, 0}, "io: early eof", 3},
      {"ends inside body", control_frame(uint32_t(hello.size() + 1), hello), "io: early eof", 5 + hello.size()},
      {"ends inside chunk header", std::vector<uint8_t>(full_chunk.begin(), full_chunk.begin() + 20),
       "io: early eof", 20},
      {"ends inside payload", std::vector<uint8_t>(full_chunk.begin(), full_chunk.end() - 1), "io: early eof",
       full_chunk.size() - 1},
      {"tag 0x00", {0x00, 1, 2}, "malformed frame: unknown frame tag 0x0", 1},
      {"tag 0x03", {0x03}, "malformed frame: unknown frame tag 0x3", 1},
      {"tag 0xff", {0xff}, "malformed frame: unknown frame tag 0xff", 1},
      {"control length over limit", concat({control_frame(MAX_CONTROL_LEN + 1, ""), {1, 2, 3}}),
       "control message of 4194305 bytes exceeds the 4194304 byte limit", 5},
      {"control length zero", control_frame(0, ""),
       "malformed frame: EOF while parsing a value at line 1 column 0", 5},
      {"control body not a message", control_frame(2, "{}"),
       "malformed frame: missing field `t` at line 1 column 2", 7},
      {"payload_len over limit", concat({chunk_frame(header_for(MAX_CHUNK_LEN + 1, 1), 0), {1, 2}}),
       "malformed frame: payload_len 67108865 exceeds 67108864", 41},
      {"both over limit names payload_len", chunk_frame(header_for(MAX_CHUNK_LEN + 1, MAX_CHUNK_LEN + 1), 0),
       "malformed frame: payload_len 67108865 exceeds 67108864", 41},
      {"raw_len over limit", chunk_frame(header_for(4, MAX_CHUNK_LEN + 1), 4),
       "malformed frame: raw_len 67108865 exceeds 67108864", 41},
  };
  for (const auto& c : cases) {
    MemReader r(c.bytes, 64);
    auto got = run(read_frame(r));
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_FALSE(got->has_value()) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().display(), c.error) << c.name;
    }
    EXPECT_EQ(r.consumed(), c.consumed) << c.name;
  }
}

TEST(Frame, LimitsAreInclusive) {
  // A control body of exactly the limit.
  Control big = Control::Hello{1, "", "vlx/0.1.0"};
  const size_t pad = MAX_CONTROL_LEN - big.to_json().size();
  big = Control::Hello{1, std::string(pad, 'x'), "vlx/0.1.0"};
  MemWriter w;
  ASSERT_TRUE(run(write_control(w, big)).ok());
  MemReader r(w.data, 1 << 20);
  auto got = run(read_frame(r));
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(*got->value().get_if<Control>(), big);

  // A payload of exactly the limit, and an empty one.
  for (uint32_t len : {MAX_CHUNK_LEN, 0u}) {
    MemReader rc(chunk_frame(header_for(len, 0), len), 1 << 22);
    auto chunk = run(read_frame(rc));
    ASSERT_TRUE(chunk.ok() && chunk->has_value()) << len;
    EXPECT_EQ(chunk->value().get_if<Frame::Chunk>()->payload.size(), len);
  }
}

TEST(Frame, ReadErrorsOtherThanEndAreIo) {
  MemReader r({}, 1, std::make_error_code(std::errc::connection_reset));
  auto got = run(read_frame(r));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), vl_proto::ProtoError::Kind::Io);
  EXPECT_EQ(got.error().io_error(), std::errc::connection_reset);
}

TEST(Frame, WriteFailures) {
  Control huge = Control::Hello{1, std::string(MAX_CONTROL_LEN, 'x'), "vlx/0.1.0"};
  MemWriter w;
  auto too_large = run(write_control(w, huge));
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().kind(), vl_proto::ProtoError::Kind::TooLarge);
  EXPECT_TRUE(w.data.empty());
  EXPECT_TRUE(w.flushed_at.empty());

  MemWriter broken;
  broken.fail_after = 10;
  auto io = run(write_chunk(broken, header_for(3, 3), std::vector<uint8_t>{1, 2, 3}));
  ASSERT_FALSE(io.ok());
  EXPECT_EQ(io.error().display(), "io: Broken pipe");
  EXPECT_EQ(broken.data.size(), 1u);  // only the tag got through
}

TEST(Frame, DebugForms) {
  EXPECT_EQ(debug_read(std::nullopt), "None");
  Frame control{HELLO};
  EXPECT_EQ(debug_read(control), R"(Some(Control(Hello { version: 1, job_id: "job-local", agent: "vlx/0.1.0" })))");

  ChunkHeader h = header_for(3, 3);
  h.digest.fill(0);
  Frame small{ChunkFrame{h, {0, 1, 255}}};
  EXPECT_EQ(small.debug(),
            "Chunk { header: ChunkHeader { file_id: 9, chunk_idx: 3, payload_len: 3, raw_len: 3, codec: 1, "
            "flags: 129, digest: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] }, payload: [0, 1, 255] }");

  // A large payload shows a bounded prefix and its length.
  Frame large{ChunkFrame{h, std::vector<uint8_t>(1 << 20, 9)}};
  const auto text = large.debug();
  EXPECT_LT(text.size(), 400u);
  std::string prefix = "[9";
  for (int i = 1; i < 32; ++i) prefix += ", 9";
  EXPECT_NE(text.find("payload: " + prefix + ", …] (1048576 bytes) }"), std::string::npos) << text;
}

// A reused buffer, longer or shorter than the payload and full of old bytes,
// holds exactly the new payload.
TEST(Frame, ChunkReadIntoReusedBufferHoldsExactlyThePayload) {
  for (size_t old_len : {0u, 3u, 10u, 64u}) {
    const auto bytes = chunk_frame(header_for(10, 10), 10);
    MemReader r(bytes, 4);
    auto got = run(read_frame(r, std::vector<uint8_t>(old_len, 0xee)));
    ASSERT_TRUE(got.ok() && got->has_value()) << old_len;
    const auto* chunk = got->value().get_if<Frame::Chunk>();
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk->payload, std::vector<uint8_t>(bytes.begin() + 41, bytes.end())) << old_len;
  }
}
