// The application's handle on a host session: files handed over before the
// session takes its end arrive when it does, and every file handed over
// after the session leaves a failed row instead of vanishing.
#include <gtest/gtest.h>

#include "vl_session/files/host_sender.h"

namespace {

using namespace vl_session::files;

TEST(AgentHostSender, MessagesReachTheSessionOnlyWhileItRuns) {
  auto [sender, outbox] = host_sender();
  EXPECT_FALSE(sender.can_send());
  const HostSender copy = sender;
  EXPECT_EQ(sender.send("/tmp/a", "a"), 1u);
  EXPECT_EQ(copy.send("/tmp/b", "dir/b"), 2u);  // copies share the id counter
  copy.cancel(1);

  std::vector<HostMsg> got;
  outbox.attach([&](HostMsg m) {
    got.push_back(std::move(m));
    return true;
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<HostMsg::Send>(got[0].v).job.name, "a");
  EXPECT_EQ(std::get<HostMsg::Send>(got[1].v).job.id, 2u);
  EXPECT_EQ(std::get<HostMsg::Cancel>(got[2].v).id, 1u);
  sender.send("/tmp/c", "c");
  EXPECT_EQ(got.size(), 4u);
  EXPECT_TRUE(sender.transfers().empty());  // the session adds the rows

  { auto gone = std::move(outbox); }
  EXPECT_FALSE(sender.can_send());
  EXPECT_EQ(sender.send("/tmp/d", "d"), 4u);
  sender.cancel(4);
  auto rows = sender.transfers();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "d");
  EXPECT_EQ(rows[0].state, RowState::failed(SESSION_ENDED));
  sender.clear_finished();
  EXPECT_TRUE(sender.transfers().empty());
}

TEST(AgentHostSender, ARefusedHandOverFailsItsRow) {
  auto [sender, outbox] = host_sender();
  outbox.attach([](HostMsg) { return false; });  // the session is closing its intake
  sender.send("/tmp/x", "x");
  auto rows = sender.transfers();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, RowState::failed(SESSION_ENDED));
}

}  // namespace
