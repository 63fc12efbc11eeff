#include "vl_proto/error.h"

#include <gtest/gtest.h>

using vl_proto::ProtoError;

TEST(ProtoError, DisplayDebugAndSource) {
  const auto eof = std::make_error_code(std::errc::no_such_file_or_directory);
  struct Case {
    ProtoError e;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {ProtoError::malformed("missing field `t`"), "malformed frame: missing field `t`",
       "Malformed(\"missing field `t`\")"},
      {ProtoError::too_large(4194305), "control message of 4194305 bytes exceeds the 4194304 byte limit",
       "TooLarge(4194305)"},
      {ProtoError::version_mismatch(2, 1), "protocol version mismatch: peer speaks 2, we speak 1",
       "VersionMismatch { peer: 2, ours: 1 }"},
      {ProtoError::io(eof), "io: No such file or directory",
       "Io(Os { code: 2, kind: \"generic\", message: \"No such file or directory\" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
    EXPECT_EQ(c.e.source().has_value(), c.e.kind() == ProtoError::Kind::Io) << c.display;
  }
}

TEST(ProtoError, IoKeepsItsCauseInTheGeneralError) {
  vl_core::AnyError any = ProtoError::io(std::make_error_code(std::errc::connection_reset));
  // The cause is kept; the full text says the system's words once.
  EXPECT_EQ(any.full_text(), "io: Connection reset by peer");
  ASSERT_TRUE(any.cause().has_value());
  EXPECT_EQ(any.cause()->message(), "Connection reset by peer");
  vl_core::AnyError plain = ProtoError::malformed("x");
  EXPECT_EQ(plain.full_text(), "malformed frame: x");
  EXPECT_FALSE(plain.cause().has_value());
}

TEST(ProtoError, OversizedLengthSaturates) {
  EXPECT_EQ(ProtoError::too_large(uint64_t{1} << 33).length(), UINT32_MAX);
}
