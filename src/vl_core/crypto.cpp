#include "vl_core/crypto.h"

#include <blake3.h>
#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace vl_core::crypto {
namespace {

[[noreturn]] void die(const char* what) {
  // A missing primitive is an environment fault no caller can recover from.
  std::fprintf(stderr, "cryptography unavailable: %s\n", what);
  std::abort();
}

EVP_PKEY* x25519_key(const Key32& secret) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32);
  if (!k) die("x25519 key");
  return k;
}

// The algorithms fetched once: naming one by its legacy getter makes
// libcrypto look it up again on every use, which costs a handshake more
// than the hashing itself.
const EVP_MD* blake2s_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (!md) die("blake2s");
  return md;
}

const EVP_CIPHER* chacha_cipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (!c) die("chacha20-poly1305");
  return c;
}

}  // namespace

void random_bytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) die("random generator");
}

uint32_t random_below(uint32_t bound) {
  // Reject the top partial range so that every value has the same chance.
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  for (;;) {
    uint32_t v;
    random_bytes(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
    if (v < limit) return v % bound;
  }
}

// The key and a derivation context on it, made once: setting a key up costs
// libcrypto a scalar multiplication of its own (the public key).
struct X25519Secret::Impl {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  ~Impl() {
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
  }
};

X25519Secret::X25519Secret(const Key32& secret) : impl_(std::make_unique<Impl>()) {
  impl_->key = x25519_key(secret);
  size_t len = public_.size();
  if (EVP_PKEY_get_raw_public_key(impl_->key, public_.data(), &len) != 1 || len != 32) die("x25519 public");
  impl_->ctx = EVP_PKEY_CTX_new(impl_->key, nullptr);
  if (!impl_->ctx || EVP_PKEY_derive_init(impl_->ctx) != 1) die("x25519 derive");
}

// Given both halves, libcrypto takes the public key as it is instead of
// multiplying it out of the secret.
X25519Secret::X25519Secret(const Key32& secret, const Key32& public_key)
    : impl_(std::make_unique<Impl>()), public_(public_key) {
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr);
  Key32 priv = secret;
  Key32 pub = public_key;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, priv.data(), priv.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()),
      OSSL_PARAM_construct_end(),
  };
  const bool made = from && EVP_PKEY_fromdata_init(from) == 1 &&
                    EVP_PKEY_fromdata(from, &impl_->key, EVP_PKEY_KEYPAIR, params) == 1;
  cleanse(priv);
  EVP_PKEY_CTX_free(from);
  if (!made) die("x25519 key");
  impl_->ctx = EVP_PKEY_CTX_new(impl_->key, nullptr);
  if (!impl_->ctx || EVP_PKEY_derive_init(impl_->ctx) != 1) die("x25519 derive");
}

X25519Secret X25519Secret::lasting(const Key32& secret) {
  // A handful: a process holds its own key, and tests a few more.
  constexpr size_t KEPT = 8;
  static std::mutex m;
  static std::vector<std::pair<Hash32, Key32>> known;  // newest last
  const Hash32 id = blake2s(secret);
  {
    std::lock_guard lk(m);
    auto it = std::find_if(known.begin(), known.end(), [&](const auto& k) { return k.first == id; });
    if (it != known.end()) return X25519Secret(secret, it->second);
  }
  X25519Secret made(secret);
  std::lock_guard lk(m);
  if (known.size() == KEPT) known.erase(known.begin());
  known.emplace_back(id, made.public_key());
  return made;
}
X25519Secret::X25519Secret(X25519Secret&&) noexcept = default;
X25519Secret& X25519Secret::operator=(X25519Secret&&) noexcept = default;
X25519Secret::~X25519Secret() = default;

std::optional<Key32> X25519Secret::agree(const Key32& peer_public) const {
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32);
  if (!peer) die("x25519 peer key");
  Key32 out{};
  size_t len = out.size();
  const bool ok = EVP_PKEY_derive_set_peer(impl_->ctx, peer) == 1 &&
                  EVP_PKEY_derive(impl_->ctx, out.data(), &len) == 1 && len == 32;
  EVP_PKEY_free(peer);
  if (!ok) return std::nullopt;  // libcrypto refuses an all-zero shared secret
  return out;
}

Key32 x25519_public(const Key32& secret) {
  EVP_PKEY* k = x25519_key(secret);
  Key32 pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k, pub.data(), &len) != 1 || len != 32) die("x25519 public");
  EVP_PKEY_free(k);
  return pub;
}

std::optional<Key32> x25519(const Key32& secret, const Key32& peer_public) {
  return X25519Secret(secret).agree(peer_public);
}

bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void cleanse(std::span<uint8_t> secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

Hash32 blake2s(std::span<const uint8_t> data) {
  Hash32 out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, blake2s_md(), nullptr) != 1)
    die("blake2s");
  return out;
}

Hash32 hmac_blake2s(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  // HMAC spelled out over BLAKE2s (block 64 bytes), as the Noise framework defines it.
  constexpr size_t kBlock = 64;
  uint8_t k[kBlock] = {};
  if (key.size() > kBlock) {
    Hash32 h = blake2s(key);
    std::memcpy(k, h.data(), h.size());
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t ipad[kBlock], opad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Hash32 inner{}, out{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx, blake2s_md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, ipad, kBlock) != 1 ||
      (!data.empty() && EVP_DigestUpdate(ctx, data.data(), data.size()) != 1) ||
      EVP_DigestFinal_ex(ctx, inner.data(), &len) != 1 ||
      EVP_DigestInit_ex(ctx, blake2s_md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, opad, kBlock) != 1 ||
      EVP_DigestUpdate(ctx, inner.data(), inner.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), &len) != 1)
    die("hmac-blake2s");
  EVP_MD_CTX_free(ctx);
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  return out;
}

ChaChaPoly::ChaChaPoly(const Key32& key) : key_(key) {
  auto* e = EVP_CIPHER_CTX_new();
  auto* d = EVP_CIPHER_CTX_new();
  if (!e || !d || EVP_EncryptInit_ex(e, chacha_cipher(), nullptr, key_.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(d, chacha_cipher(), nullptr, key_.data(), nullptr) != 1)
    die("chacha20-poly1305");
  enc_ = e;
  dec_ = d;
}

ChaChaPoly::~ChaChaPoly() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(enc_));
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(dec_));
  OPENSSL_cleanse(key_.data(), key_.size());
}

void ChaChaPoly::seal(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> ad,
                      std::span<const uint8_t> plaintext, std::span<uint8_t> out) {
  auto* c = static_cast<EVP_CIPHER_CTX*>(enc_);
  if (out.size() != plaintext.size() + TAG_LEN) die("seal buffer");
  int len = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) die("seal nonce");
  if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    die("seal ad");
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(c, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    die("seal");
  if (EVP_EncryptFinal_ex(c, out.data() + plaintext.size(), &len) != 1) die("seal final");
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, TAG_LEN, out.data() + plaintext.size()) != 1)
    die("seal tag");
}

bool ChaChaPoly::open(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> ad,
                      std::span<const uint8_t> ciphertext, std::span<uint8_t> out) {
  if (ciphertext.size() < TAG_LEN) return false;
  const size_t n = ciphertext.size() - TAG_LEN;
  if (out.size() != n) die("open buffer");
  auto* c = static_cast<EVP_CIPHER_CTX*>(dec_);
  int len = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) die("open nonce");
  if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  if (n && EVP_DecryptUpdate(c, out.data(), &len, ciphertext.data(), static_cast<int>(n)) != 1)
    return false;
  uint8_t tag[TAG_LEN];
  std::memcpy(tag, ciphertext.data() + n, TAG_LEN);
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, TAG_LEN, tag) != 1) return false;
  if (EVP_DecryptFinal_ex(c, out.data() + n, &len) != 1) {
    if (n) OPENSSL_cleanse(out.data(), n);
    return false;
  }
  return true;
}

Blake3::Blake3() : state_(new uint8_t[sizeof(blake3_hasher)]) {
  blake3_hasher_init(reinterpret_cast<blake3_hasher*>(state_.get()));
}
Blake3::~Blake3() = default;
Blake3::Blake3(const Blake3& o) : state_(new uint8_t[sizeof(blake3_hasher)]) {
  std::memcpy(state_.get(), o.state_.get(), sizeof(blake3_hasher));
}
Blake3& Blake3::operator=(const Blake3& o) {
  if (this != &o) std::memcpy(state_.get(), o.state_.get(), sizeof(blake3_hasher));
  return *this;
}
void Blake3::update(std::span<const uint8_t> data) {
  blake3_hasher_update(reinterpret_cast<blake3_hasher*>(state_.get()), data.data(), data.size());
}
Hash32 Blake3::finalize() const {
  Hash32 out{};
  finalize_into(out);
  return out;
}
void Blake3::finalize_into(std::span<uint8_t> out) const {
  blake3_hasher_finalize(reinterpret_cast<const blake3_hasher*>(state_.get()), out.data(), out.size());
}

Hash32 blake3(std::span<const uint8_t> data) {
  Blake3 h;
  h.update(data);
  return h.finalize();
}

}  // namespace vl_core::crypto
