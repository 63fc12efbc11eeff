// Admission against a real agent on 127.0.0.1: credential, permits,
// approval, grants, refusals and the requests dropped unanswered.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "agent_harness.h"
#include "support/lent_conn.h"
#include "support/relay_fixture.h"
#include "vl_proto/control.h"
#include "vl_relay/client.h"
#include "vl_session/agent/relay_loop.h"
#include "vl_session/session/transfer_job.h"
#include "vl_transport/frame.h"

namespace {

using namespace vl_test;
using vl_session::Event;
namespace job = vl_session::session;

std::string text_of(const std::vector<Event>& all, size_t i) {
  if (auto* d = all[i].get_if<Event::Decision>()) return d->text;
  return {};
}

// Kinds in declaration order, by index.
enum Kind : size_t { READY = 0, INCOMING = 3, DECISION = 4, CONTROL_STARTED = 13, CONTROL_ENDED = 14, ERROR = 15 };

TEST(AgentAdmission, RightCodeAndApprovalGrantPerPurpose) {
  AgentUnderTest agent;
  Approver yes(Approver::Mode::Yes);
  std::ofstream(agent.opts.folder.parent_path() / "unused");  // the folder is created by the agent
  agent.start(yes);
  ASSERT_TRUE(std::filesystem::is_directory(agent.opts.folder));
  std::ofstream(agent.opts.folder / "report.pdf", std::ios::binary) << std::string(10000, 'r');

  struct Row {
    Purpose purpose;
    TransferDirection direction;
    std::vector<TransferSummary> items;
    vl_proto::auth::Grants grants;
    const char* decision;
  };
  const Row rows[] = {
      {Purpose::Control, TransferDirection::Download, {}, {true, true, true, false, false},
       "may view screen, keyboard/mouse, send files to you"},
      {Purpose::Transfer, TransferDirection::Upload, {{"a.txt", 5}}, {false, false, true, false, false},
       "may send files to you"},
      {Purpose::Transfer, TransferDirection::Download, {{"report.pdf", 1}}, {false, false, false, true, false},
       "may take files from you"},
  };
  for (const auto& row : rows) {
    auto c = agent.call(request(agent.password(), row.purpose, row.direction, row.items));
    ASSERT_TRUE(c.response) << c.error;
    EXPECT_TRUE(c.response->accepted);
    EXPECT_EQ(c.response->message, "accepted");
    EXPECT_EQ(c.response->grants, row.grants);
    auto d = agent.log.wait_for<Event::Decision>(&row - rows);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->text, row.decision);
    EXPECT_TRUE(d->accepted);
  }
  // The prompt shows the download's real size; the first report the claimed one.
  auto prompts = yes.prompts();
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[2].items.at(0).size, 10000u);
  EXPECT_EQ(prompts[0].display_name, "Caller");
  EXPECT_EQ(prompts[0].code.size(), 5u);
  EXPECT_EQ(prompts[0].fingerprint.size(), 14u);
  auto third = agent.log.wait_for<Event::Incoming>(2);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->items.at(0).size, 1u);
  EXPECT_FALSE(third->approval_id);

  // The control session was hosted with the agent's options and reported from start to end.
  auto started = agent.log.wait_for<Event::ControlStarted>();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->name, "Caller");
  EXPECT_EQ(started->grants, rows[0].grants);
  ASSERT_TRUE(agent.log.wait_for<Event::ControlEnded>());
  EXPECT_EQ(agent.log.wait_for<Event::ControlEnded>()->session_id, started->session_id);
  EXPECT_TRUE(started->stop->load());
  {
    std::lock_guard lock(agent.host.mu);
    ASSERT_EQ(agent.host.seen.size(), 1u);
    const auto& o = agent.host.seen[0];
    EXPECT_EQ(o.fps, 30u);
    EXPECT_TRUE(o.clipboard);
    ASSERT_TRUE(o.files);
    EXPECT_EQ(o.files->dir, agent.opts.folder);
  }

  // Ready first; each request reports Incoming before its Decision.
  auto kinds = agent.log.kinds();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds[0], READY);
  size_t incoming = 0, decisions = 0;
  for (size_t k : kinds) {
    if (k == INCOMING) ++incoming;
    if (k == DECISION) {
      EXPECT_EQ(++decisions, incoming);
    }
  }
}

TEST(AgentAdmission, NoHandlerMeansConsent) {
  AgentUnderTest agent;
  agent.start();
  auto c = agent.call(request(agent.password(), Purpose::Transfer, TransferDirection::Upload));
  ASSERT_TRUE(c.response);
  EXPECT_TRUE(c.response->accepted);
}

