// The published Noise_XX_25519_ChaChaPoly_BLAKE2s vectors, byte for byte:
// every handshake message, every transport message and the handshake hash.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/noise_hooks.h"
#include "vl_core/hex.h"
#include "vl_core/json.h"
#include "vl_transport/noise.h"

namespace json = vl_core::json;
using namespace vl_transport::noise;
using Bytes = std::vector<uint8_t>;

namespace {

const json::Value* member(const json::Value& obj, std::string_view key) {
  for (const auto& m : obj.as_object())
    if (m.key == key) return &m.value;
  return nullptr;
}

Bytes hex_of(const json::Value& obj, std::string_view key) {
  const json::Value* v = member(obj, key);
  if (!v) return {};
  auto b = vl_core::hex_decode(v->as_string());
  EXPECT_TRUE(b) << key;
  return b ? *b : Bytes{};
}

Key32 key_of(const json::Value& obj, std::string_view key) {
  Bytes b = hex_of(obj, key);
  Key32 k{};
  EXPECT_EQ(b.size(), 32u) << key;
  std::copy_n(b.begin(), std::min<size_t>(32, b.size()), k.begin());
  return k;
}

std::vector<json::Value> xx_vectors() {
  std::ifstream f(std::string(VL_TESTDATA_DIR) + "/noise/noise-xx-blake2s.json");
  std::stringstream text;
  text << f.rdbuf();
  auto doc = json::parse(text.str());
  EXPECT_TRUE(doc.ok());
  std::vector<json::Value> out;
  if (!doc.ok()) return out;
  for (auto& v : member(*doc, "vectors")->as_array())
    if (member(v, "protocol_name")->as_string() == PROTOCOL_NAME) out.push_back(std::move(v));
  return out;
}

TEST(NoiseVectors, XxReproducedByteForByte) {
  auto vectors = xx_vectors();
  ASSERT_EQ(vectors.size(), 3u);
  int with_hash = 0;
  for (const auto& v : vectors) {
    SCOPED_TRACE(member(v, "_source")->as_string());
    auto init = TestHooks::make(Role::Initiator, key_of(v, "init_static"), hex_of(v, "init_prologue"),
                                key_of(v, "init_ephemeral"));
    auto resp = TestHooks::make(Role::Responder, key_of(v, "resp_static"), hex_of(v, "resp_prologue"),
                                key_of(v, "resp_ephemeral"));
    const auto& messages = member(v, "messages")->as_array();
    ASSERT_GE(messages.size(), 4u);
    Bytes buf(MAX_MESSAGE), payload(MAX_MESSAGE);
    for (size_t i = 0; i < 3; ++i) {
      auto& writer = i % 2 == 0 ? init : resp;
      auto& reader = i % 2 == 0 ? resp : init;
      Bytes want_payload = hex_of(messages[i], "payload");
      auto n = writer.write_message(want_payload, buf);
      ASSERT_TRUE(n.ok()) << i;
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), hex_of(messages[i], "ciphertext")) << "handshake " << i;
      auto p = reader.read_message(std::span(buf).first(*n), payload);
      ASSERT_TRUE(p.ok()) << i;
      EXPECT_EQ(Bytes(payload.begin(), payload.begin() + *p), want_payload);
    }
    ASSERT_TRUE(init.is_finished() && resp.is_finished());
    EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
    EXPECT_EQ(*init.remote_static(), vl_core::crypto::x25519_public(key_of(v, "resp_static")));
    EXPECT_EQ(*resp.remote_static(), vl_core::crypto::x25519_public(key_of(v, "init_static")));
    if (member(v, "handshake_hash")) {
      ++with_hash;
      Bytes h = hex_of(v, "handshake_hash");
      EXPECT_EQ(Bytes(init.handshake_hash().begin(), init.handshake_hash().end()), h);
    }

