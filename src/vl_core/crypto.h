#pragma once
// Thin wrappers over libcrypto and BLAKE3: the only primitives the system uses.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vl_core::crypto {

using Key32 = std::array<uint8_t, 32>;
using Hash32 = std::array<uint8_t, 32>;

// Bytes from the operating system's secure generator. Aborts if none is available.
void random_bytes(std::span<uint8_t> out);
// A uniformly drawn integer in [0, bound), without modulo bias.
uint32_t random_below(uint32_t bound);

// X25519(secret, 9): the public key of a private key (the scalar is clamped).
Key32 x25519_public(const Key32& secret);
// X25519(secret, peer). nullopt when the shared value would be all zero
// (a low-order peer key).
std::optional<Key32> x25519(const Key32& secret, const Key32& peer_public);

// A private X25519 key made ready once for several agreements: its public
// key is computed when it is made, and each agreement is one scalar
// multiplication (the free functions above set the key up each time).
class X25519Secret {
 public:
  explicit X25519Secret(const Key32& secret);
  // The same for a key set up again and again, such as a device's own key at
  // each handshake: its public key is worked out once in the process and then
  // found by a hash of the secret, so that setting the key up costs no
  // multiplication.
  static X25519Secret lasting(const Key32& secret);
  X25519Secret(X25519Secret&&) noexcept;
  X25519Secret& operator=(X25519Secret&&) noexcept;
  ~X25519Secret();
  const Key32& public_key() const { return public_; }
  // X25519(secret, peer); nullopt for an all-zero shared value.
  std::optional<Key32> agree(const Key32& peer_public) const;

 private:
  X25519Secret(const Key32& secret, const Key32& public_key);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Key32 public_{};
};

// Constant-time equality of two equally long byte strings; false on different lengths.
bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);
// Overwrites a secret so that the compiler cannot drop the store.
void cleanse(std::span<uint8_t> secret);

// BLAKE2s-256.
Hash32 blake2s(std::span<const uint8_t> data);
// HMAC-BLAKE2s-256 (block size 64).
Hash32 hmac_blake2s(std::span<const uint8_t> key, std::span<const uint8_t> data);

// ChaCha20-Poly1305 (RFC 8439) with a 32-byte key, keeping one cipher context
// so that records do not pay for setting one up.
class ChaChaPoly {
 public:
  static constexpr size_t TAG_LEN = 16;
  explicit ChaChaPoly(const Key32& key);
  ~ChaChaPoly();
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;

  // out receives plaintext.size() + 16 bytes.
  void seal(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> ad,
            std::span<const uint8_t> plaintext, std::span<uint8_t> out);
  // out receives ciphertext.size() - 16 bytes; false when the tag does not verify
  // (or the ciphertext is shorter than a tag).
  [[nodiscard]] bool open(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> ad,
                          std::span<const uint8_t> ciphertext, std::span<uint8_t> out);

 private:
  Key32 key_;
  void* enc_ = nullptr;  // EVP_CIPHER_CTX*
  void* dec_ = nullptr;
};

// Incremental BLAKE3.
class Blake3 {
 public:
  Blake3();
  ~Blake3();
  Blake3(const Blake3&);
  Blake3& operator=(const Blake3&);
  void update(std::span<const uint8_t> data);
  void update(std::string_view text) {
    update(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  Hash32 finalize() const;
  // Any number of output bytes (the extendable output).
  void finalize_into(std::span<uint8_t> out) const;

 private:
  std::unique_ptr<uint8_t[]> state_;
};

Hash32 blake3(std::span<const uint8_t> data);

}  // namespace vl_core::crypto