TEST(AgentAdmission, WrongCodesAreCountedAndLockAfterFive) {
  AgentUnderTest agent;
  Approver yes(Approver::Mode::Yes);
  agent.start(yes);
  for (int i = 0; i < 5; ++i) {
    auto c = agent.call(request("0000-0000"));
    ASSERT_TRUE(c.response);
    EXPECT_FALSE(c.response->accepted);
    EXPECT_EQ(c.response->message, "the ID or password is not correct");
    EXPECT_FALSE(c.response->grants);
  }
  // Locked: even the right code is refused, the same way.
  auto c = agent.call(request(agent.password()));
  ASSERT_TRUE(c.response);
  EXPECT_FALSE(c.response->accepted);
  EXPECT_EQ(yes.asked(), 0u);
  ASSERT_TRUE(agent.log.wait_for<Event::Decision>(5));
  auto all = agent.log.snapshot();
  size_t decisions = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (!all[i].is<Event::Decision>()) continue;
    ++decisions;
    EXPECT_EQ(text_of(all, i), "refused — the ID or password is not correct");
    EXPECT_TRUE(all[i - 1].is<Event::Incoming>());
  }
  EXPECT_EQ(decisions, 6u);
}

TEST(AgentAdmission, ExpiredCodeIsRefusedLikeAWrongOne) {
  // A code is valid for its lifetime from the agent's start: a call answered
  // within it must be let in, one made after it refused. A machine too busy
  // to answer the first call within the lifetime tries a longer one.
  for (auto lifetime : {1s, 4s, 16s}) {
    SCOPED_TRACE(lifetime.count());
    AgentUnderTest agent;
    Approver yes(Approver::Mode::Yes);
    agent.opts.timing.code_lifetime = lifetime;
    const auto before_start = std::chrono::steady_clock::now();
    agent.start(yes);
    const auto started = std::chrono::steady_clock::now();
    auto fresh = agent.call(request(agent.password(), Purpose::Transfer, TransferDirection::Upload));
    if (std::chrono::steady_clock::now() - before_start >= lifetime && lifetime != 16s) continue;
    ASSERT_TRUE(fresh.response);
    EXPECT_TRUE(fresh.response->accepted);
    std::this_thread::sleep_until(started + lifetime + 200ms);
    auto late = agent.call(request(agent.password()));
    ASSERT_TRUE(late.response);
    EXPECT_FALSE(late.response->accepted);
    EXPECT_EQ(late.response->message, "the ID or password is not correct");
    EXPECT_EQ(yes.asked(), 1u);
    auto d = agent.log.wait_for<Event::Decision>(1);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->text, "refused — the ID or password is not correct");
    EXPECT_EQ(agent.log.count<Event::Incoming>(), 2u);
    return;
  }
}

// One step of a send as the agent sees it: who asks, for what, and whether
// the person was asked for it.
struct SendStep {
  const char* what;
  char device;
  std::vector<TransferSummary> items;
  bool accepted;
  size_t asked_after;  // prompts so far, this one included
  std::string password = {};  // empty: the code the agent showed at start
  Purpose purpose = Purpose::Transfer;
};