    auto ti = init.into_transport();
    auto tr = resp.into_transport();
    ASSERT_TRUE(ti.ok() && tr.ok());
    uint64_t nonce[2] = {0, 0};  // initiator->responder, responder->initiator
    for (size_t i = 3; i < messages.size(); ++i) {
      const bool from_init = i % 2 == 0;
      auto& sender = from_init ? ti->send : tr->send;
      auto& receiver = from_init ? tr->recv : ti->recv;
      uint64_t& n = nonce[from_init ? 0 : 1];
      Bytes plain = hex_of(messages[i], "payload");
      Bytes ct(plain.size() + TAG_LEN);
      ASSERT_TRUE(sender.encrypt(n, {}, plain, ct));
      EXPECT_EQ(ct, hex_of(messages[i], "ciphertext")) << "transport " << i;
      Bytes back(plain.size());
      EXPECT_TRUE(receiver.decrypt(n, {}, ct, back));
      EXPECT_EQ(back, plain);
      ++n;
    }
  }
  EXPECT_EQ(with_hash, 2);
}

TEST(NoiseHandshake, EmptyPayloadSizesAndOrder) {
  Key32 a{}, b{};
  vl_core::crypto::random_bytes(a);
  vl_core::crypto::random_bytes(b);
  HandshakeState init(Role::Initiator, a), resp(Role::Responder, b);
  Bytes buf(MAX_MESSAGE), payload(MAX_MESSAGE);
  EXPECT_EQ(resp.write_message({}, buf).error(), NoiseErrc::out_of_order);
  const size_t sizes[] = {32, 96, 64};
  for (int i = 0; i < 3; ++i) {
    auto& w = i % 2 == 0 ? init : resp;
    auto& r = i % 2 == 0 ? resp : init;
    auto n = w.write_message({}, buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, sizes[i]);
    EXPECT_EQ(r.read_message(std::span(buf).first(*n), payload).value(), 0u);
  }
  EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
  EXPECT_EQ(init.read_message(buf, payload).error(), NoiseErrc::out_of_order);
}

TEST(NoiseHandshake, DamagedMessagesAreRefused) {
  Key32 a{}, b{};
  vl_core::crypto::random_bytes(a);
  vl_core::crypto::random_bytes(b);
  struct Row {
    const char* what;
    size_t cut;        // bytes kept of message 2 (0 = all)
    int flip;          // byte flipped, or -1
    NoiseErrc want;
  };
  const Row rows[] = {
      {"short", 95, -1, NoiseErrc::too_short},
      {"only a key", 32, -1, NoiseErrc::too_short},
      {"flipped static", 0, 40, NoiseErrc::decrypt},
      {"flipped tag", 0, 95, NoiseErrc::decrypt},
  };
  for (const auto& row : rows) {
    HandshakeState init(Role::Initiator, a), resp(Role::Responder, b);
    Bytes m1(MAX_MESSAGE), m2(MAX_MESSAGE), payload(MAX_MESSAGE);
    size_t n1 = init.write_message({}, m1).value();
    ASSERT_TRUE(resp.read_message(std::span(m1).first(n1), payload).ok());
    size_t n2 = resp.write_message({}, m2).value();
    if (row.cut) n2 = row.cut;
    if (row.flip >= 0) m2[row.flip] ^= 0x01;
    auto r = init.read_message(std::span(m2).first(n2), payload);
    ASSERT_FALSE(r.ok()) << row.what;
    EXPECT_EQ(r.error(), row.want) << row.what;
  }
}

TEST(NoiseCipher, ReservedNonceAndMissingKeyRefused) {
  CipherState none;
  Bytes pt(4), ct(20);
  EXPECT_FALSE(none.encrypt(0, {}, pt, ct));
  Key32 k{};
  CipherState c(k);
  EXPECT_FALSE(c.encrypt(UINT64_MAX, {}, pt, ct));
  EXPECT_TRUE(c.encrypt(UINT64_MAX - 1, {}, pt, ct));
  EXPECT_FALSE(c.decrypt(UINT64_MAX - 2, {}, ct, pt));  // wrong nonce
  EXPECT_TRUE(c.decrypt(UINT64_MAX - 1, {}, ct, pt));
}

}  // namespace
