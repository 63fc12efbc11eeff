// The Remote Control rules and the sessions card's actions against a test
// double of the remote session, and which connection records a recent partner.
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vl_core/identity.h"
#include "vlx_desk/app/pages.h"

using namespace vlx_desk::app;
using vl_session::Event;

namespace {

struct Double : RemoteSession {
  uint64_t n;
  std::string who;
  SessionStatus st;
  int* released;
  int* stopped;
  Double(uint64_t n, uint32_t id, SessionStatus st, int* released, int* stopped)
      : n(n), who(vl_core::DeviceId::display(id)), st(st), released(released), stopped(stopped) {}
  uint64_t uid() const override { return n; }
  const std::string& partner() const override { return who; }
  SessionStatus status() const override { return st; }
  void release_all() override { ++*released; }
  void disconnect() override { ++*stopped; }
};

struct Fixture {
  int released = 0, stopped = 0;
  std::vector<OpenSession> sessions;
  void open(uint32_t id, SessionStatus st) {
    OpenSession s;
    s.session = std::make_shared<vlx_desk::Locked<std::unique_ptr<RemoteSession>>>(
        std::make_unique<Double>(sessions.size() + 1, id, st, &released, &stopped));
    sessions.push_back(std::move(s));
  }
};

}  // namespace

TEST(Sessions, LiveSessionLookupAndLimit) {
  Fixture f;
  f.open(111111111, SessionStatus::Ended);
  f.open(111111111, SessionStatus::Connecting);
  f.open(222222222, SessionStatus::Connected);
  f.open(333333333, SessionStatus::Ended);
  f.open(444444444, SessionStatus::Connected);
  // An ended and a live window for one partner: the live one is found.
  EXPECT_EQ(session_for(f.sessions, 111111111), &f.sessions[1]);
  EXPECT_EQ(session_for(f.sessions, 333333333), nullptr);
  EXPECT_EQ(session_for(f.sessions, 999999999), nullptr);

  auto live = [&](uint32_t id) { return session_for(f.sessions, id) != nullptr; };
  // Five open: a live partner's window comes forward, anyone else is refused.
  EXPECT_TRUE(std::holds_alternative<FocusSession>(check_remote_control("222 222 222", "", 5, live)));
  EXPECT_EQ(std::get<std::string>(check_remote_control("333333333", "", 5, live)),
            "5 sessions are already open. Close one to start another.");
  ActionInputs in;
  in.partner_id = "333333333";
  in.open_sessions = 5;
  in.live_session_for_id = live(333333333);
  EXPECT_TRUE(action_row(in).remote_blocked);
  in.partner_id = "222222222";
  in.live_session_for_id = live(222222222);
  EXPECT_TRUE(action_row(in).remote_enabled);

  auto rows = session_rows(f.sessions);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[2].partner, "222 222 222");
  EXPECT_EQ(STATUS_LABELS[static_cast<size_t>(rows[2].status)], std::string("Connected"));

  // Disconnect releases held input, stops the viewer and marks the window closed.
  disconnect(f.sessions[1]);
  EXPECT_EQ(f.released, 1);
  EXPECT_EQ(f.stopped, 1);
  EXPECT_TRUE(f.sessions[1].closed->load());
  EXPECT_EQ(session_for(f.sessions, 111111111), nullptr);  // closed windows do not count
}

TEST(Sessions, RecentPartnerOnlyFromTheAttemptsOwnAdmittedConnection) {
  vl_test::TempDir dir;
  vlx_desk::Bridge bridge({}, dir / "vlx" / "transfer-history.jsonl");
  auto recent = vlx_desk::Recent::load(dir / "vlx" / "settings.json");
  vlx_desk::Settings settings;
  PageServices s;
  s.bridge = &bridge;
  s.recent = &recent;
  s.settings = &settings;
  Pages p;
  p.address = " 10.0.0.7 ";

  auto own = begin_attempt(p, s, 123456789, vlx_desk::NO_JOB);
  // Another connection (a concurrent session, a failed authentication)
  // raises the counter but is not this attempt's.
  bridge.sink()(Event::Connected{"11111", "P2P", "10.0.0.9:7847", false});
  own(Event::Connected{"22222", "P2P", "10.0.0.7:7847", false});  // handshake only
  bridge.drain();
  EXPECT_FALSE(record_attempt(p, s, 1000));
  EXPECT_TRUE(recent.partners.empty());

  own(Event::Decision{"may send files to you", true});
  bridge.drain();
  EXPECT_TRUE(record_attempt(p, s, 1000));
  ASSERT_EQ(recent.partners.size(), 1u);
  EXPECT_EQ(recent.partners[0].id, "123 456 789");
  EXPECT_EQ(recent.partners[0].addr, std::optional<std::string>("10.0.0.7"));
  EXPECT_FALSE(p.pending_attempt);
  EXPECT_TRUE(std::filesystem::exists(dir / "vlx" / "recent-partners.json"));

  // A refused attempt is never recorded.
  auto refused = begin_attempt(p, s, 987654321, vlx_desk::NO_JOB);
  refused(Event::Connected{"33333", "P2P", "10.0.0.7:7847", false});
  bridge.drain();
  EXPECT_FALSE(record_attempt(p, s, 1001));
  EXPECT_EQ(recent.partners.size(), 1u);
}
