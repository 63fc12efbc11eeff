// A send through the relay fixture to a real agent on 127.0.0.1, the
// relay's leg to the agent slow. The relay's computer acknowledges every
// byte long before the agent has it: the sender must not take that for the
// partner's word, neither on its row nor when the relay goes away.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "connect_caller.h"
#include "support/loopback.h"
#include "support/relay_fixture.h"
#include "support/text_files.h"
#include "vl_session/agent/relay_loop.h"
#include "vl_session/connect/connect.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vl_session::Event;
using vl_session::session::Delivered;
namespace cn = vl_session::connect;

namespace {

using vl_test::Caller;
using vl_test::with_relay;

bool said_after_the_chunks(const Event::TransferProgress& p) {
  return p.stage != Event::Stage::Sending && p.stage != Event::Stage::LastChunk;
}

bool ended_as_incoming(const std::vector<Event>& all, const std::string& name) {
  for (const auto& e : all) {
    if (const auto* i = e.get_if<Event::TransferInterrupted>(); i && i->incoming && i->name == name) return true;
    if (const auto* f = e.get_if<Event::TransferFailed>(); f && f->incoming && f->name == name) return true;
    if (const auto* v = e.get_if<Event::TransferVerified>(); v && v->name == name) return true;
  }
  return false;
}

const char* stage_name(Event::Stage s) {
  switch (s) {
    case Event::Stage::Sending: return "Sending";
    case Event::Stage::LastChunk: return "LastChunk";
    case Event::Stage::Checking: return "Checking";
    case Event::Stage::Awaiting: return "Awaiting";
  }
  return "?";
}

const char* delivered_name(Delivered d) {
  switch (d) {
    case Delivered::Unknown: return "Unknown";
    case Delivered::AllLeft: return "AllLeft";
    case Delivered::AllRelayed: return "AllRelayed";
    case Delivered::AllTaken: return "AllTaken";
  }
  return "?";
}

// What a log holds of a file's way, for the failures to show.
std::string told(const std::vector<Event>& all) {
  std::string out;
  for (const auto& e : all) {
    if (const auto* s = e.get_if<Event::TransferStarted>()) out += " [started " + s->name + "]";
    if (const auto* p = e.get_if<Event::TransferProgress>())
      out += " [" + std::to_string(p->done) + "/" + std::to_string(p->total) + " " + stage_name(p->stage) + "]";
    if (const auto* v = e.get_if<Event::TransferVerified>()) out += " [verified " + v->name + "]";
    if (const auto* i = e.get_if<Event::TransferInterrupted>())
      out += " [interrupted " + i->name + " at " + std::to_string(i->done) + ": " + i->cause + "]";
    if (const auto* f = e.get_if<Event::TransferFailed>()) out += " [failed " + f->name + ": " + f->message + "]";
    if (const auto* r = e.get_if<Event::Error>()) out += " [error: " + r->text + "]";
  }
  return out;
}

// The relay takes the whole file and its trailer at once and passes them on
// at a fraction of that pace. Once the sender has seen the relay acknowledge
// all of it, the row awaits the partner's answer rather than saying the
// partner checks the file. A relay that goes away then leaves the receiver a
// partial file, and the sender's failure says what it knows: every byte went
// to the relay, and the receiver may have kept the file, not that the
// receiver had it whole. A relay that stays delivers the file, which the
// receiver verifies, and the row never said the partner checked it either.
TEST(RelayedSend, TheRelaysAcknowledgementIsNotThePartnersWord) {
  // Two chunks, about four seconds through the slow leg: far longer than the
  // sender takes to hand the relay all of it over 127.0.0.1. The relay goes
  // once the receiver has the first chunk whole, which it keeps for a resume,
  // with about a second of the file still to come.
  constexpr uint64_t CHUNK = vl_session::session::DEFAULT_CHUNK_SIZE;
  constexpr uint64_t SIZE = CHUNK + 2 * 1024 * 1024 + 5;
  constexpr uint64_t RATE = 1536 * 1024;
  struct Case {
    const char* what;
    bool relay_goes;
  } cases[] = {
      {"the relay goes away once it has every byte", true},
      {"the relay stays", false},
  };
  uint32_t seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vl_test::RelayFixture relay;
    relay.to_agent_rate = RATE;
    vl_test::AgentUnderTest agent;
    with_relay(agent, relay);
    Caller caller;
    const std::string data = vl_test::random_string(SIZE, ++seed);
    const auto file = vl_test::write_text(caller.dir / "r.bin", data);

    cn::ConnectOpts o;
    o.password = agent.password();
    o.display_name = "Caller";
    o.id = vl_core::DeviceId{agent.ready.device_id};
    o.relay = relay.address();
    o.local = file;
    vl_session::session::TransferControl control;
    o.control = control;
    auto job = std::async(std::launch::async, [&] { return caller.run(agent, o, 60s); });

    // The relay's acknowledgement of everything: the first word after the chunks.
    ASSERT_TRUE(caller.log.wait(
        [](const std::vector<Event>& all) {
          for (const auto& e : all)
            if (const auto* p = e.get_if<Event::TransferProgress>(); p && said_after_the_chunks(*p)) return true;
          return false;
        },
        20s))
        << "the sender never saw the relay take the whole file:" << told(caller.log.snapshot());
    if (c.relay_goes) {
      // The relay goes while the receiver is under way: it has some of the
      // file, not all of it, or the row would prove nothing.
      ASSERT_TRUE(agent.log.wait(
          [&](const std::vector<Event>& all) {
            for (const auto& e : all)
              if (const auto* p = e.get_if<Event::TransferProgress>(); p && p->done > CHUNK + 256 * 1024) return true;
            return false;
          },
          20s))
          << "the agent never had the first chunk:" << told(agent.log.snapshot());
      ASSERT_LT(relay.relayed_bytes.load(), SIZE) << "the slow leg was not slow";
      relay.stop();
    }

    ASSERT_EQ(job.wait_for(60s), std::future_status::ready) << "the send never ended";
    const std::string error = job.get();
    const auto connected = caller.log.wait_for<Event::Connected>(0, 0ms);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->route, "RELAY");