// Walks the steps against the agent; each device has one key throughout. A
// caller turned away for a moment while the connection before it still holds
// its permit asks again.
void walk(AgentUnderTest& agent, Approver& approver, const std::vector<SendStep>& steps,
          std::map<char, vl_core::crypto::Key32>& devices, const std::string& shown) {
  for (const auto& step : steps) {
    if (!devices.count(step.device)) devices[step.device] = fresh_key();
    std::optional<Auth::Response> answer;
    for (int tries = 0; tries < 100; ++tries) {
      auto c = agent.call(request(step.password.empty() ? shown : step.password, step.purpose,
                                  TransferDirection::Upload, step.items),
                          devices[step.device]);
      ASSERT_TRUE(c.response) << step.what << ": " << c.error;
      answer = c.response;
      if (answer->message.find("already has") == std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(answer->accepted, step.accepted) << step.what << ": " << answer->message;
    EXPECT_EQ(approver.asked(), step.asked_after) << step.what;
  }
}

TEST(AgentAdmission, AnAcceptedSendAdmitsItsNamedFilesOnceFromItsDevice) {
  AgentUnderTest agent;
  Approver yes(Approver::Mode::Yes);
  agent.opts.timing.send_gap = 1s;
  agent.start(yes);
  std::map<char, vl_core::crypto::Key32> devices;
  walk(agent, yes,
       {
           {"an older caller's one-file request is asked", 'C', {{"x.txt", 1}}, true, 1},
           {"and so is its next one", 'C', {{"y.txt", 1}}, true, 2},
           {"a send's first request is asked for all its files", 'A',
            {{"a.txt", 1}, {"b.txt", 2}, {"c.txt", 3}, {"d.txt", 4}}, true, 3},
           {"a named file follows without asking", 'A', {{"b.txt", 2}}, true, 3},
           {"but only once", 'A', {{"b.txt", 2}}, true, 4},
           {"another size is asked", 'A', {{"c.txt", 99}}, true, 5},
           {"another device is asked", 'B', {{"c.txt", 3}}, true, 6},
           {"the first file came on the first connection", 'A', {{"a.txt", 1}}, true, 7},
           {"two files at once are a new send, asked", 'A', {{"c.txt", 3}, {"d.txt", 4}}, true, 8},
           {"remote control is asked", 'A', {}, true, 9, "", Purpose::Control},
           {"a named file still follows", 'A', {{"c.txt", 3}}, true, 9},
       },
       devices, agent.password());
  // The prompt of the send showed all its files, as for any request of several.
  auto prompts = yes.prompts();
  ASSERT_GE(prompts.size(), 3u);
  EXPECT_EQ(prompts[2].items.size(), 4u);
  // Once no connection of the send has come for longer than the gap, it is over.
  std::this_thread::sleep_for(2500ms);
  walk(agent, yes, {{"after the send, a named file is asked", 'A', {{"d.txt", 4}}, true, 10}}, devices,
       agent.password());
}

TEST(AgentAdmission, AnAcceptedSendOutlivesTheCodeItWasAcceptedWith) {
  AgentUnderTest agent;
  Approver yes(Approver::Mode::Yes);
  agent.opts.timing.code_lifetime = 1500ms;
  agent.opts.timing.send_gap = 20s;
  agent.start(yes);
  const auto started = std::chrono::steady_clock::now();
  std::map<char, vl_core::crypto::Key32> devices;
  walk(agent, yes, {{"the send is asked", 'A', {{"a.txt", 1}, {"b.txt", 2}, {"c.txt", 3}}, true, 1}}, devices,
       agent.password());
  std::this_thread::sleep_until(started + 1700ms);
  walk(agent, yes,
       {
           {"the code has expired for another device", 'B', {{"b.txt", 2}}, false, 1},
           {"and for anything but the send's uploads", 'A', {}, false, 1, "", Purpose::Control},
           {"a named file follows on the send's code", 'A', {{"b.txt", 2}}, true, 1},
           {"the next group of the send is asked on it", 'A', {{"e.txt", 5}, {"f.txt", 6}, {"g.txt", 7}}, true, 2},
           {"and its files follow", 'A', {{"f.txt", 6}}, true, 2},
           {"as do the first group's", 'A', {{"c.txt", 3}}, true, 2},
           {"another password is refused", 'A', {{"g.txt", 7}}, false, 2, "1234-5678"},
           {"and took nothing from the send", 'A', {{"g.txt", 7}}, true, 2},
       },
       devices, agent.password());
}

// After a send was accepted, its password lets in its named files and, asked
// again, a further group of it; nothing else from its device skips today's
// check: not once the code has rotated, not after another device burnt the
// code, not during a lockout of the unattended password.
TEST(AgentAdmission, AnAcceptedSendsPasswordLetsInOnlyTheSendsFiles) {
  struct Scenario {
    const char* what;
    std::function<void(AgentUnderTest&)> configure;
    std::function<void(AgentUnderTest&)> meanwhile;  // after the send was accepted
    std::vector<SendStep> steps;
  };
  const std::vector<TransferSummary> group = {{"a.txt", 1}, {"b.txt", 2}, {"c.txt", 3}, {"d.txt", 4}};
  const std::vector<TransferSummary> further = {{"e.txt", 5}, {"f.txt", 6}};
  auto miss_five = [](AgentUnderTest& agent, const std::string& wrong) {
    const auto other = fresh_key();
    for (int i = 0; i < 5; ++i) {
      auto c = agent.call(request(wrong, Purpose::Transfer, TransferDirection::Upload, {{"z.txt", 1}}), other);
      ASSERT_TRUE(c.response);
      ASSERT_FALSE(c.response->accepted);
    }
  };
  const std::vector<Scenario> scenarios = {
      {"the code has rotated four times",
       // Long enough for the first send, on the code shown at the start, to
       // be answered before the first rotation on a loaded machine.
       [](AgentUnderTest& a) { a.opts.timing.rotation = 3s; },
       [](AgentUnderTest& a) {
         ASSERT_TRUE(eventually([&] { return a.log.count<Event::PasswordRotated>() >= 4; }, 40s));
       },
       {
           {"an unnamed file on the send's code is refused", 'A', {{"y.txt", 1}}, false, 1},
           {"as is an upload naming nothing", 'A', {}, false, 1},
           {"a named file follows on it", 'A', {{"b.txt", 2}}, true, 1},
           {"a further group is asked on it", 'A', further, true, 2},
           {"and its files follow", 'A', {{"f.txt", 6}}, true, 2},
       }},
      {"another device burnt the code",
       [](AgentUnderTest&) {},
       [&](AgentUnderTest& a) { miss_five(a, "0000-0000"); },
       {
           {"another device's right code is refused", 'C', {{"z.txt", 1}}, false, 1},
           {"an unnamed file on the send's code is refused", 'A', {{"y.txt", 1}}, false, 1},
           {"a further group is refused", 'A', further, false, 1},
           {"a named file follows", 'A', {{"b.txt", 2}}, true, 1},
       }},
      {"the unattended password is locked out",
       [](AgentUnderTest& a) {
         a.opts.unattended = vl_core::UnattendedPassword{argon2_hash("open sesame")};
         a.opts.timing.unattended_lock = 30s;
       },
       [&](AgentUnderTest& a) { miss_five(a, "wrong"); },
       {
           {"another device's right password is refused", 'C', {{"z.txt", 1}}, false, 1},
           {"an unnamed file on the send's password is refused", 'A', {{"y.txt", 1}}, false, 1},
           {"a further group is refused", 'A', further, false, 1},
           {"a named file follows", 'A', {{"b.txt", 2}}, true, 1},
       }},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.what);
    AgentUnderTest agent;
    Approver yes(Approver::Mode::Yes);
    agent.opts.timing.send_gap = 30s;
    sc.configure(agent);
    agent.start(yes);
    const std::string password = agent.opts.unattended ? "open sesame" : agent.password();
    std::map<char, vl_core::crypto::Key32> devices;
    walk(agent, yes, {{"the send is asked", 'A', group, true, 1}}, devices, password);
    sc.meanwhile(agent);
    walk(agent, yes, sc.steps, devices, password);
  }
}

// A claim is shown as the send was accepted: under the accepted name and with
// the code the person compared, whatever name it gives and whatever its own
// handshake made.
TEST(AgentAdmission, AClaimIsShownUnderTheNameAndCodeThatWereAccepted) {
  AgentUnderTest agent;
  Approver yes(Approver::Mode::Yes);
  agent.opts.timing.send_gap = 30s;
  agent.start(yes);
  const auto device = fresh_key();
  auto first = agent.call(
      request(agent.password(), Purpose::Transfer, TransferDirection::Upload, {{"a.txt", 1}, {"b.txt", 2}, {"c.txt", 3}}),
      device);
  ASSERT_TRUE(first.response && first.response->accepted);
  ASSERT_EQ(yes.asked(), 1u);
  const std::string accepted_code = yes.prompts()[0].code;
  const std::pair<const char*, TransferSummary> claims[] = {{"Your Bank", {"b.txt", 2}}, {"Caller", {"c.txt", 3}}};
  for (const auto& [name, item] : claims) {
    auto r = request(agent.password(), Purpose::Transfer, TransferDirection::Upload, {item});
    r.display_name = name;
    auto claim = agent.call(r, device);
    ASSERT_TRUE(claim.response && claim.response->accepted) << name;
  }
  EXPECT_EQ(yes.asked(), 1u);
  const auto incoming = agent.log.of<Event::Incoming>();
  ASSERT_EQ(incoming.size(), 3u);
  for (const auto& e : incoming) {
    EXPECT_EQ(e.name, "Caller");
    EXPECT_EQ(e.code, accepted_code);
  }
}

// The password of a send is compared as the check reads it: a one-time code
// by its letters and digits, an unattended password exactly as typed.
TEST(AgentAdmission, ASendsPasswordIsComparedAsTheCheckReadsIt) {
  using vl_session::agent::AdmittedSends;
  const vl_core::crypto::Key32 device = fresh_key();
  const TransferSummary b{"b.txt", 2};
  struct Case {
    bool exact;
    std::string accepted, claimed;
    bool taken;
  };
  const Case cases[] = {
      {false, "1234-5678", "12345678" + std::string(1 << 20, ' '), true},
      {false, "1234-5678", "1234-5679", false},
      {true, "open sesame", "open sesame", true},
      {true, "open sesame", "open sesame ", false},
      {true, "open sesame", "OPEN SESAME", false},
  };
  for (const auto& c : cases) {
    AdmittedSends sends(c.exact);
    auto hold = sends.admit(device, c.accepted, "Caller", "01234", {b}, 10s);
    EXPECT_EQ(sends.claim(device, c.claimed, b).has_value(), c.taken) << c.accepted << " / " << c.claimed.size();
  }
}

TEST(AgentAdmission, DeclinedAndUnansweredApprovalsAreRefused) {
  for (auto mode : {Approver::Mode::No, Approver::Mode::Never}) {
    AgentUnderTest agent;
    Approver approver(mode);
    agent.start(approver);
    const auto t0 = std::chrono::steady_clock::now();
    auto c = agent.call(request(agent.password()));
    ASSERT_TRUE(c.response);
    EXPECT_FALSE(c.response->accepted);
    EXPECT_EQ(c.response->message, "the person at the other computer declined or did not respond");
    auto d = agent.log.wait_for<Event::Decision>();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->text, "declined locally");
    if (mode == Approver::Mode::Never) {
      EXPECT_GE(std::chrono::steady_clock::now() - t0, agent.opts.timing.approval);
      EXPECT_EQ(approver.withdrawn(), 1);  // the question was taken back
    }
    EXPECT_EQ(agent.log.count<Event::ControlStarted>(), 0u);
  }
}

