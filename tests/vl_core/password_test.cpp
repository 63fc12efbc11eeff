#include "vl_core/password.h"

#include <gtest/gtest.h>

using namespace vl_core;
using namespace std::chrono_literals;

namespace {

OneTimeCode fixed(std::string code = "12345678") {
  return OneTimeCode(std::move(code), OneTimeCode::Clock::now());
}

}  // namespace

TEST(OneTimeCode, GenerateAndDisplay) {
  for (int i = 0; i < 20; ++i) {
    auto c = OneTimeCode::generate();
    ASSERT_EQ(c.code.size(), 8u);
    for (char d : c.code) EXPECT_TRUE(d >= '0' && d <= '9');
    EXPECT_EQ(c.failures, 0u);
    EXPECT_EQ(c.display(), c.code.substr(0, 4) + "-" + c.code.substr(4));
  }
}

TEST(OneTimeCode, TypedFormsThatMatch) {
  for (const char* typed : {"12345678", "1234-5678", "1234 5678", "  1234-5678 ", "12.34/56_78"}) {
    auto c = fixed();
    EXPECT_EQ(c.verify(typed), Verdict{Verdict::Ok}) << typed;
    EXPECT_EQ(c.failures, 0u);
  }
}

TEST(OneTimeCode, CountsMissesThenLocks) {
  auto c = fixed();
  // Too short, too long, letters, wrong digits and an empty text all count.
  const char* misses[] = {"", "123456789", "1234567a", "87654321", "1234567"};
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(c.verify(misses[i]), Verdict::wrong(4 - i)) << misses[i];
  EXPECT_EQ(c.verify("12345678"), Verdict{Verdict::Locked});
  EXPECT_EQ(c.failures, 5u);
}

TEST(OneTimeCode, MatchResetsTheCount) {
  auto c = fixed("0000000A");  // letters are compared in upper case
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c.verify("x").kind, Verdict::Wrong);
  EXPECT_EQ(c.verify("0000-000a"), Verdict{Verdict::Ok});
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(c.verify("1"), Verdict::wrong(4 - i));
  EXPECT_EQ(c.verify("0000000A"), Verdict{Verdict::Locked});
}

TEST(OneTimeCode, ExpiresJustPastItsLifetime) {
  const auto t0 = OneTimeCode::Clock::now();
  OneTimeCode c("12345678", t0);
  EXPECT_EQ(c.verify("12345678", t0 + 300s), Verdict{Verdict::Ok});
  EXPECT_EQ(c.verify("12345678", t0 + 300s + 1ns), Verdict{Verdict::Expired});
  EXPECT_EQ(c.failures, 0u);
  // A clock reading before creation counts as no time passed.
  EXPECT_EQ(c.verify("1", t0 - 1s), Verdict::wrong(4));
  // Expiry is checked before the lock.
  for (int i = 0; i < 4; ++i) (void)c.verify("1", t0);
  EXPECT_EQ(c.verify("12345678", t0), Verdict{Verdict::Locked});
  EXPECT_EQ(c.verify("12345678", t0 + 301s), Verdict{Verdict::Expired});
}

TEST(Verdict, Debug) {
  EXPECT_EQ(Verdict{Verdict::Ok}.debug(), "Ok");
  EXPECT_EQ(Verdict::wrong(3).debug(), "Wrong { attempts_left: 3 }");
  EXPECT_EQ(Verdict{Verdict::Expired}.debug(), "Expired");
  EXPECT_EQ(Verdict{Verdict::Locked}.debug(), "Locked");
}

namespace {

// Published vectors of an independent Argon2 binding: password bytes
// 00 01 02 04 08 10 21 7f, salt 80 00 01 02 04 08 10 21, 16-byte hashes.
const std::string KEY("\x00\x01\x02\x04\x08\x10\x21\x7f", 8);
const char* const VECTORS[] = {
    "$argon2d$v=16$m=4096,t=3,p=1$gAABAgQIECE$JmUJUzmjgYIqdk4MWOW9qA",
    "$argon2d$v=19$m=4096,t=3,p=1$gAABAgQIECE$XoGtAdtp6jfZjX4J4cHVGA",
    "$argon2i$v=16$m=4096,t=3,p=1$gAABAgQIECE$O8nxI/QBtrILpMC37nXLnA",
    "$argon2i$v=19$m=4096,t=3,p=1$gAABAgQIECE$dAcOK478Oesqg2adlw9OLg",
    "$argon2id$v=16$m=4096,t=3,p=1$gAABAgQIECE$bvjkvMl/jy/kq2dDmsbREQ",
    "$argon2id$v=19$m=4096,t=3,p=1$gAABAgQIECE$8maPt8XfcEhCdNHuGkrI1A",
};

}  // namespace

