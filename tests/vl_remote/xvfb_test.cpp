// The private X server the other tests stand on.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "support/xvfb.h"

TEST(XvfbFixture, OwnDisplayWhileAliveThenPutBack) {
  std::string before = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  std::string name;
  {
    vl_test::Xvfb x(320, 200);
    name = x.display();
    EXPECT_EQ(getenv("DISPLAY"), name);
    std::string out;
    ASSERT_EQ(vl_test::run_command("xrandr --current 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("current 320 x 200"), std::string::npos) << out;
  }
  EXPECT_EQ(getenv("DISPLAY") ? getenv("DISPLAY") : "", before);
}