// A caller that goes while the person is still deciding takes its question
// with it: the prompt is withdrawn at once (not after the approval's time
// limit), the local notice ends, and nothing was admitted. A caller that
// talks before its answer has not waited for it either.
TEST(AgentAdmission, ACallerThatLeavesWhileThePersonDecidesTakesTheQuestionBack) {
  struct Case {
    const char* name;
    Purpose purpose;
    bool speaks;  // writes a byte instead of closing
  };
  const Case cases[] = {
      {"remote control, the caller closes", Purpose::Control, false},
      {"a send, the caller closes", Purpose::Transfer, false},
      {"remote control, the caller talks out of turn", Purpose::Control, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentUnderTest agent;
    Approver approver(Approver::Mode::Never);
    agent.start(approver, 60s);
    std::vector<TransferSummary> items;
    if (c.purpose == Purpose::Transfer) items.push_back({"a.txt", 3});
    auto conn = agent.run(ask_only(agent.at(), request(agent.password(), c.purpose, TransferDirection::Upload, items)));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(eventually([&] { return approver.asked() == 1; }));
    EXPECT_EQ(approver.withdrawn(), 0);
    const auto left = std::chrono::steady_clock::now();
    if (c.speaks) {
      const uint8_t byte = 1;
      auto early = [](vl_transport::SecureConn& sc, uint8_t b) -> asio::awaitable<bool> {
        auto ec = co_await sc.writer->write_all(std::span<const uint8_t>(&b, 1));
        if (!ec) ec = co_await sc.writer->flush();
        co_return !ec;
      };
      ASSERT_TRUE(agent.run(early(*conn, byte)));
    } else {
      conn.reset();
    }
    ASSERT_TRUE(eventually([&] { return approver.withdrawn() == 1; }, 5000ms)) << "the question stayed";
    EXPECT_LT(std::chrono::steady_clock::now() - left, 2s);
    auto d = agent.log.wait_for<Event::Decision>();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->text, "cancelled by the caller");
    EXPECT_FALSE(d->accepted);
    EXPECT_TRUE(d->incoming);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(agent.log.count<Event::Decision>(), 1u);
    EXPECT_EQ(agent.log.count<Event::ControlStarted>(), 0u);
    EXPECT_EQ(agent.log.count<Event::TransferStarted>(), 0u);
  }
}

