// The connecting side against a real agent on 127.0.0.1: by direct address,
// through the relay fixture and after a LAN search that only asks 127.0.0.1.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include "agent_harness.h"
#include "connect_caller.h"
#include "support/relay_fixture.h"
#include "support/loopback.h"
#include "support/text_files.h"
#include "vl_session/connect/connect.h"
#include "vl_session/connect/known_devices.h"
#include "vl_session/agent/relay_loop.h"
#include "vl_session/connect/upload_queue.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vl_session::Event;
namespace cn = vl_session::connect;

namespace {

using vl_test::Caller;
using vl_test::with_relay;

using vl_test::random_string;

uint32_t other_id(uint32_t id) { return id == 999999999 ? 100000000 : id + 1; }

}  // namespace

TEST(ConnectRun, ChecksBeforeAnyConnection) {
  vl_test::AgentUnderTest agent;
  agent.start();
  Caller caller;
  auto up = caller.opts(agent);
  up.local = caller.dir / "deleted.txt";
  EXPECT_EQ(caller.run(agent, up), "no such file: " + up.local.string());
  auto down = caller.opts(agent);
  down.direction = vl_session::TransferDirection::Download;
  down.remote = "";
  EXPECT_EQ(caller.run(agent, down), "a remote path is required for download");
  EXPECT_TRUE(caller.log.snapshot().empty());
}

TEST(ConnectRun, FolderTreeUploadAndDownloadByDirectAddress) {
  vl_test::AgentUnderTest agent;
  agent.start();
  Caller caller;
  const std::string big = random_string(5 * 1024 * 1024 + 17, 1);
  vl_test::write_text(caller.dir / "tree/a.txt", "hello");
  vl_test::write_text(caller.dir / "tree/sub/b.bin", big);
  fs::create_symlink(caller.dir / "tree/a.txt", caller.dir / "tree/link");
  ASSERT_EQ(::mkfifo((caller.dir / "tree/pipe").c_str(), 0600), 0);

  auto queue = cn::collect_paths({caller.dir / "tree"});
  ASSERT_TRUE(queue.ok()) << queue.error().full_text();
  ASSERT_EQ(queue->files.size(), 2u);
  EXPECT_EQ(queue->notes.size(), 1u);  // the FIFO
  for (const auto& f : queue->files) {
    auto o = caller.opts(agent);
    o.local = f.path;
    o.rel_path = f.rel;
    ASSERT_EQ(caller.run(agent, o), "") << f.rel;
  }
  EXPECT_EQ(vl_test::read_text(agent.opts.folder / "tree/a.txt"), "hello");
  EXPECT_EQ(vl_test::read_text(agent.opts.folder / "tree/sub/b.bin"), big);

  // The key was recorded on first use and matched the second time.
  auto first = caller.log.wait_for<Event::Connected>(0);
  auto second = caller.log.wait_for<Event::Connected>(1);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->first_time);
  EXPECT_FALSE(second->first_time);
  EXPECT_EQ(first->route, "LAN");
  auto recorded = cn::KnownHosts::load(*caller.around.known_devices);
  EXPECT_EQ(recorded.devices.at(std::to_string(agent.ready.device_id)), agent.identity.public_key.hex());
  auto verified = caller.log.wait_for<Event::TransferVerified>(1);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->name, "tree/sub/b.bin");
  EXPECT_EQ(verified->bytes, big.size());
  EXPECT_FALSE(verified->saved_to);

  EXPECT_EQ(caller.download(agent, caller.opts(agent), "tree/sub/b.bin", 2), big);
}

