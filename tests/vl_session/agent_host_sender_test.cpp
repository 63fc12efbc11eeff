// The application's handle on a host session reaches it only while the
// host's end lives.
#include <gtest/gtest.h>

#include "vl_session/files/host_sender.h"

namespace {

using namespace vl_session::files;

TEST(AgentHostSender, RequestsReachTheHostOnlyWhileItRuns) {
  auto [sender, outbox] = host_sender();
  EXPECT_FALSE(sender.can_send());
  outbox.set_can_send(true);
  EXPECT_TRUE(sender.can_send());
  const HostSender copy = sender;
  EXPECT_EQ(sender.send("/tmp/a", "a"), 1u);
  EXPECT_EQ(copy.send("/tmp/b", "dir/b"), 2u);  // copies share the id counter
  copy.cancel(1);
  auto first = outbox.try_pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<SendRequest>(*first).name, "a");
  EXPECT_EQ(std::get<SendRequest>(*outbox.try_pop()).id, 2u);
  EXPECT_EQ(std::get<CancelRequest>(*outbox.try_pop()).id, 1u);
  EXPECT_FALSE(outbox.try_pop());

  { auto gone = std::move(outbox); }
  EXPECT_FALSE(sender.can_send());
  EXPECT_EQ(sender.send("/tmp/c", "c"), 3u);  // dropped silently
  sender.cancel(3);
}

}  // namespace