TEST(AgentAdmission, SixthCallerRefusedWhileFiveHoldPermits) {
  AgentUnderTest agent;
  Approver gate(Approver::Mode::Gate);
  agent.start(gate, 20s);
  std::vector<std::future<Call>> waiting;
  for (int i = 0; i < 5; ++i)
    waiting.push_back(std::async(std::launch::async, [&] { return agent.call(request(agent.password())); }));
  ASSERT_TRUE(eventually([&] { return gate.asked() == 5; }));

  auto sixth = agent.call(request(agent.password()));
  ASSERT_TRUE(sixth.response);
  EXPECT_FALSE(sixth.response->accepted);
  EXPECT_EQ(sixth.response->message, "this computer already has 5 connections; try again when one of them ends");
  EXPECT_EQ(gate.asked(), 5u);  // refused without a prompt
  auto d = agent.log.wait_for<Event::Decision>();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->text, "refused — already 5 connections to this computer");

  gate.open();
  std::vector<Call> admitted;
  for (auto& f : waiting) {
    admitted.push_back(f.get());
    ASSERT_TRUE(admitted.back().response);
    EXPECT_TRUE(admitted.back().response->accepted);
  }
  // Five running sessions hold their permits as pending prompts did.
  auto seventh = agent.call(request(agent.password()));
  ASSERT_TRUE(seventh.response);
  EXPECT_FALSE(seventh.response->accepted);
  EXPECT_EQ(gate.asked(), 5u);
  // Each host session ends when its viewer leaves; then a permit is free again.
  admitted.clear();
  ASSERT_TRUE(agent.log.wait([](auto& all) { return EventLog::count_in<Event::ControlEnded>(all) == 5; }));
  auto again = agent.call(request(agent.password(), Purpose::Transfer, TransferDirection::Upload));
  ASSERT_TRUE(again.response);
  EXPECT_TRUE(again.response->accepted);
}

const std::string ALL_TAKEN = "this computer already has 5 connections; try again when one of them ends";
const std::string DEVICE_FULL =
    "this computer already has 4 connections from your device, the most one device may have; try again when one "
    "of them ends";

// Admitted, sends the first chunk of `src` and then nothing, the connection
// kept open in the call it returns.
asio::awaitable<Call> send_then_pause(asio::ip::tcp::endpoint to, std::vector<uint8_t> req, vl_core::crypto::Key32 key,
                                      std::filesystem::path src) {
  Call out = co_await call_raw(to, std::move(req), key);
  if (!out.response || !out.response->accepted) co_return out;
  auto& c = *out.conn;
  job::SendOpts opts;
  opts.chunk_size = 1 << 20;
  opts.fail_after = 1;
  const vl_session::EventSink quiet;
  // Named first: g++ 12 mishandles class temporaries passed to coroutines.
  auto lent = lend(c.peer, *c.reader, *c.writer);
  auto sent = co_await job::run_sender(std::move(lent), src, opts, quiet);
  if (!sent) out.error = sent.error().full_text();
  co_return out;
}