// A send or download cancelled while the person at the partner is still
// deciding ends there: the job fails as cancelled at once, and its
// connection closes, which takes the partner's question back. So too on a
// connection made ahead, as a queue's later group asks on.
TEST(ConnectRun, AJobCancelledWhileThePartnerDecidesClosesItsConnection) {
  for (auto [direction, ahead] : {std::pair{vl_session::TransferDirection::Upload, false},
                                  std::pair{vl_session::TransferDirection::Download, false},
                                  std::pair{vl_session::TransferDirection::Upload, true},
                                  std::pair{vl_session::TransferDirection::Download, true}}) {
    const bool upload = direction == vl_session::TransferDirection::Upload;
    SCOPED_TRACE(std::string(upload ? "send" : "download") + (ahead ? ", connection made ahead" : ""));
    vl_test::AgentUnderTest agent;
    vl_test::Approver approver(vl_test::Approver::Mode::Never);
    agent.start(approver, 60s);
    Caller caller;
    vl_test::write_text(caller.dir / "a.txt", "hello");
    vl_test::write_text(agent.opts.folder / "b.txt", "there");
    auto o = caller.opts(agent);
    o.direction = direction;
    if (upload) {
      o.local = caller.dir / "a.txt";
    } else {
      o.remote = "b.txt";
      o.download_dir = caller.dir / "downloads";
    }
    vl_session::session::TransferControl control;
    o.control = control;
    auto job = std::async(std::launch::async,
                          [&, ahead = ahead] { return ahead ? caller.run_made_ahead(agent, o) : caller.run(agent, o); });
    ASSERT_TRUE(vl_test::eventually([&] { return approver.asked() == 1; }));
    control.cancel();
    ASSERT_EQ(job.wait_for(2s), std::future_status::ready) << "the job waited for the partner";
    EXPECT_EQ(job.get(), "transfer cancelled");
    EXPECT_TRUE(vl_test::eventually([&] { return approver.withdrawn() == 1; }, 2000ms))
        << "the partner's question stayed";
    EXPECT_EQ(caller.log.count<Event::TransferStarted>(), 0u);
    EXPECT_FALSE(fs::exists(agent.opts.folder / "a.txt"));
  }
}

TEST(ConnectRun, UploadAndDownloadThroughTheRelay) {
  vl_test::RelayFixture relay;
  vl_test::AgentUnderTest agent;
  with_relay(agent, relay);
  Caller caller;
  const std::string data = random_string(300 * 1024, 2);
  const auto file = vl_test::write_text(caller.dir / "r.bin", data);

  auto up = caller.opts(agent);
  up.addr.reset();
  up.relay = "  " + relay.address() + " ";
  up.local = file;
  ASSERT_EQ(caller.run(agent, up), "");
  EXPECT_EQ(vl_test::read_text(agent.opts.folder / "r.bin"), data);
  auto connected = caller.log.wait_for<Event::Connected>();
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->route, "RELAY");
  EXPECT_EQ(connected->peer, relay.address());
  EXPECT_TRUE(connected->first_time);
  auto note = caller.log.wait_for<Event::Note>(1);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->text, vl_core::DeviceId::display(agent.ready.device_id) + " is not on this network; connecting through " +
                            relay.address());

  auto via_relay = caller.opts(agent);
  via_relay.addr.reset();
  via_relay.relay = relay.address();
  EXPECT_EQ(caller.download(agent, via_relay, "r.bin", 1), data);
  EXPECT_EQ(relay.offers.load(), 2);
}

TEST(ConnectRun, InterruptedUploadResumesWithOnlyTheMissingChunks) {
  vl_test::RelayFixture relay;
  vl_test::AgentUnderTest agent;
  with_relay(agent, relay);
  Caller caller;
  constexpr uint64_t CHUNK = 4194304;
  const std::string data = random_string(3 * CHUNK - 1000, 3);
  const auto file = vl_test::write_text(caller.dir / "big.bin", data);

  auto first = caller.opts(agent);
  first.addr.reset();
  first.relay = relay.address();
  first.local = file;
  first.fail_after = 1;
  ASSERT_EQ(caller.run(agent, first), "");
  auto stopped = caller.log.wait_for<Event::TransferInterrupted>();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->done, CHUNK);

  // Bytes of the first call still in flight through the relay are not the second's.
  for (int i = 0; i < 500 && relay.pipes_open.load() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(relay.pipes_open.load(), 0);
  const uint64_t before = relay.relayed_bytes.load();
  auto again = first;
  again.fail_after.reset();
  ASSERT_EQ(caller.run(agent, again), "");
  const uint64_t crossed = relay.relayed_bytes.load() - before;
  EXPECT_EQ(vl_test::read_text(agent.opts.folder / "big.bin"), data);
  // The two missing chunks and the protocol around them; not the first chunk again.
  EXPECT_GT(crossed, data.size() - CHUNK);
  EXPECT_LT(crossed, data.size() - CHUNK + 256 * 1024);
}