TEST(UnattendedPassword, PublishedVectorsVerify) {
  for (const char* h : VECTORS) {
    UnattendedPassword p{h};
    EXPECT_TRUE(p.verify(KEY)) << h;
    EXPECT_FALSE(p.verify(KEY + " ")) << h;
    EXPECT_FALSE(p.verify(KEY.substr(1))) << h;
  }
  // The reference vector of the Argon2 authors (32-byte hash, 64 MiB).
  UnattendedPassword upstream{"$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc"};
  EXPECT_TRUE(upstream.verify("password"));
  EXPECT_FALSE(upstream.verify("password "));
}

TEST(UnattendedPassword, MissingVersionMeans19) {
  EXPECT_TRUE(UnattendedPassword{"$argon2i$m=4096,t=3,p=1$gAABAgQIECE$dAcOK478Oesqg2adlw9OLg"}.verify(KEY));
  EXPECT_FALSE(UnattendedPassword{"$argon2i$m=4096,t=3,p=1$gAABAgQIECE$O8nxI/QBtrILpMC37nXLnA"}.verify(KEY));
  // Parameters in another order are the same parameters.
  EXPECT_TRUE(UnattendedPassword{"$argon2i$v=19$p=1,t=3,m=4096$gAABAgQIECE$dAcOK478Oesqg2adlw9OLg"}.verify(KEY));
}

TEST(UnattendedPassword, MalformedStringsNeverVerify) {
  const char* bad[] = {
      "",
      "password",
      "$argon2x$v=19$m=4096,t=3,p=1$gAABAgQIECE$dAcOK478Oesqg2adlw9OLg",
      "$argon2$v=19$m=4096,t=3,p=1$gAABAgQIECE$dAcOK478Oesqg2adlw9OLg",
      "$scrypt$v=19$m=4096,t=3,p=1$gAABAgQIECE$dAcOK478Oesqg2adlw9OLg",
      "$argon2i$v=18$m=4096,t=3,p=1$gAABAgQIECE$dAcOK478Oesqg2adlw9OLg",
      "$argon2i$v=019$m=4096,t=3,p=1$gAABAgQIECE$dAcOK478Oesqg2adlw9OLg",
      "$argon2i$v=19$m=4096,t=3$gAABAgQIECE$dAcOK478Oesqg2adlw9OLg",
      "$argon2i$v=19$m=4096,t=3,p=1,p=1$gAABAgQIECE$dAcOK478Oesqg2adlw9OLg",
      "$argon2i$v=19$m=4096,t=3,p=1,x=1$gAABAgQIECE$dAcOK478Oesqg2adlw9OLg",
      "$argon2i$v=19$m=4096,t=0,p=1$gAABAgQIECE$dAcOK478Oesqg2adlw9OLg",
      "$argon2i$v=19$m=1,t=3,p=1$gAABAgQIECE$dAcOK478Oesqg2adlw9OLg",
      "$argon2i$v=19$m=4096,t=3,p=0$gAABAgQIECE$dAcOK478Oesqg2adlw9OLg",
      "$argon2i$v=19$m=4096,t=3,p=1$$dAcOK478Oesqg2adlw9OLg",
      "$argon2i$v=19$m=4096,t=3,p=1$gAABAgQIECE",
      "$argon2i$v=19$m=4096,t=3,p=1$gAABAgQIECE$",
      "$argon2i$v=19$m=4096,t=3,p=1$gAABAgQIECE$dAcOK478Oesqg2adlw9OLg$",
      "$argon2i$v=19$m=4096,t=3,p=1$gAABAgQIECE=$dAcOK478Oesqg2adlw9OLg",
      "$argon2i$v=19$m=4096,t=3,p=1$gAABAgQIECE$dAcOK478Oesqg2adlw9OLh",  // stray low bits
      "$argon2i$v=19$m=4096,t=3,p=1$gAABAgQIECE$dAcOK478Oesqg2",          // 9-byte hash
      "$argon2i$v=19$m=4096,t=3,p=1$gAABAgQIECE$AAAAAAAAAAAAAAAAAAAAAA",  // wrong hash
  };
  for (const char* h : bad) EXPECT_FALSE(UnattendedPassword{h}.verify(KEY)) << h;
}