    const auto sent = caller.log.snapshot();
    size_t awaiting = 0;
    for (const auto& e : sent) {
      const auto* p = e.get_if<Event::TransferProgress>();
      if (!p || !said_after_the_chunks(*p)) continue;
      EXPECT_STREQ(stage_name(p->stage), "Awaiting") << "the row said the partner itself had the whole file";
      awaiting += p->stage == Event::Stage::Awaiting;
    }
    EXPECT_GT(awaiting, 0u) << "the row never said it awaits the partner's answer";

    // The agent's job ends too: its receipt fails or stops where the relay
    // left it, or verifies the file.
    ASSERT_TRUE(agent.log.wait([](const std::vector<Event>& all) { return ended_as_incoming(all, "r.bin"); }, 20s))
        << "the agent's receipt never ended:" << told(agent.log.snapshot());
    if (c.relay_goes) {
      EXPECT_FALSE(error.empty()) << "the send claims to have ended well";
      EXPECT_EQ(error.find("had the whole file"), std::string::npos) << error;
      EXPECT_EQ(error.find("has the whole file"), std::string::npos) << error;
      EXPECT_NE(error.find("every byte had been sent to the relay"), std::string::npos) << error;
      EXPECT_TRUE(control.lost_after_all());
      EXPECT_STREQ(delivered_name(control.delivered()), "AllRelayed");
      // The receiver keeps a partial file for a resume, not the file.
      const auto cut = agent.log.of<Event::TransferInterrupted>();
      ASSERT_EQ(cut.size(), 1u) << told(agent.log.snapshot());
      EXPECT_TRUE(cut[0].incoming);
      EXPECT_GE(cut[0].done, CHUNK);
      EXPECT_LT(cut[0].done, SIZE);
      EXPECT_EQ(agent.log.count<Event::TransferVerified>(), 0u);
      EXPECT_FALSE(fs::exists(agent.opts.folder / "r.bin"));
      EXPECT_TRUE(fs::exists(agent.opts.folder / "r.bin.vlpart"));
      EXPECT_EQ(caller.log.count<Event::TransferVerified>(), 0u);
    } else {
      EXPECT_EQ(error, "");
      EXPECT_FALSE(control.lost_after_all());
      EXPECT_STREQ(delivered_name(control.delivered()), "Unknown");
      EXPECT_EQ(agent.log.count<Event::TransferVerified>(), 1u);
      EXPECT_EQ(caller.log.count<Event::TransferVerified>(), 1u);
      EXPECT_EQ(vl_test::read_text(agent.opts.folder / "r.bin"), data);
    }
  }
}

}  // namespace
