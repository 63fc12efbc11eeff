#include <gtest/gtest.h>

#include "vl_core/json.h"

using namespace vl_core::json;

// An empty object used to leave its closing brace unread, so the enclosing
// container ended early and the rest of the text read as trailing characters.
TEST(JsonRegress, EmptyObjectsNestInsideContainers) {
  for (const char* text : {R"({"a":{},"b":1})", R"([{},{}])", R"({"a":[{}],"b":{"c":{}}})", "{}"}) {
    auto v = parse(text);
    ASSERT_TRUE(v.ok()) << text << ": " << v.error().text();
  }
  auto v = parse(R"({"a":{},"b":1})");
  ASSERT_EQ(v->as_object().size(), 2u);
  EXPECT_TRUE(v->as_object()[0].value.as_object().empty());
  EXPECT_EQ(v->as_object()[1].value.as_uint(), 1u);
}
