#include "vl_transfer/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vl_transfer {
namespace {

TEST(TransferError, DisplayTexts) {
  const auto enoent = IoError::os(ENOENT);
  EXPECT_EQ(enoent.text(), "No such file or directory (os error 2)");
  struct Case {
    Error e;
    std::string text;
  } cases[] = {
      {Error::io_at("/in/a.bin", enoent), "io error at /in/a.bin: No such file or directory (os error 2)"},
      {Error::plain_io(IoError::custom(FILL_BUFFER_EOF)), "io error: failed to fill whole buffer"},
      {Error::corrupt("chunk 3 digest mismatch"), "corrupt data: chunk 3 digest mismatch"},
      {Error::protocol("x"), "protocol error: x"},
      {Error::source_changed("y"), "source file changed since the transfer started: y"},
      {Error::integrity_failed("/d/r.pdf", "aa", "bb"), "integrity check failed for /d/r.pdf: expected aa, got bb"},
      {Error::unsupported("z"), "not supported: z"},
      {Error::cancelled(), "transfer cancelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.text);
}

TEST(TransferError, OnlyIoVariantsHaveACause) {
  auto io = Error::io_at("/x", IoError::custom(SHORT_READ)).to_any();
  // The cause is kept; the full text says the system's words once.
  EXPECT_EQ(io.full_text(), "io error at /x: short read");
  ASSERT_TRUE(io.cause());
  EXPECT_EQ(io.cause()->message(), "short read");
  EXPECT_FALSE(Error::cancelled().to_any().cause());
  EXPECT_FALSE(Error::corrupt("c").source());
  EXPECT_EQ(Error::cancelled().debug(), "Cancelled");
}

}  // namespace
}  // namespace vl_transfer