// Admitted for a download, asks for every chunk and then reads nothing more,
// the connection kept open in the call it returns.
asio::awaitable<Call> download_then_pause(asio::ip::tcp::endpoint to, std::vector<uint8_t> req,
                                          vl_core::crypto::Key32 key) {
  using vl_proto::control::Control;
  namespace frame = vl_transport::frame;
  Call out = co_await call_raw(to, std::move(req), key);
  if (!out.response || !out.response->accepted) co_return out;
  auto& c = *out.conn;
  auto hello = co_await frame::read_frame(*c.reader);
  if (!hello.ok()) co_return out;
  const Control reply = Control::Hello{1, "job-local", "x"};
  if (auto wrote = co_await frame::write_control(*c.writer, reply); !wrote.ok()) co_return out;
  auto offer = co_await frame::read_frame(*c.reader);
  if (!offer.ok()) co_return out;
  const Control ask = Control::ResumeRequest{1, std::string(64, 'e'), 0, std::string(64, '0'), std::nullopt};
  (void)co_await frame::write_control(*c.writer, ask);
  co_return out;
}

// Asks through the relay server at `relay` for the agent registered as `id`.
asio::awaitable<Call> call_through(std::string relay, uint32_t id, std::vector<uint8_t> req,
                                   vl_core::crypto::Key32 key) {
  Call out;
  auto relayed = co_await vl_relay::client::connect(relay, id);
  if (!relayed) {
    out.error = relayed.error().full_text();
    co_return out;
  }
  auto conn = vl_transport::tcp::from_stream(std::move(relayed).value(), vl_transport::Route::Relay);
  if (!conn) {
    out.error = conn.error().message();
    co_return out;
  }
  vl_transport::Conn tcp = std::move(conn).value();
  co_return co_await call_on(std::move(tcp), std::move(req), key);
}

// The connections of one device (the key it proved) hold at most four of
// the five permits, whatever they are for and however they came, so another
// device always finds one; the device's next request is told why it is
// refused, and a refused claim stays the send's.
TEST(AgentAdmission, OneDeviceHoldsAtMostFourOfTheFivePermits) {
  enum class Way { Control, ControlByRelay, Send, Claim, Download };
  struct Row {
    const char* what;
    std::vector<Way> held;  // the device's four; the first is the one that ends
    Way fifth;
  };
  const Row rows[] = {
      {"four remote-control sessions", {Way::Control, Way::Control, Way::Control, Way::Control}, Way::Control},
      {"a send accepted once and three of its claims", {Way::Send, Way::Claim, Way::Claim, Way::Claim}, Way::Claim},
      {"downloads, a send and a session through the relay",
       {Way::Download, Way::Send, Way::ControlByRelay, Way::Download},
       Way::Download},
      {"the fifth through the relay", {Way::Control, Way::Download, Way::Send, Way::Claim}, Way::ControlByRelay},
  };
  TempDir local;
  std::vector<TransferSummary> items;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "part" + std::to_string(i) + ".bin";
    std::vector<uint8_t> data((1 << 20) + 1, static_cast<uint8_t>(i));  // two chunks of 1 MiB
    write_file(local.path() / name, data);
    items.push_back({name, data.size()});
  }
  // Large enough that its sender is still writing while its caller reads nothing.
  std::vector<uint8_t> big(32 << 20);
  std::mt19937 rng(5);
  for (auto& b : big) b = static_cast<uint8_t>(rng());
  write_file(local.path() / "big.bin", big);
  big = {};

  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    RelayFixture relay;
    AgentUnderTest agent;
    Approver yes(Approver::Mode::Yes);
    agent.opts.relay = relay.address();
    agent.opts.relay_loop = [](std::string server, uint32_t id, vl_session::agent::Sessions s) {
      vl_session::agent::RelayLoopTiming t;
      t.backoff_start = 50ms;
      t.backoff_max = 200ms;
      return vl_session::agent::relay_loop(std::move(server), id, std::move(s), t);
    };
    agent.start(yes, 20s);
    ASSERT_TRUE(agent.log.wait([](const std::vector<Event>& all) {
      for (const auto& e : all)
        if (auto* s = e.get_if<Event::RelayStatus>(); s && s->reachable) return true;
      return false;
    }));
    std::filesystem::create_hard_link(local.path() / "big.bin", agent.opts.folder / "big.bin");
    const auto device = fresh_key();
    size_t claimed = 0;
    auto open = [&](Way way) -> Call {
      using P = Purpose;
      using D = TransferDirection;
      switch (way) {
        case Way::Control:
          return agent.call(request(agent.password()), device);
        case Way::ControlByRelay:
          return agent.run(
              call_through(relay.address(), agent.ready.device_id, encoded(request(agent.password())), device));
        case Way::Send:
          claimed = 0;
          return agent.run(send_then_pause(agent.at(), encoded(request(agent.password(), P::Transfer, D::Upload, items)),
                                           device, local.path() / items[0].path));
        case Way::Claim: {
          const auto& item = items[claimed + 1];
          Call c = agent.run(send_then_pause(
              agent.at(), encoded(request(agent.password(), P::Transfer, D::Upload, {item})), device,
              local.path() / item.path));
          if (c.response && c.response->accepted) ++claimed;
          return c;
        }
        case Way::Download:
          return agent.run(download_then_pause(
              agent.at(), encoded(request(agent.password(), P::Transfer, D::Download, {{"big.bin", 0}})), device));
      }
      return {};
    };
    auto refused_with = [&](const Call& c, const std::string& message) {
      ASSERT_TRUE(c.response) << c.error;
      EXPECT_FALSE(c.response->accepted);
      EXPECT_EQ(c.response->message, message);
    };

    std::vector<Call> held;
    for (Way way : row.held) {
      held.push_back(open(way));
      ASSERT_TRUE(held.back().response && held.back().response->accepted) << held.back().error;
      ASSERT_EQ(held.back().error, "");
    }
    const size_t asked = yes.asked();

    // The device's fifth is refused at once, without asking, and says why.
    const Call fifth = open(row.fifth);
    refused_with(fifth, DEVICE_FULL);
    EXPECT_EQ(yes.asked(), asked);
    const auto decisions = agent.log.of<Event::Decision>();
    ASSERT_FALSE(decisions.empty());
    EXPECT_EQ(decisions.back().text, "refused — already 4 connections from that device, the most one device may have");
    EXPECT_FALSE(decisions.back().accepted);

    // Another device takes the fifth permit; then the computer is full for everyone.
    const Call other = agent.call(request(agent.password()), fresh_key());
    ASSERT_TRUE(other.response) << other.error;
    EXPECT_TRUE(other.response->accepted) << other.response->message;
    refused_with(agent.call(request(agent.password()), fresh_key()), ALL_TAKEN);

    // One of the device's connections ends: it is admitted again (a refused
    // claim still belongs to its send, so it is not asked for)...
    held.erase(held.begin());
    const size_t asked_before = yes.asked();
    Call again;
    ASSERT_TRUE(eventually([&] {
      again = open(row.fifth);
      return again.response && again.response->accepted;
    }, 20000ms)) << (again.response ? again.response->message : again.error);
    if (row.fifth == Way::Claim) {
      EXPECT_EQ(yes.asked(), asked_before);
    }
    // ... up to its four again, and the computer is full again.
    refused_with(open(Way::Control), DEVICE_FULL);
    refused_with(agent.call(request(agent.password()), fresh_key()), ALL_TAKEN);
  }
}

