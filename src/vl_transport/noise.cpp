#include "vl_transport/noise.h"

#include <cstring>
#include <vector>

namespace vl_transport::noise {
namespace crypto = vl_core::crypto;
using vl_core::fail;

std::string_view text(NoiseErrc e) {
  switch (e) {
    case NoiseErrc::too_short: return "message is too short";
    case NoiseErrc::too_long: return "message is too long";
    case NoiseErrc::decrypt: return "decryption failed";
    case NoiseErrc::key_agreement: return "key agreement gave no shared secret";
    case NoiseErrc::out_of_order: return "handshake message out of order";
    case NoiseErrc::not_finished: return "handshake is not finished";
  }
  return "noise error";
}

namespace {

// ChaChaPoly's nonce in Noise: 32 zero bits, then the counter little-endian.
std::array<uint8_t, 12> nonce_bytes(uint64_t n) {
  std::array<uint8_t, 12> out{};
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  return out;
}

// HKDF with two outputs, as Noise defines it over HMAC-BLAKE2s.
std::pair<Hash32, Hash32> hkdf2(const Hash32& ck, std::span<const uint8_t> ikm) {
  Hash32 temp = crypto::hmac_blake2s(ck, ikm);
  const uint8_t one = 1;
  Hash32 out1 = crypto::hmac_blake2s(temp, std::span(&one, 1));
  uint8_t second[33];
  std::memcpy(second, out1.data(), 32);
  second[32] = 2;
  Hash32 out2 = crypto::hmac_blake2s(temp, second);
  crypto::cleanse(temp);
  crypto::cleanse(second);
  return {out1, out2};
}

constexpr uint64_t RESERVED_NONCE = UINT64_MAX;

}  // namespace

CipherState::CipherState(const Key32& key) : c_(std::make_unique<crypto::ChaChaPoly>(key)) {}

bool CipherState::encrypt(uint64_t nonce, std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                          std::span<uint8_t> out) {
  if (!c_ || nonce == RESERVED_NONCE || out.size() != plaintext.size() + TAG_LEN) return false;
  auto nb = nonce_bytes(nonce);
  c_->seal(nb, ad, plaintext, out);
  return true;
}

bool CipherState::decrypt(uint64_t nonce, std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
                          std::span<uint8_t> out) {
  if (!c_ || nonce == RESERVED_NONCE || ciphertext.size() < TAG_LEN ||
      out.size() != ciphertext.size() - TAG_LEN)
    return false;
  auto nb = nonce_bytes(nonce);
  return c_->open(nb, ad, ciphertext, out);
}

HandshakeState::HandshakeState(Role role, const Key32& static_private)
    : HandshakeState(role, static_private, {}, std::nullopt) {}

HandshakeState::HandshakeState(Role role, const Key32& static_private, std::span<const uint8_t> prologue,
                               std::optional<Key32> fixed_ephemeral)
    : role_(role), s_(static_private), fixed_e_(fixed_ephemeral) {
  // Each key is set up once for its two agreements; the static key, the same
  // at every handshake, without working its public key out each time.
  s_key_.emplace(crypto::X25519Secret::lasting(s_));
  // The name is longer than a hash, so h starts as its hash.
  static_assert(PROTOCOL_NAME.size() > 32);
  h_ = crypto::blake2s(std::span(reinterpret_cast<const uint8_t*>(PROTOCOL_NAME.data()), PROTOCOL_NAME.size()));
  ck_ = h_;
  mix_hash(prologue);
  s_pub_ = s_key_->public_key();
}

HandshakeState::~HandshakeState() {
  crypto::cleanse(s_);
  crypto::cleanse(e_);
  crypto::cleanse(ck_);
  if (fixed_e_) crypto::cleanse(*fixed_e_);
}

void HandshakeState::mix_hash(std::span<const uint8_t> data) {
  std::vector<uint8_t> buf(h_.size() + data.size());
  std::memcpy(buf.data(), h_.data(), h_.size());
  if (!data.empty()) std::memcpy(buf.data() + h_.size(), data.data(), data.size());
  h_ = crypto::blake2s(buf);
}

void HandshakeState::mix_key(std::span<const uint8_t> ikm) {
  auto [ck, temp_k] = hkdf2(ck_, ikm);
  ck_ = ck;
  k_ = CipherState(temp_k);
  n_ = 0;
  crypto::cleanse(temp_k);
}

bool HandshakeState::mix_dh(const crypto::X25519Secret& secret, const Key32& peer) {
  auto shared = secret.agree(peer);
  if (!shared) return false;
  mix_key(*shared);
  crypto::cleanse(*shared);
  return true;
}

size_t HandshakeState::encrypt_and_hash(std::span<const uint8_t> plain, std::span<uint8_t> out) {
  size_t len = plain.size();
  if (k_.has_key()) {
    len += TAG_LEN;
    // Cannot fail: the key is set, the buffer sized, and a handshake uses few nonces.
    (void)k_.encrypt(n_++, h_, plain, out.first(len));
  } else if (!plain.empty()) {
    std::memmove(out.data(), plain.data(), len);
  }
  mix_hash(out.first(len));
  return len;
}

NResult<size_t> HandshakeState::decrypt_and_hash(std::span<const uint8_t> data, std::span<uint8_t> out) {
  size_t len = data.size();
  if (k_.has_key()) {
    if (len < TAG_LEN) return fail(NoiseErrc::too_short);
    len -= TAG_LEN;
    if (out.size() < len) return fail(NoiseErrc::too_long);
    if (!k_.decrypt(n_, h_, data, out.first(len))) return fail(NoiseErrc::decrypt);
    ++n_;
  } else {
    if (out.size() < len) return fail(NoiseErrc::too_long);
    if (len) std::memmove(out.data(), data.data(), len);
  }
  mix_hash(data);
  return len;
}

NResult<size_t> HandshakeState::write_message(std::span<const uint8_t> payload, std::span<uint8_t> out) {
  if (is_finished() || !writes_now()) return fail(NoiseErrc::out_of_order);
  const size_t tag = step_ == 0 ? 0 : TAG_LEN;
  const size_t head = step_ == 0 ? DH_LEN : step_ == 1 ? DH_LEN + DH_LEN + TAG_LEN : DH_LEN + TAG_LEN;
  const size_t total = head + payload.size() + tag;
  if (total > MAX_MESSAGE || total > out.size()) return fail(NoiseErrc::too_long);

  size_t at = 0;
  if (step_ < 2) {  // e
    if (fixed_e_) {
      e_ = *fixed_e_;
    } else {
      crypto::random_bytes(e_);
    }
    e_key_.emplace(e_);
    e_pub_ = e_key_->public_key();
    std::memcpy(out.data(), e_pub_.data(), DH_LEN);
    mix_hash(e_pub_);
    at = DH_LEN;
  }
  if (step_ == 1) {  // ee, s, es (responder)
    if (!mix_dh(*e_key_, *re_)) return fail(NoiseErrc::key_agreement);
    at += encrypt_and_hash(s_pub_, out.subspan(at));
    if (!mix_dh(*s_key_, *re_)) return fail(NoiseErrc::key_agreement);
  } else if (step_ == 2) {  // s, se (initiator)
    at += encrypt_and_hash(s_pub_, out.subspan(at));
    if (!mix_dh(*s_key_, *re_)) return fail(NoiseErrc::key_agreement);
  }
  at += encrypt_and_hash(payload, out.subspan(at));
  ++step_;
  return at;
}

NResult<size_t> HandshakeState::read_message(std::span<const uint8_t> message, std::span<uint8_t> payload_out) {
  if (is_finished() || writes_now()) return fail(NoiseErrc::out_of_order);
  if (message.size() > MAX_MESSAGE) return fail(NoiseErrc::too_long);
  const size_t need = step_ == 0 ? DH_LEN : step_ == 1 ? DH_LEN + DH_LEN + TAG_LEN + TAG_LEN : DH_LEN + TAG_LEN + TAG_LEN;
  if (message.size() < need) return fail(NoiseErrc::too_short);

  size_t at = 0;
  if (step_ < 2) {  // e
    Key32 re;
    std::memcpy(re.data(), message.data(), DH_LEN);
    re_ = re;
    mix_hash(re);
    at = DH_LEN;
  }
  auto read_static = [&]() -> NResult<size_t> {
    Key32 rs;
    VL_TRY(size_t n, decrypt_and_hash(message.subspan(at, DH_LEN + TAG_LEN), rs));
    rs_ = rs;
    at += DH_LEN + TAG_LEN;
    return n;
  };
  if (step_ == 1) {  // ee, s, es (initiator reads)
    if (!mix_dh(*e_key_, *re_)) return fail(NoiseErrc::key_agreement);
    VL_TRY_STATUS(read_static());
    if (!mix_dh(*e_key_, *rs_)) return fail(NoiseErrc::key_agreement);
  } else if (step_ == 2) {  // s, se (responder reads)
    VL_TRY_STATUS(read_static());
    if (!mix_dh(*e_key_, *rs_)) return fail(NoiseErrc::key_agreement);
  }
  VL_TRY(size_t n, decrypt_and_hash(message.subspan(at), payload_out));
  ++step_;
  return n;
}

NResult<TransportState> HandshakeState::into_transport() {
  if (!is_finished()) return fail(NoiseErrc::not_finished);
  auto [k1, k2] = hkdf2(ck_, {});
  TransportState t;
  // k1 carries the initiator's messages, k2 the responder's.
  t.send = CipherState(role_ == Role::Initiator ? k1 : k2);
  t.recv = CipherState(role_ == Role::Initiator ? k2 : k1);
  crypto::cleanse(k1);
  crypto::cleanse(k2);
  return t;
}

}  // namespace vl_transport::noise