TEST(ConnectRun, ChangedKeyIsRefusedBeforeThePasswordIsSent) {
  vl_test::AgentUnderTest agent;
  agent.start();
  Caller caller;
  cn::KnownHosts hosts;
  hosts.force(agent.ready.device_id, vl_core::Identity::generate().public_key);
  ASSERT_TRUE(hosts.save(*caller.around.known_devices).ok());
  const std::string before = vl_test::read_text(*caller.around.known_devices);

  auto o = caller.opts(agent);
  o.local = vl_test::write_text(caller.dir / "x.txt", "x");
  const auto err = caller.run(agent, o);
  EXPECT_EQ(err.rfind("the identity key for " + vl_core::DeviceId::display(agent.ready.device_id) + " has CHANGED.", 0),
            0u)
      << err;
  EXPECT_EQ(caller.log.count<Event::Connected>(), 0u);
  EXPECT_EQ(vl_test::read_text(*caller.around.known_devices), before);
  // The agent never saw a request: no prompt, no decision.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(agent.log.count<Event::Incoming>(), 0u);
  EXPECT_EQ(agent.log.count<Event::Decision>(), 0u);
}

TEST(ConnectRun, KeyThatDoesNotOwnTheDialledIdIsRefusedOnEveryRoute) {
  vl_test::RelayFixture relay;
  vl_test::AgentUnderTest agent;
  const uint32_t real = agent.identity.public_key.proposed_id();
  const uint32_t wrong = other_id(real);
  with_relay(agent, relay, wrong);  // registered under an ID its key does not own
  const std::string refused = "the computer that answered does not own ID " + vl_core::DeviceId::display(wrong) +
                              " — the connection was refused for your safety";

  // An impostor's LAN answer: the agent's own key and port, under the wrong ID.
  auto responder = vl_session::discovery::bind_responder(
      agent.io.get_executor(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(responder.ok());
  const auto lan_at = responder->local_endpoint();
  vl_core::async::spawn(agent.io.get_executor(),
                        vl_session::discovery::serve(std::move(responder).value(), wrong,
                                                     agent.identity.public_key, agent.port, "Impostor"));

  enum class Way { Direct, Lan, Relay };
  for (Way way : {Way::Direct, Way::Lan, Way::Relay}) {
    Caller caller;
    auto o = caller.opts(agent);
    o.id = vl_core::DeviceId{wrong};
    o.local = vl_test::write_text(caller.dir / "x.txt", "x");
    if (way != Way::Direct) o.addr.reset();
    if (way == Way::Lan) caller.around.lan_destinations = {lan_at};
    if (way == Way::Relay) o.relay = relay.address();
    EXPECT_EQ(caller.run(agent, o), refused) << static_cast<int>(way);
    EXPECT_EQ(caller.log.count<Event::Connected>(), 0u);
    EXPECT_EQ(caller.log.count<Event::Found>(), way == Way::Lan ? 1u : 0u);
    EXPECT_FALSE(fs::exists(*caller.around.known_devices));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(agent.log.count<Event::Incoming>(), 0u);
}

TEST(ConnectRun, DamagedKnownDevicesFileIsKeptAndReported) {
  vl_test::AgentUnderTest agent;
  agent.start();
  Caller caller;
  vl_test::write_text(caller.dir / "vlx/known_devices.json", "{\"devices\": {\"12");
  auto o = caller.opts(agent);
  o.local = vl_test::write_text(caller.dir / "x.txt", "x");
  ASSERT_EQ(caller.run(agent, o), "");
  EXPECT_EQ(vl_test::read_text(caller.dir / "vlx/known_devices.json.damaged"), "{\"devices\": {\"12");
  bool reported = false;
  for (const auto& e : caller.log.snapshot())
    if (auto* n = e.get_if<Event::Note>())
      reported |= n->text.find("known_devices.json.damaged") != std::string::npos;
  EXPECT_TRUE(reported);
  EXPECT_EQ(cn::KnownHosts::load(*caller.around.known_devices).devices.size(), 1u);
}