TEST(AgentAdmission, FilesAndUnavailableDownloadsAreRefused) {
  AgentUnderTest agent;
  agent.start();
  std::filesystem::create_directories(agent.opts.folder / "sub");
  struct Row {
    Auth::Request req;
    const char* answer;
  };
  const Row rows[] = {
      {request(agent.password(), Purpose::Files), "this agent does not support the remote file manager yet"},
      {request(agent.password(), Purpose::Transfer, TransferDirection::Download, {{"missing.bin", 1}}),
       "the requested file is unavailable"},
      {request(agent.password(), Purpose::Transfer, TransferDirection::Download, {{"sub", 1}}),
       "the requested file is unavailable"},
      {request(agent.password(), Purpose::Transfer, TransferDirection::Download, {{"..\\x", 1}}),
       "the requested file is unavailable"},
      {request(agent.password(), Purpose::Transfer, TransferDirection::Download, {{"/etc/passwd", 1}}),
       "the requested file is unavailable"},
  };
  for (const auto& r : rows) {
    auto c = agent.call(r.req);
    ASSERT_TRUE(c.response) << r.answer;
    EXPECT_FALSE(c.response->accepted);
    EXPECT_EQ(c.response->message, r.answer);
  }
}

// GCC 12 wrongly calls the coroutine frames below mismatched: Asio takes them with aligned_alloc and frees them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Requests that break the protocol get no answer and cost no attempt.
TEST(AgentAdmission, BrokenRequestsAreDroppedUnanswered) {
  AgentUnderTest agent;
  // The largest body takes a while to cross a busy machine; no request here
  // is meant to run out of time.
  agent.opts.timing.handshake = 60s;
  agent.opts.timing.auth_read = 60s;
  agent.start();
  auto le = [](uint32_t n) {
    return std::vector<uint8_t>{uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
  };
  auto with_body = [&](std::string body) {
    auto v = le(static_cast<uint32_t>(body.size()));
    v.insert(v.end(), body.begin(), body.end());
    return v;
  };
  Auth::Response resp{true, "x", std::nullopt, std::nullopt};
  auto long_name = request("0000-0000");
  long_name.display_name = std::string(121, 'n');
  auto long_path = request("0000-0000", Purpose::Transfer, TransferDirection::Upload, {{std::string(1025, 'p'), 1}});
  auto many = request("0000-0000", Purpose::Transfer, TransferDirection::Upload,
                      std::vector<TransferSummary>(513, TransferSummary{"f", 1}));
  auto two = request(agent.password(), Purpose::Transfer, TransferDirection::Download, {{"a", 1}, {"b", 1}});
  struct Row {
    std::vector<uint8_t> bytes;
    std::string error;
  };
  const Row rows[] = {
      {le(4194305), "oversized auth message"},
      {with_body(std::string(4194304, ' ')), ""},  // the largest body is read, then fails to decode
      {with_body("{not json"), ""},
      {Auth(resp).encode().value(), "expected an auth request, got " + Auth(resp).debug()},
      {le(10), "early eof"},  // the length, then the end of the stream
      {encoded(long_name), "authentication request exceeds safe display limits"},
      {encoded(many), "authentication request exceeds safe display limits"},
      {encoded(long_path), "authentication request contains an overlong path"},
      {encoded(two), "download mode currently requires exactly one file"},
  };
  for (const auto& r : rows) {
    const size_t errors_before = agent.log.count<Event::Error>();
    Call c;
    if (r.error == "early eof") {
      c = agent.run([&]() -> asio::awaitable<Call> {
        auto tcp = co_await vl_transport::tcp::connect(agent.at());
        auto sec = co_await vl_transport::secure::connect(std::move(tcp).value(), fresh_key());
        co_await sec.value().writer->write_all(r.bytes);
        co_await sec.value().writer->flush();
        co_await sec.value().writer->shutdown();
        std::array<uint8_t, 1> b{};
        auto [ec, n] = co_await sec.value().reader->read_some(b);
        Call out;
        if (n) out.response.emplace();
        co_return out;
      }(), 60s);
    } else {
      c = agent.run(call_raw(agent.at(), r.bytes), 60s);
    }
    EXPECT_FALSE(c.response) << r.error;
    ASSERT_TRUE(agent.log.wait([&](auto& all) { return EventLog::count_in<Event::Error>(all) == errors_before + 1; }, 60s))
        << r.error;
    auto err = agent.log.wait_for<Event::Error>(errors_before);
    EXPECT_EQ(err->text.rfind("session ended with an error: ", 0), 0u) << err->text;
    if (r.bytes.size() > 4194304) {
      EXPECT_NE(err->text.find("EOF"), std::string::npos) << err->text;
    }
    if (!r.error.empty()) {
      EXPECT_EQ(err->text, "session ended with an error: " + r.error);
    }
  }
  // The five wrong passwords inside broken requests were never counted.
  EXPECT_EQ(agent.log.count<Event::Decision>(), 0u);
  auto ok = agent.call(request(agent.password()));
  ASSERT_TRUE(ok.response);
  EXPECT_TRUE(ok.response->accepted);
}

TEST(AgentAdmission, SilentCallerTimesOutWithoutHoldingAPermit) {
  AgentUnderTest agent;
  agent.opts.timing.auth_read = 300ms;
  agent.start();
  auto c = agent.run(call_raw(agent.at(), {}));
  EXPECT_FALSE(c.response);
  auto err = agent.log.wait_for<Event::Error>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "session ended with an error: authentication timed out");
}

