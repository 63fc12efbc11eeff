// The general error's full text: its message and each cause, a cause that
// only repeats what was said written once.
#include "vl_core/error.h"

#include <gtest/gtest.h>

#include <vector>

namespace vl_core {
namespace {

TEST(AnyErrorFullText, CausesThatRepeatTheTextAreWrittenOnce) {
  struct Row {
    std::vector<std::string> chain;  // message first, root cause last
    std::string text;
  };
  const Row rows[] = {
      // A layer's I/O error keeps the system text as its cause.
      {{"io: No route to host", "No route to host"}, "io: No route to host"},
      {{"Broken pipe", "Broken pipe"}, "Broken pipe"},
      {{"io error at /x: short read", "short read"}, "io error at /x: short read"},
      // Context on top of such an error.
      {{"could not reach 127.0.0.1:7", "io: Broken pipe", "Broken pipe"}, "could not reach 127.0.0.1:7: io: Broken pipe"},
      // Different causes are all written.
      {{"bad hex", "invalid digit found in string"}, "bad hex: invalid digit found in string"},
      {{"cannot save /in/a.bin", "io error: No space left on device", "No space left on device"},
       "cannot save /in/a.bin: io error: No space left on device"},
      {{"a", "b", "c"}, "a: b: c"},
      {{"a", "b", "a"}, "a: b: a"},
      // A cause the text merely contains, or ends with inside a word, is written.
      {{"io: No route to host (retrying)", "No route to host"}, "io: No route to host (retrying): No route to host"},
      {{"file missing", "missing"}, "file missing: missing"},
      {{"host: x", "host"}, "host: x: host"},
      {{"only"}, "only"},
  };
  for (const auto& r : rows) {
    AnyError e(r.chain.back());
    for (size_t i = r.chain.size() - 1; i-- > 0;) e = std::move(e).context(r.chain[i]);
    EXPECT_EQ(e.full_text(), r.text) << r.chain.front();
    EXPECT_EQ(e.chain(), r.chain) << "every cause is kept";
  }
}

}  // namespace
}  // namespace vl_core
