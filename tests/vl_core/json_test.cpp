#include "vl_core/json.h"

#include <gtest/gtest.h>

using namespace vl_core::json;

TEST(Json, Smoke) {
  auto v = parse(R"({"a":[1,-2,3.5,"x\n",true,null]})");
  ASSERT_TRUE(v.ok()) << v.error().text();
  auto e = parse("");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "EOF while parsing a value at line 1 column 0");
}

TEST(Json, EmptyObjectsNest) {
  for (auto text : {"{}", "[1,{}]", R"({"a":{},"b":[{}]})"}) {
    auto v = parse(text);
    EXPECT_TRUE(v.ok()) << text << ": " << v.error().text();
  }
  auto e = parse("{} x");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "trailing characters at line 1 column 4");
}