// The length and the body each have their own period.
TEST(AgentAdmission, SlowCallerHasOnePeriodForTheLengthAndOneForTheBody) {
  AgentUnderTest agent;
  agent.opts.timing.auth_read = 400ms;
  agent.start();
  const auto bytes = encoded(request(agent.password(), Purpose::Transfer, TransferDirection::Upload));
  auto slow = [&](bool send_body) -> asio::awaitable<Call> {
    auto tcp = co_await vl_transport::tcp::connect(agent.at());
    auto sec = co_await vl_transport::secure::connect(std::move(tcp).value(), fresh_key());
    auto& c = sec.value();
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(250ms);
    co_await t.async_wait(asio::use_awaitable);
    co_await c.writer->write_all(std::span(bytes).first(4));
    co_await c.writer->flush();
    t.expires_after(250ms);
    co_await t.async_wait(asio::use_awaitable);
    if (send_body) {
      co_await c.writer->write_all(std::span(bytes).subspan(4));
      co_await c.writer->flush();
    }
    Call out;
    std::array<uint8_t, 4> len{};
    auto ec = co_await vl_transport::read_exact(*c.reader, len);
    if (!ec) out.response.emplace();
    co_return out;
  };
  EXPECT_TRUE(agent.run(slow(true)).response);  // 500 ms in all, each part in time
  EXPECT_FALSE(agent.run(slow(false)).response);
  EXPECT_TRUE(agent.log.wait([](auto& all) {
    for (auto& e : all)
      if (auto* err = e.template get_if<Event::Error>();
          err && err->text == "session ended with an error: authentication timed out")
        return true;
    return false;
  }));
}
#pragma GCC diagnostic pop

TEST(AgentAdmission, HandshakeHasItsTimeLimit) {
  AgentUnderTest agent;
  agent.opts.timing.handshake = 300ms;
  agent.start();
  auto local = agent.run([&]() -> asio::awaitable<std::string> {
    auto tcp = co_await vl_transport::tcp::connect(agent.at());
    auto& c = tcp.value();
    // Hold the connection open, silent, until the agent gives up on it.
    std::array<uint8_t, 1> b{};
    co_await c.reader->read_some(b);
    co_return "";
  }());
  auto err = agent.log.wait_for<Event::Error>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text.rfind("handshake with 127.0.0.1:", 0), 0u) << err->text;
  EXPECT_EQ(err->text.substr(err->text.size() - 10), " timed out");
}

}  // namespace
