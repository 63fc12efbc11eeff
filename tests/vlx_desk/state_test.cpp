// The event table of the drain, the bridge's approvals and its sink.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "support/runtime.h"
#include "support/temp_dir.h"
#include "vl_core/async/timeout.h"
#include "vl_core/files.h"
#include "vl_core/json.h"
#include "vlx_desk/app/view.h"
#include "vlx_desk/history.h"
#include "vlx_desk/state.h"

namespace vlx_desk {
namespace {

using namespace std::chrono_literals;
using E = Event;

std::vector<std::string> log_of(const AppState& s) { return {s.log.begin(), s.log.end()}; }

TEST(Drain, EventsWriteTheirLogLinesAndFields) {
  struct Case {
    std::vector<Event> events;
    std::vector<std::string> log;  // newest first
  };
  const std::vector<Case> cases = {
      {{E::Ready{123456789, "1234-5678", "ab12-cd34-ef56", "0.0.0.0:7847", "/in"}}, {"Ready for connections"}},
      {{E::PasswordRotated{"1111-2222"}}, {"Temporary password rotated"}},
      {{E::DiscoveryUnavailable{"port busy"}}, {"LAN discovery unavailable: port busy"}},
      {{E::Found{"OFFICE", "10.0.0.2:7847"}}, {"Found OFFICE at 10.0.0.2:7847"}},
      {{E::Connected{"12345", "LAN", "10.0.0.2:7847", true}},
       {"Connected over LAN to 10.0.0.2:7847", "First connection to this device — key recorded"}},
      {{E::RelayStatus{"r:7850", std::nullopt, true}, E::RelayStatus{"r:7850", std::nullopt, true},
        E::RelayStatus{"r:7850", std::nullopt, true}, E::RelayStatus{"r:7850", std::nullopt, false}},
       {"Cannot reach the server r:7850: ", "Reachable from other networks through r:7850"}},
      {{E::ControlEnded{99}}, {"Remote control session ended"}},
      {{E::Error{"boom"}}, {"Error: boom"}},
      {{E::Note{"as is"}}, {"as is"}},
      {{E::TransferFailed{"a.txt", "disk full"}}, {"a.txt failed: disk full"}},
      {{E::TransferInterrupted{"a.txt", 5}}, {"Interrupted — reconnect to resume where it stopped"}},
      {{E::Decision{"may view screen", true, true}}, {"Accepted — may view screen"}},
      {{E::Decision{"wrong password", false, true}}, {"Refused — wrong password"}},
      // A long name gives way in the line, so that what happened stays in view.
      {{E::Incoming{std::nullopt, std::string(200, 'x') + "\r\nY", "fp", "12345", {}, {}, {}}},
       {std::string(47, 'x') + "… is asking to connect"}},
      {{E::TransferFailed{"two\nlines.txt", "disk full"}}, {"two lines.txt failed: disk full"}},
  };
  for (const auto& c : cases) {
    AppState s;
    for (auto e : c.events) apply(s, std::move(e), Clock::now());
    EXPECT_EQ(log_of(s), c.log);
  }
  AppState s;
  s.agent_error = "old";
  apply(s, E::Ready{123456789, std::nullopt, "fp", "0.0.0.0:7847", "/in"}, Clock::now());
  EXPECT_EQ(s.device_id, 123456789u);
  EXPECT_FALSE(s.password);
  EXPECT_FALSE(s.agent_error);
  EXPECT_EQ(s.listen_addr, "0.0.0.0:7847");
  apply(s, E::Connected{"54321", "P2P", "x", false}, Clock::now());
  EXPECT_EQ(s.connections, 1u);
  EXPECT_EQ(s.last_code, "54321");
}

TEST(Drain, LogKeepsTheNewest200) {
  AppState s;
  for (int i = 0; i < 250; ++i) apply(s, E::Note{std::to_string(i)}, Clock::now());
  ASSERT_EQ(s.log.size(), 200u);
  EXPECT_EQ(s.log.front(), "249");
  EXPECT_EQ(s.log.back(), "50");
}

TEST(Drain, IncomingNoticesAndDecisions) {
  AppState s;
  const auto t0 = Clock::now();
  apply(s, E::Incoming{std::nullopt, "Ann", "fp", "11111", {}, vl_session::Purpose::Control, {}}, t0);
  apply(s, E::Incoming{std::nullopt, "Bob", "fp", "22222", {}, vl_session::Purpose::Transfer,
                       vl_session::TransferDirection::Download},
        t0);
  ASSERT_TRUE(s.attempt);
  EXPECT_EQ(s.attempt->name, "Bob");
  EXPECT_EQ(s.attempt->purpose_label, "file transfer");
  EXPECT_EQ(s.attempt->action_label, "download files from this computer");
  EXPECT_EQ(log_of(s), (std::vector<std::string>{"Bob is asking to connect", "Ann is asking to connect"}));

  // The agent's decision is the toast's outcome and leaves an outgoing job running.
  const uint64_t own = s.start_job();
  const auto t1 = t0 + 5s;
  apply(s, E::Decision{"may view screen", true, true}, t1);
  ASSERT_TRUE(s.attempt->outcome);
  EXPECT_TRUE(s.attempt->outcome->accepted);
  EXPECT_EQ(s.attempt->at, t1);
  EXPECT_TRUE(s.busy);

  // A partner's answer to this computer's own request ends that request and
  // never becomes the toast's outcome.
  apply(s, E::Decision{"connection refused", false, false}, t1 + 1s, own);
  EXPECT_FALSE(s.busy);
  EXPECT_TRUE(s.attempt->outcome->accepted);
  EXPECT_EQ(s.attempt->at, t1);

  AppState none;
  apply(none, E::Decision{"ok", true, false}, t0, none.start_job());
  EXPECT_FALSE(none.busy);
  EXPECT_FALSE(none.attempt);
}

TEST(Drain, ErrorsOfConnectionsToThisComputerStayInTheLog) {
  AppState s;
  const uint64_t own = s.start_job();
  apply(s, E::Error{"handshake with 127.0.0.1:5000 failed: bad frame", true}, Clock::now());
  EXPECT_TRUE(s.busy);  // the Connect card's own request goes on
  EXPECT_EQ(s.busy_job, own);
  EXPECT_FALSE(s.last_error);
  EXPECT_EQ(log_of(s), std::vector<std::string>{"Error: handshake with 127.0.0.1:5000 failed: bad frame"});
  // The card's own request failing ends it and is shown under the card.
  apply(s, E::Error{"no route"}, Clock::now(), own);
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.last_error, "no route");
}

TEST(Drain, TransferRows) {
  AppState s;
  apply(s, E::TransferProgress{"p.bin", 10, 100, 5}, Clock::now());
  ASSERT_EQ(s.transfers.size(), 1u);
  EXPECT_FALSE(s.transfers[0].received);
  EXPECT_EQ(s.transfers[0].done, 10u);

  // A received file with no size yet takes the verified size.
  apply(s, E::TransferStarted{"r.bin", 0, true}, Clock::now());
  apply(s, E::TransferVerified{"r.bin", "aa", std::filesystem::path("/in/r.bin"), 42}, Clock::now());
  EXPECT_EQ(s.transfers[0].name, "r.bin");
  EXPECT_EQ(s.transfers[0].total, 42u);
  EXPECT_EQ(s.transfers[0].done, 42u);
  EXPECT_EQ(s.transfers[0].state.kind, TransferState::Verified);
  EXPECT_EQ(s.transfers[0].path, std::filesystem::path("/in/r.bin"));

  // A row announced larger than the verified size is shown complete.
  apply(s, E::TransferStarted{"big", 500, false}, Clock::now());
  apply(s, E::TransferVerified{"big", "bb", std::nullopt, 400}, Clock::now());
  EXPECT_EQ(s.transfers[0].done, 500u);
  EXPECT_EQ(s.transfers[0].total, 500u);

  // A resumed transfer is a new row above the interrupted one.
  apply(s, E::TransferStarted{"x", 10, false}, Clock::now());
  apply(s, E::TransferInterrupted{"x", 4}, Clock::now());
  apply(s, E::TransferStarted{"x", 10, false}, Clock::now());
  EXPECT_EQ(s.transfers[0].state.kind, TransferState::InProgress);
  EXPECT_EQ(s.transfers[1].state.kind, TransferState::Interrupted);
  EXPECT_EQ(s.transfers[1].done, 4u);

  // A send's row keeps the stage of its last report, back and forth as the
  // reports go, and a start of the same file begins it afresh.
  using Stage = Event::Stage;
  for (const Stage stage : {Stage::LastChunk, Stage::Awaiting, Stage::Checking, Stage::Sending, Stage::Awaiting}) {
    apply(s, E::TransferProgress{"x", 10, 10, 0, Clock::now(), Event::Pause::Running, stage}, Clock::now());
    EXPECT_EQ(s.transfers[0].stage, stage);
  }
  apply(s, E::TransferStarted{"x", 10, false}, Clock::now());
  EXPECT_EQ(s.transfers[0].stage, Stage::Sending);
}

// The rate a row shows is that of its last few seconds, taken from the
// progress reports the drain applied, each at the instant it was made:
// steady, stalled, moving again.
TEST(Drain, ShownRateIsTheRecentOne) {
  struct Report {
    int ms;
    uint64_t done;
    uint64_t rate;
  };
  // Reports every 250 ms at 10 MB/s from 0 up to `to_ms`, starting at `from_done`.
  auto steady = [](int from_ms, int to_ms, uint64_t from_done) {
    std::vector<Report> out;
    for (int t = from_ms; t <= to_ms; t += 250)
      out.push_back({t, from_done + uint64_t(t - from_ms) * 10'000, 10'000'000});
    return out;
  };
  auto join = [](std::vector<Report> a, const std::vector<Report>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const uint64_t MiB4 = 4u << 20;
  struct Case {
    const char* what;
    std::vector<Report> reports;
    int at_ms;          // when the row is drawn
    uint64_t expected;  // bytes per second
  } cases[] = {
      {"nothing reported yet", {}, 1000, 0},
      {"one report: its own rate", {{250, 5000, 7000}}, 400, 7000},
      {"one report, then quiet for the window", {{250, 5000, 7000}}, 250 + 5000, 0},
      {"steady: the last five seconds", steady(0, 10'000, 0), 10'000, 10'000'000},
      {"steady, drawn between two reports", steady(0, 10'000, 0), 10'100, 9'803'921},
      {"stalled 2.5 s: the rate falls", steady(0, 10'000, 0), 12'500, 6'666'666},
      {"stalled a whole window: nothing moves", steady(0, 10'000, 0), 15'000, 0},
      {"stalled for minutes", steady(0, 10'000, 0), 190'000, 0},
      {"moving again, one report in", join(steady(0, 10'000, 0), {{40'000, 100'002'500, 10'000}}), 40'000, 83},
      {"moving again for a window", join(steady(0, 10'000, 0), steady(40'000, 46'000, 100'000'000)), 46'000,
       10'000'000},
      // A link so slow that one chunk takes 40 s between reports still shows its rate
      // until twice that gap has passed without a report.
      {"slow link between reports", {{0, 0, 0}, {40'000, MiB4, 104'857}, {80'000, 2 * MiB4, 104'857}}, 90'000,
       83'886},
      {"slow link, quiet for twice its gap", {{0, 0, 0}, {40'000, MiB4, 104'857}, {80'000, 2 * MiB4, 104'857}},
       160'000, 0},
  };
  for (const auto& c : cases) {
    AppState s;
    const auto t0 = Clock::now();
    apply(s, E::TransferStarted{"f.bin", 1'000'000'000, false}, t0);
    for (const auto& r : c.reports) {
      const auto made = t0 + std::chrono::milliseconds(r.ms);
      apply(s, E::TransferProgress{"f.bin", r.done, 1'000'000'000, r.rate, made}, made);
    }
    ASSERT_EQ(s.transfers.size(), 1u);
    EXPECT_LE(s.transfers[0].recent.size(), RATE_SAMPLES) << c.what;
    EXPECT_EQ(recent_rate(s.transfers[0].recent, t0 + std::chrono::milliseconds(c.at_ms)), c.expected) << c.what;
  }

  // A job that starts again (a resume) counts its rate afresh.
  AppState s;
  const auto t0 = Clock::now();
  apply(s, E::TransferStarted{"f.bin", 100, true}, t0);
  apply(s, E::TransferProgress{"f.bin", 50, 100, 10, t0 + 1s}, t0 + 1s);
  apply(s, E::TransferInterrupted{"f.bin", 50, true}, t0 + 2s);
  apply(s, E::TransferStarted{"f.bin", 100, true}, t0 + 3s);
  EXPECT_EQ(recent_rate(s.transfers[0].recent, t0 + 3s), 0u);
  apply(s, E::TransferProgress{"f.bin", 60, 100, 4, t0 + 4s}, t0 + 4s);
  EXPECT_EQ(recent_rate(s.transfers[0].recent, t0 + 4s), 4u);
}

// Reports that waited for the window together (a frame late, or one taken
// while the window was idle) are applied in one drain: the rate shown is
// still the one of the instants they were made at, not their bytes divided
// by the moment of the drain. A job at 1 MB/s reporting every 250 ms.
TEST(Drain, ReportsDrainedTogetherShowTheRateTheyWereMadeAt) {
  constexpr uint64_t MB_PER_S = 1'000'000;
  struct Case {
    const char* what;
    std::vector<int> made_ms;  // when each report was made; it says done = ms * 1000 bytes
    int drained_ms;            // one drain takes them all, and the row is drawn then
    uint64_t low, high;        // the rate shown, bytes per second
  };
  const Case cases[] = {
      {"four reports, drained 1 ms after the last", {250, 500, 750, 1000}, 1001, 990'000, MB_PER_S},
      {"two reports at a job's start", {250, 500}, 501, 990'000, MB_PER_S},
      {"reports of a job that then stalled a whole window", {250, 500, 750, 1000}, 6000, 0, 0},
  };
  for (const auto& c : cases) {
    vl_test::TempDir dir;
    Bridge bridge({}, dir / "h.jsonl");
    auto sink = bridge.sink();
    const auto t0 = Clock::now();
    sink(E::TransferStarted{"f.bin", 100 * MB_PER_S, false});
    for (int ms : c.made_ms)
      sink(E::TransferProgress{"f.bin", uint64_t(ms) * 1000, 100 * MB_PER_S, MB_PER_S, t0 + std::chrono::milliseconds(ms)});
    const auto drained = t0 + std::chrono::milliseconds(c.drained_ms);
    bridge.drain(drained);
    const auto rows = bridge.state().lock()->transfers;
    ASSERT_EQ(rows.size(), 1u) << c.what;
    EXPECT_EQ(rows[0].done, uint64_t(c.made_ms.back()) * 1000) << c.what;
    const uint64_t shown = recent_rate(rows[0].recent, drained);
    EXPECT_GE(shown, c.low) << c.what;
    EXPECT_LE(shown, c.high) << c.what;
  }
}

TEST(Drain, ReceivedAndSentRowsOfOneNameStayApart) {
  AppState s;
  const uint64_t send = s.start_job();
  apply(s, E::TransferStarted{"same.txt", 100, false}, Clock::now(), send);
  apply(s, E::TransferStarted{"same.txt", 7, true}, Clock::now());
  ASSERT_EQ(s.transfers.size(), 2u);
  apply(s, E::TransferVerified{"same.txt", "cc", std::filesystem::path("/in/same.txt"), 7}, Clock::now());
  // The agent's received file is verified; this computer's send runs on.
  EXPECT_EQ(s.transfers[0].received, true);
  EXPECT_EQ(s.transfers[0].state.kind, TransferState::Verified);
  EXPECT_EQ(s.transfers[1].state.kind, TransferState::InProgress);
  EXPECT_EQ(s.transfers[1].total, 100u);
  EXPECT_TRUE(s.busy);
  apply(s, E::TransferVerified{"same.txt", "dd", std::nullopt, 100}, Clock::now(), send);
  EXPECT_EQ(s.transfers[1].state.kind, TransferState::Verified);
  EXPECT_FALSE(s.busy);

  // A download's own received file ends the download.
  const uint64_t download = s.start_job();
  apply(s, E::TransferVerified{"d.txt", "ee", std::filesystem::path("/dl/d.txt"), 3}, Clock::now(), download);
  EXPECT_FALSE(s.busy);
}

// Every ending of a received file (verified, failed, interrupted) while a
// send of the same name runs: only the received row ends, and the send keeps
// its row and `busy` until its own ending, which finds its own row. During a
// download, the received file's ending is the download's.
TEST(Drain, EndingsFindTheRowOfTheirDirection) {
  struct Ending {
    const char* what;
    std::function<E(bool incoming)> make;
    TransferState::Kind kind;
  };
  const Ending endings[] = {
      {"verified",
       [](bool in) {
         return E::TransferVerified{"same.txt", "cc", in ? std::optional(std::filesystem::path("/in/same.txt")) : std::nullopt, 7};
       },
       TransferState::Verified},
      {"failed", [](bool in) { return E::TransferFailed{"same.txt", "disk full", in}; }, TransferState::Failed},
      {"interrupted", [](bool in) { return E::TransferInterrupted{"same.txt", 3, in}; }, TransferState::Interrupted},
  };
  for (const auto& received : endings) {
    for (const auto& sent : endings) {
      const std::string what = std::string("received ") + received.what + ", sent " + sent.what;
      AppState s;
      const uint64_t send = s.start_job();
      apply(s, E::TransferStarted{"same.txt", 100, false}, Clock::now(), send);
      apply(s, E::TransferStarted{"same.txt", 7, true}, Clock::now());
      ASSERT_EQ(s.transfers.size(), 2u);
      apply(s, received.make(true), Clock::now());
      ASSERT_EQ(s.transfers.size(), 2u) << what;
      EXPECT_TRUE(s.transfers[0].received) << what;
      EXPECT_EQ(s.transfers[0].state.kind, received.kind) << what;
      EXPECT_EQ(s.transfers[1].state.kind, TransferState::InProgress) << what;
      EXPECT_TRUE(s.busy) << what;

      apply(s, sent.make(false), Clock::now(), send);
      ASSERT_EQ(s.transfers.size(), 2u) << what;
      EXPECT_FALSE(s.transfers[1].received) << what;
      EXPECT_EQ(s.transfers[1].state.kind, sent.kind) << what;
      EXPECT_EQ(s.transfers[0].state.kind, received.kind) << what;
      EXPECT_FALSE(s.busy) << what;
    }
    AppState s;
    const uint64_t download = s.start_job();
    apply(s, E::TransferStarted{"same.txt", 7, true}, Clock::now(), download);
    apply(s, received.make(true), Clock::now(), download);
    EXPECT_FALSE(s.busy) << "a download's own file " << received.what;
    EXPECT_EQ(s.transfers.size(), 1u);
  }
}

// The connect card's own send or download runs while other work ends around
// it: downloads this computer serves, a file a partner uploads, a
// remote-control session's answer and error, the late end of the card's
// former job. None of them frees the card; only the running job's own end
// does. The events go through the bridge's queue, which must carry each
// event's job to the drain.
TEST(Bridge, OnlyTheCardsOwnJobEndsItsBusyState) {
  struct Queued {
    const char* what;
    E event;
    uint64_t job = NO_JOB;
  };
  // The card's jobs, as `start_job` numbers them.
  const uint64_t former = 1, own = 2;
  const Queued others[] = {
      {"a served download starts", E::TransferStarted{"served.bin", 10, false}},
      {"a served download fails", E::TransferFailed{"served.bin", "partner left", false}},
      {"another served download verifies", E::TransferVerified{"other.bin", "aa", std::nullopt, 10}},
      {"a third served download is interrupted", E::TransferInterrupted{"third.bin", 4, false}},
      {"a partner's upload arrives", E::TransferVerified{"up.bin", "bb", std::filesystem::path("/in/up.bin"), 5}},
      {"a remote-control session is accepted", E::Decision{"may view screen", true, false}},
      {"a remote-control session fails", E::Error{"no route to 10.0.0.9"}},
      {"the former job's late end", E::TransferFailed{"old.txt", "connection lost", false}, former},
  };
  struct Case {
    Queued start, end;
  };
  const Case cases[] = {
      {{"own download", E::TransferStarted{"mine.bin", 7, true}, own},
       {"its file verified", E::TransferVerified{"mine.bin", "cc", std::filesystem::path("/dl/mine.bin"), 7}, own}},
      {{"own download", E::TransferStarted{"mine.bin", 7, true}, own},
       {"its file failed", E::TransferFailed{"mine.bin", "disk full", true}, own}},
      {{"own send", E::TransferStarted{"mine.txt", 7, false}, own},
       {"its file failed", E::TransferFailed{"mine.txt", "disk full", false}, own}},
      {{"own send", E::TransferStarted{"mine.txt", 7, false}, own},
       {"its file verified", E::TransferVerified{"mine.txt", "dd", std::nullopt, 7}, own}},
      {{"own send", E::TransferStarted{"mine.txt", 7, false}, own},
       {"its file interrupted", E::TransferInterrupted{"mine.txt", 3, false}, own}},
      {{"own send", E::Note{"looking for the partner"}, own},
       {"its partner refused", E::Decision{"wrong password", false, false}, own}},
      {{"own download", E::Note{"looking for the partner"}, own},
       {"its connection failed", E::Error{"no route"}, own}},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.start.what) + ", " + c.end.what;
    vl_test::TempDir dir;
    Bridge bridge({}, dir / "h.jsonl");
    // Whether the card is busy, and with which job.
    auto busy = [&] {
      auto s = bridge.state().lock();
      return std::pair(s->busy, s->busy_job);
    };
    // The former job went on after its partner's answer freed the card.
    ASSERT_EQ(bridge.state().lock()->start_job(), former);
    bridge.sink(former)(E::Decision{"may send files to you", true, false});
    bridge.drain();
    ASSERT_EQ(busy(), std::pair(false, NO_JOB)) << what;
    ASSERT_EQ(bridge.state().lock()->start_job(), own);
    bridge.sink(c.start.job)(c.start.event);
    for (const auto& o : others) {
      bridge.sink(o.job)(o.event);
      bridge.drain();
      EXPECT_EQ(busy(), std::pair(true, own)) << what << ", after " << o.what;
    }
    // An outgoing error is shown under the card whoever's it is.
    EXPECT_EQ(bridge.state().lock()->last_error, "no route to 10.0.0.9") << what;
    bridge.sink(c.end.job)(c.end.event);
    bridge.drain();
    EXPECT_EQ(busy(), std::pair(false, NO_JOB)) << what;
  }
}

TEST(LockDeathTest, AnExceptionUnderALockStopsTheProgram) {
  Locked<AppState> state;
  EXPECT_DEATH(
      {
        try {
          auto s = state.lock();
          s->note("half done");
          throw std::runtime_error("fault");
        } catch (const std::exception&) {
        }
      },
      "failed while it held a lock of the application");
  // Without a fault the lock is simply released.
  { auto s = state.lock(); }
  EXPECT_TRUE(state.lock()->log.empty());
}

TEST(Drain, ControllersComeAndGo) {
  AppState s;
  auto [sender, outbox] = vl_session::files::host_sender();
  apply(s, E::ControlStarted{"Ann", 7, {}, sender, std::make_shared<std::atomic<bool>>(false)}, Clock::now());
  apply(s, E::ControlStarted{"Bob", 8, {}, sender, std::make_shared<std::atomic<bool>>(false)}, Clock::now());
  apply(s, E::ControlEnded{7}, Clock::now());
  ASSERT_EQ(s.controllers.size(), 1u);
  EXPECT_EQ(s.controllers[0].name, "Bob");
  EXPECT_EQ(s.log.front(), "Remote control session ended");
}

ApprovalPrompt prompt(std::string name) {
  return ApprovalPrompt{std::move(name), {}, "aaaa-bbbb-cccc", "12345", vl_session::Purpose::Control, {}};
}

TEST(Bridge, ApprovalIsAnsweredThroughTheBridge) {
  vl_test::Runtime rt;
  vl_test::TempDir dir;
  Bridge bridge({}, dir / "h.jsonl");
  auto handler = bridge.approval_handler();
  auto first = handler(prompt("Ann"));
  auto second = handler(prompt("Bob"));
  // Ids are taken when the handler is called, in call order.
  std::promise<bool> answer;
  asio::co_spawn(rt.io(), [&]() -> asio::awaitable<void> { answer.set_value(co_await std::move(second)); },
                 asio::detached);
  std::vector<Attempt> approvals;
  for (int i = 0; i < 200 && approvals.empty(); ++i) {
    std::this_thread::sleep_for(5ms);
    bridge.drain();
    approvals = bridge.state().lock()->approvals;
  }
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0].approval_id, 2u);
  EXPECT_EQ(approvals[0].name, "Bob");
  EXPECT_EQ(bridge.state().lock()->log.front(), "Bob is asking to connect");
  bridge.answer_approval(2, true);
  auto fut = answer.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  EXPECT_TRUE(bridge.state().lock()->approvals.empty());
}

TEST(Bridge, AnApprovalTheAgentGaveUpOnLeavesAtTheNextDrain) {
  vl_test::Runtime rt;
  vl_test::TempDir dir;
  Bridge bridge({}, dir / "h.jsonl");
  auto handler = bridge.approval_handler();
  // The agent's own rule: a time limit around the handler's future.
  auto said = rt.run([&]() -> asio::awaitable<bool> {
    auto r = co_await vl_core::async::with_timeout(100ms, handler(prompt("Ann")));
    co_return r && r.value();
  }());
  EXPECT_FALSE(said);
  bridge.drain();
  EXPECT_TRUE(bridge.state().lock()->approvals.empty());
  bridge.answer_approval(1, true);  // too late: no effect
  EXPECT_TRUE(bridge.state().lock()->approvals.empty());
  EXPECT_EQ(bridge.state().lock()->log.front(), "Ann is asking to connect");
}

TEST(Bridge, SinkWritesHistoryAndForwards) {
  vl_test::TempDir dir;
  const auto history = dir / "vlx" / "transfer-history.jsonl";
  Bridge bridge({}, history);
  auto sink = bridge.sink();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([sink, t] {
      for (int i = 0; i < 100; ++i)
        sink(E::TransferFailed{"file-" + std::to_string(t) + "-" + std::to_string(i), std::string(3000, 'x')});
    });
  }
  for (auto& th : threads) th.join();
  sink(E::Note{"not a transfer"});
  bridge.drain();
  EXPECT_EQ(bridge.state().lock()->transfers.size(), 800u);
  // Every line arrived whole: none is mixed with another.
  auto text = vl_core::files::read_whole(history);
  ASSERT_TRUE(text);
  size_t lines = 0, start = 0;
  while (start < text->size()) {
    auto nl = text->find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    auto v = vl_core::json::parse(std::string_view(*text).substr(start, nl - start));
    ASSERT_TRUE(v) << "line " << lines;
    ++lines;
    start = nl + 1;
  }
  EXPECT_EQ(lines, 800u);
}

// What the sink writes to the history file reads back, after a restart, as
// the row read while it ran: direction, size and bytes done alike, for a
// verified or a failed file, sent or received.
TEST(Bridge, HistoryRowsReadAfterARestartAsTheyDidWhileRunning) {
  using app::row_details;
  using app::row_facts;
  using app::row_look;
  constexpr uint64_t MB = 1024 * 1024;
  const std::string root(64, 'b');
  struct Case {
    const char* what;
    std::vector<Event> events;
    std::string details;
  };
  const std::vector<Case> cases = {
      {"a received file failed half-way",
       {E::TransferStarted{"movie.mkv", 100 * MB, true}, E::TransferProgress{"movie.mkv", 50 * MB, 100 * MB, 1},
        E::TransferFailed{"movie.mkv", "disk full", true}},
       "Received  ·  50.0 MB of 100.0 MB"},
      {"a sent file failed half-way",
       {E::TransferStarted{"movie.mkv", 100 * MB, false}, E::TransferProgress{"movie.mkv", 25 * MB, 100 * MB, 1},
        E::TransferFailed{"movie.mkv", "io: Broken pipe", false, 100 * MB}},
       "Sent  ·  25.0 MB of 100.0 MB"},
      {"a send refused before it started",
       {E::TransferFailed{"movie.mkv", "refused", false, 20 * MB}}, "Sent  ·  0 B of 20.0 MB"},
      // Another file's progress, and an earlier attempt of the same name,
      // say nothing of this one's.
      {"a received file failed after another file's progress and an earlier attempt",
       {E::TransferStarted{"a.bin", 10 * MB, true}, E::TransferProgress{"a.bin", 9 * MB, 10 * MB, 1},
        E::TransferInterrupted{"a.bin", 8 * MB, true}, E::TransferStarted{"other", 4 * MB, false},
        E::TransferProgress{"other", 3 * MB, 4 * MB, 1}, E::TransferStarted{"a.bin", 10 * MB, true},
        E::TransferFailed{"a.bin", "disk full", true}},
       "Received  ·  0 B of 10.0 MB"},
      {"a received file verified",
       {E::TransferStarted{"movie.mkv", 100 * MB, true},
        E::TransferVerified{"movie.mkv", root, std::filesystem::path("/in/movie.mkv"), 100 * MB}},
       "Received  ·  100.0 MB"},
      {"a sent file verified",
       {E::TransferStarted{"movie.mkv", 100 * MB, false}, E::TransferVerified{"movie.mkv", root, std::nullopt, 100 * MB}},
       "Sent  ·  100.0 MB"},
  };
  for (const auto& c : cases) {
    vl_test::TempDir dir;
    const auto history = dir / "transfer-history.jsonl";
    Bridge bridge({}, history);
    auto sink = bridge.sink();
    for (const auto& e : c.events) sink(e);
    bridge.drain();
    const Transfer running = bridge.state().lock()->transfers.front();
    const auto read = read_history(history);
    ASSERT_FALSE(read.empty()) << c.what;
    const Transfer& after = read.front();
    const auto now = Clock::now();
    EXPECT_EQ(row_details(row_facts(running, now), false), c.details) << c.what;
    EXPECT_EQ(row_details(row_facts(after, now), false), c.details) << c.what;
    EXPECT_EQ(after.received, running.received) << c.what;
    EXPECT_EQ(after.state, running.state) << c.what;
    EXPECT_EQ(row_look(after).lines, row_look(running).lines) << c.what;
    EXPECT_EQ(row_look(after).bar, row_look(running).bar) << c.what;
  }
}

TEST(Bridge, EventsAfterTheWindowAreDropped) {
  vl_test::TempDir dir;
  EventSink sink;
  {
    Bridge bridge({}, dir / "h.jsonl");
    sink = bridge.sink();
  }
  // The history still gets its line; the event itself goes nowhere.
  sink(E::TransferFailed{"late", "gone"});
  auto text = vl_core::files::read_whole(dir / "h.jsonl");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"name\":\"late\""), std::string::npos);
}

// The window is woken once per queued event, from the queuing thread, and
// the event is there to be drained by then; after the window is gone
// nothing wakes it.
std::atomic<int> wakes{0};
void count_wake() { ++wakes; }

TEST(Bridge, EveryQueuedEventWakesTheWindow) {
  wakes = 0;  // the waker is a plain function: its count outlives each run of the test
  vl_test::Runtime rt;
  vl_test::TempDir dir;
  EventSink late;
  std::future<bool> asked;
  {
    Bridge bridge({}, dir / "h.jsonl");
    bridge.set_waker(&count_wake);
    auto sink = bridge.sink();
    std::thread([sink] {
      sink(E::Note{"one"});
      sink(E::Note{"two"});
    }).join();
    EXPECT_EQ(wakes.load(), 2);
    bridge.drain();
    EXPECT_EQ(bridge.state().lock()->log.front(), "two");
    // An approval question wakes it too. The question is handed to its
    // task, which owns it from then on: it outlives this block.
    auto handler = bridge.approval_handler();
    asked = asio::co_spawn(rt.io(), handler(prompt("Ann")), asio::use_future);
    for (int i = 0; i < 400 && wakes.load() < 3; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(wakes.load(), 3);
    bridge.drain();
    EXPECT_EQ(bridge.state().lock()->approvals.size(), 1u);
    late = bridge.sink();
  }
  // The window's end declines the question it left unanswered, which ends
  // the task before anything it used goes.
  ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(asked.get());
  late(E::Note{"after the window"});
  EXPECT_EQ(wakes.load(), 3);
}

}  // namespace
}  // namespace vlx_desk
