#pragma once
// The Noise handshake "Noise_XX_25519_ChaChaPoly_BLAKE2s" and its transport
// keys, written on the primitives of vl_core/crypto.h: symmetric state
// (MixKey, MixHash, HKDF over HMAC-BLAKE2s, Split) and cipher states that
// take the caller's nonce for each record.
//
// Production code builds a handshake with a static key only: no prologue and
// a fresh random ephemeral key. The test hooks (prologue, fixed ephemeral key)
// live in a separate test-only library.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "vl_core/crypto.h"
#include "vl_core/result.h"

namespace vl_transport::noise {

inline constexpr std::string_view PROTOCOL_NAME = "Noise_XX_25519_ChaChaPoly_BLAKE2s";
inline constexpr size_t DH_LEN = 32;
inline constexpr size_t TAG_LEN = 16;
// Every Noise message, handshake or transport, fits in 65535 bytes.
inline constexpr size_t MAX_MESSAGE = 65535;

using vl_core::crypto::Hash32;
using vl_core::crypto::Key32;

enum class NoiseErrc {
  too_short,       // "message is too short"
  too_long,        // "message is too long"
  decrypt,         // "decryption failed"
  key_agreement,   // "key agreement gave no shared secret"
  out_of_order,    // "handshake message out of order"
  not_finished,    // "handshake is not finished"
};
std::string_view text(NoiseErrc e);

template <typename T>
using NResult = vl_core::Result<T, NoiseErrc>;

// One direction's key. The caller gives each message's nonce; the largest
// value (2^64 - 1) is refused, as Noise reserves it.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Key32& key);
  bool has_key() const { return c_ != nullptr; }
  // `out` is exactly plaintext.size() + 16 bytes. False without a key or
  // with the reserved nonce.
  [[nodiscard]] bool encrypt(uint64_t nonce, std::span<const uint8_t> ad,
                             std::span<const uint8_t> plaintext, std::span<uint8_t> out);
  // `out` is exactly ciphertext.size() - 16 bytes. False without a key, with
  // the reserved nonce, a ciphertext shorter than the tag or a bad tag.
  [[nodiscard]] bool decrypt(uint64_t nonce, std::span<const uint8_t> ad,
                             std::span<const uint8_t> ciphertext, std::span<uint8_t> out);

 private:
  std::unique_ptr<vl_core::crypto::ChaChaPoly> c_;
};

// The keys after the handshake: what this side sends with and receives with.
struct TransportState {
  CipherState send;
  CipherState recv;
};

enum class Role { Initiator, Responder };

struct TestHooks;

// The XX pattern: -> e; <- e, ee, s, es; -> s, se.
class HandshakeState {
 public:
  HandshakeState(Role role, const Key32& static_private);
  HandshakeState(HandshakeState&&) noexcept = default;
  HandshakeState& operator=(HandshakeState&&) noexcept = default;
  ~HandshakeState();

  // Writes the next message (carrying `payload`) into `out`; its length.
  NResult<size_t> write_message(std::span<const uint8_t> payload, std::span<uint8_t> out);
  // Reads the next message; the payload goes to the front of `payload_out`
  // and its length is returned.
  NResult<size_t> read_message(std::span<const uint8_t> message, std::span<uint8_t> payload_out);

  bool is_finished() const { return step_ == 3; }
  Role role() const { return role_; }
  // The peer's static public key, once its message carried it.
  const std::optional<Key32>& remote_static() const { return rs_; }
  const Hash32& handshake_hash() const { return h_; }
  // The transport keys; only after the third message.
  NResult<TransportState> into_transport();

 private:
  friend struct TestHooks;
  HandshakeState(Role role, const Key32& static_private, std::span<const uint8_t> prologue,
                 std::optional<Key32> fixed_ephemeral);

  void mix_hash(std::span<const uint8_t> data);
  void mix_key(std::span<const uint8_t> ikm);
  [[nodiscard]] bool mix_dh(const vl_core::crypto::X25519Secret& secret, const Key32& peer);
  // Encrypts (or copies, before the first key) and hashes; writes to `out`.
  size_t encrypt_and_hash(std::span<const uint8_t> plain, std::span<uint8_t> out);
  NResult<size_t> decrypt_and_hash(std::span<const uint8_t> data, std::span<uint8_t> out);
  bool writes_now() const { return (step_ % 2 == 0) == (role_ == Role::Initiator); }

  Role role_;
  int step_ = 0;  // messages done, 0..3
  Hash32 ck_{};
  Hash32 h_{};
  CipherState k_;
  uint64_t n_ = 0;
  Key32 s_{};
  Key32 s_pub_{};
  Key32 e_{};
  Key32 e_pub_{};
  std::optional<Key32> fixed_e_;
  std::optional<vl_core::crypto::X25519Secret> s_key_;
  std::optional<vl_core::crypto::X25519Secret> e_key_;
  std::optional<Key32> re_;
  std::optional<Key32> rs_;
};

}  // namespace vl_transport::noise
