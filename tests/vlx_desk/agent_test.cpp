// The agent task with the bridge: a real agent on 127.0.0.1, a real caller,
// the approval answered through the bridge, and the single-instance rule.
#include <gtest/gtest.h>

#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <algorithm>

#include "support/runtime.h"
#include "support/temp_dir.h"
#include "vl_session/agent_harness.h"
#include "vlx_desk/agent_task.h"

namespace vlx_desk {
namespace {

using namespace std::chrono_literals;

struct Agent {
  vl_test::TempDir dir;
  Bridge bridge{{}, dir / "vlx" / "transfer-history.jsonl"};
  vl_test::Runtime rt{2};

  void start(uint16_t port) {
    AgentTaskArgs a;
    a.identity_path = dir / "identity.json";
    a.receive_dir = dir / "in";
    a.name = "DESK";
    a.state = bridge.shared_state();
    a.approval = bridge.approval_handler();
    a.sink = bridge.sink();
    a.listen = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    a.discovery_listen = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    vl_core::async::spawn(rt.io().get_executor(), agent_task(std::move(a)));
  }
  // Drains until `pred` holds on the state.
  bool until(const std::function<bool(const AppState&)>& pred) {
    return vl_test::eventually([&] {
      bridge.drain();
      auto s = bridge.state().lock();
      return pred(*s);
    });
  }
  asio::ip::tcp::endpoint endpoint() {
    auto s = bridge.state().lock();
    const auto& text = s->listen_addr;
    const auto colon = text.rfind(':');
    return {asio::ip::make_address(text.substr(0, colon)), uint16_t(std::stoi(text.substr(colon + 1)))};
  }
};

TEST(AgentWithBridge, ApprovalPromptIsAnsweredThroughTheBridge) {
  for (bool accept : {true, false}) {
    Agent agent;
    agent.start(0);
    ASSERT_TRUE(agent.until([](const AppState& s) { return s.device_id && s.password; }));
    const std::string password = *agent.bridge.state().lock()->password;
    auto call = asio::co_spawn(
        agent.rt.io(),
        vl_test::call_raw(agent.endpoint(),
                          vl_test::encoded(vl_test::request(password, vl_session::Purpose::Transfer,
                                                            vl_session::TransferDirection::Upload,
                                                            {vl_session::TransferSummary{"a.txt", 3}}))),
        asio::use_future);
    ASSERT_TRUE(agent.until([](const AppState& s) { return !s.approvals.empty(); }));
    Attempt asked = agent.bridge.state().lock()->approvals.front();
    EXPECT_EQ(asked.name, "Caller");
    EXPECT_EQ(asked.purpose_label, "file transfer");
    EXPECT_EQ(asked.action_label, "send files to this computer");
    ASSERT_EQ(asked.items.size(), 1u);
    ASSERT_TRUE(asked.approval_id);
    {
      auto s = agent.bridge.state().lock();
      ASSERT_TRUE(s->attempt);  // the agent's own notice is the toast
      EXPECT_FALSE(s->attempt->approval_id);
      s->start_job();  // an unrelated outgoing job
    }
    agent.bridge.answer_approval(*asked.approval_id, accept);
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    auto answer = call.get();
    ASSERT_TRUE(answer.response) << answer.error;
    EXPECT_EQ(answer.response->accepted, accept);
    ASSERT_TRUE(agent.until([](const AppState& s) { return s.attempt && s.attempt->outcome; }));
    auto s = agent.bridge.state().lock();
    EXPECT_EQ(s->attempt->outcome->accepted, accept);
    EXPECT_TRUE(s->approvals.empty());
    EXPECT_TRUE(s->busy);  // the agent's decision is not the outgoing job's
  }
}

// The caller gives up while the dialog is up: the dialog goes with its
// connection, the toast ends without saying anyone is in control, and an
// Accept that comes too late admits nobody.
TEST(AgentWithBridge, ADialogGoesWithItsCallerAndALateAcceptAdmitsNobody) {
  Agent agent;
  agent.start(0);
  ASSERT_TRUE(agent.until([](const AppState& s) { return s.device_id && s.password; }));
  const std::string password = *agent.bridge.state().lock()->password;
  auto asking = asio::co_spawn(agent.rt.io(),
                               vl_test::ask_only(agent.endpoint(), vl_test::request(password, vl_session::Purpose::Control)),
                               asio::use_future);
  ASSERT_EQ(asking.wait_for(10s), std::future_status::ready);
  auto conn = asking.get();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(agent.until([](const AppState& s) { return !s.approvals.empty(); }));
  const uint64_t id = *agent.bridge.state().lock()->approvals.front().approval_id;
  conn.reset();
  const auto left = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent.until([](const AppState& s) { return s.approvals.empty(); })) << "the dialog stayed";
  EXPECT_LT(std::chrono::steady_clock::now() - left, 2s);
  agent.bridge.answer_approval(id, true);
  std::this_thread::sleep_for(300ms);
  agent.bridge.drain();
  auto s = agent.bridge.state().lock();
  EXPECT_TRUE(s->approvals.empty());
  EXPECT_TRUE(s->controllers.empty());
  ASSERT_TRUE(s->attempt);
  ASSERT_TRUE(s->attempt->outcome) << "the toast still says the caller is connecting";
  EXPECT_FALSE(s->attempt->outcome->accepted);
  for (const auto& line : s->log) EXPECT_EQ(line.find("started controlling"), std::string::npos) << line;
}

TEST(AgentWithBridge, FailedConnectionsToThisComputerLeaveTheConnectCardAlone) {
  Agent agent;
  agent.start(0);
  ASSERT_TRUE(agent.until([](const AppState& s) { return s.device_id.has_value(); }));
  {
    auto s = agent.bridge.state().lock();
    s->start_job();  // this computer's own send, under way
  }
  auto errors = [](const AppState& s) {
    return std::count_if(s.log.begin(), s.log.end(), [](const std::string& l) { return l.rfind("Error: ", 0) == 0; });
  };
  const auto to = agent.endpoint();
  // A port scan: connected and closed at once.
  {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect(to);
  }
  ASSERT_TRUE(agent.until([&](const AppState& s) { return errors(s) >= 1; }));
  // A request that is no request.
  {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect(to);
    asio::write(sock, asio::buffer(std::string("GET / HTTP/1.0\r\n\r\n")));
  }
  ASSERT_TRUE(agent.until([&](const AppState& s) { return errors(s) >= 2; }));
  // A caller refused for its name.
  auto named = vl_test::request("wrong", vl_session::Purpose::Transfer);
  named.display_name = std::string(500, 'N');
  auto call = asio::co_spawn(agent.rt.io(), vl_test::call_raw(to, vl_test::encoded(named)), asio::use_future);
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(agent.until([&](const AppState& s) { return errors(s) >= 3; }));
  auto s = agent.bridge.state().lock();
  EXPECT_TRUE(s->busy);
  EXPECT_FALSE(s->last_error) << *s->last_error;
}

TEST(AgentWithBridge, APortInUseIsAnotherCopy) {
  Agent first;
  first.start(0);
  ASSERT_TRUE(first.until([](const AppState& s) { return s.device_id.has_value(); }));
  Agent second;
  second.start(first.endpoint().port());
  ASSERT_TRUE(second.until([](const AppState& s) { return s.agent_error.has_value(); }));
  EXPECT_EQ(*second.bridge.state().lock()->agent_error, ANOTHER_COPY);
  EXPECT_FALSE(second.bridge.state().lock()->device_id);
}

TEST(AgentWithBridge, AnIdentityThatCannotBeLoadedIsShown) {
  Agent agent;
  std::ofstream(agent.dir / "blocker") << "x";
  AgentTaskArgs a;
  a.identity_path = agent.dir / "blocker" / "identity.json";
  a.receive_dir = agent.dir / "in";
  a.discovery_listen = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  a.state = agent.bridge.shared_state();
  a.sink = agent.bridge.sink();
  vl_core::async::spawn(agent.rt.io().get_executor(), agent_task(std::move(a)));
  ASSERT_TRUE(agent.until([](const AppState& s) { return s.agent_error.has_value(); }));
  EXPECT_EQ(agent.bridge.state().lock()->agent_error->rfind("This computer's identity could not be loaded: ", 0), 0u);
}

}  // namespace
}  // namespace vlx_desk
