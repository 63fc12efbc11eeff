#include "vl_core/crypto.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vl_core/hex.h"

using namespace vl_core;

namespace {

crypto::Key32 key(const std::string& hex) { return *hex_decode32(hex); }

// RFC 7748 section 6.1.
const auto ALICE_SECRET = key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const auto ALICE_PUBLIC = key("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const auto BOB_SECRET = key("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const auto BOB_PUBLIC = key("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
const auto SHARED = key("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

crypto::Key32 filler(uint8_t n) {
  crypto::Key32 k{};
  k.fill(n);
  return k;
}

}  // namespace

// A key made ready once, or found again by its secret after other keys came
// and went, has the right public key and agrees on the right secret.
TEST(X25519, EveryWayOfMakingAKeyAgreesWithTheVectors) {
  const struct {
    const char* way;
    std::function<crypto::X25519Secret(const crypto::Key32&)> make;
  } ways[] = {
      {"fresh", [](const crypto::Key32& s) { return crypto::X25519Secret(s); }},
      {"lasting, first use", [](const crypto::Key32& s) { return crypto::X25519Secret::lasting(s); }},
      {"lasting, found again", [](const crypto::Key32& s) { return crypto::X25519Secret::lasting(s); }},
      {"lasting, after many others",
       [](const crypto::Key32& s) {
         for (uint8_t n = 1; n <= 20; ++n) (void)crypto::X25519Secret::lasting(filler(n));
         return crypto::X25519Secret::lasting(s);
       }},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.way);
    const auto alice = w.make(ALICE_SECRET);
    const auto bob = w.make(BOB_SECRET);
    EXPECT_EQ(alice.public_key(), ALICE_PUBLIC);
    EXPECT_EQ(bob.public_key(), BOB_PUBLIC);
    EXPECT_EQ(alice.agree(BOB_PUBLIC), SHARED);
    EXPECT_EQ(bob.agree(ALICE_PUBLIC), SHARED);
    // Two agreements on one key: its context is set up for each peer anew.
    EXPECT_EQ(alice.agree(crypto::x25519_public(filler(7))), crypto::x25519(filler(7), ALICE_PUBLIC));
    EXPECT_EQ(alice.agree(BOB_PUBLIC), SHARED);
  }
}

// Two secrets are never mistaken for each other, however many are kept.
TEST(X25519, LastingKeysKeepTheirOwnPublicKeys) {
  std::vector<crypto::Key32> secrets;
  for (uint8_t n = 1; n <= 12; ++n) secrets.push_back(filler(n));
  for (int round = 0; round < 2; ++round) {
    for (const auto& s : secrets) EXPECT_EQ(crypto::X25519Secret::lasting(s).public_key(), crypto::x25519_public(s));
  }
}
