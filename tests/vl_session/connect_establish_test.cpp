// connect::establish against a scripted agent: it secures the connection,
// reads the request and answers with bytes chosen by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "event_log.h"
#include "support/held_port.h"
#include "support/runtime.h"
#include "support/temp_files.h"
#include "vl_proto/auth.h"
#include "vl_session/connect/connect.h"
#include "vl_transport/secure.h"

using namespace std::chrono_literals;
using vl_proto::auth::Auth;
using vl_session::Event;
namespace cn = vl_session::connect;

namespace {

std::vector<uint8_t> framed_len(uint32_t n) {
  return {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
}

// Accepts one caller, reads its request, writes `answer`, then waits for the caller to leave.
asio::awaitable<void> scripted_agent(asio::ip::tcp::acceptor& listener, vl_core::crypto::Key32 secret,
                                     std::vector<uint8_t> answer, std::shared_ptr<std::atomic<bool>> done) {
  struct Done {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Done() { *flag = true; }
  } on_exit{std::move(done)};
  auto conn = co_await vl_transport::tcp::accept(listener);
  if (!conn) co_return;
  auto handshake = vl_transport::secure::accept(std::move(conn).value(), secret);
  auto sc = co_await std::move(handshake);
  if (!sc) co_return;
  uint8_t head[4];
  if (auto ec = co_await vl_transport::read_exact(*sc->reader, head)) co_return;
  std::vector<uint8_t> body(head[0] | head[1] << 8 | head[2] << 16 | uint32_t(head[3]) << 24);
  if (auto ec = co_await vl_transport::read_exact(*sc->reader, body)) co_return;
  if (!answer.empty()) {
    if (auto ec = co_await sc->writer->write_all(answer)) co_return;
    if (auto ec = co_await sc->writer->flush()) co_return;
  }
  sc->writer.reset();  // ends our direction; the caller sees the end after the answer
  uint8_t rest[64];
  for (;;) {
    auto [ec, n] = co_await sc->reader->read_some(rest);
    if (ec || n == 0) co_return;
  }
}

std::vector<uint8_t> encoded(const Auth& a) { return a.encode().value(); }

// A run time, a scripted agent answering `answer`, and the caller's events and files.
struct Stage {
  vl_test::Runtime rt;
  vl_test::TempDir dir;
  vl_test::EventLog log;
  vl_core::Identity agent = vl_core::Identity::generate();
  vl_core::Identity me = vl_core::Identity::generate();
  asio::ip::tcp::acceptor listener{rt.io(), {asio::ip::address_v4::loopback(), 0}};
  cn::Surroundings around;

  std::shared_ptr<std::atomic<bool>> agent_done = std::make_shared<std::atomic<bool>>(false);

  explicit Stage(std::vector<uint8_t> answer) {
    around.known_devices = dir / "known_devices.json";
    vl_core::async::spawn(rt.io().get_executor(),
                          scripted_agent(listener, agent.secret, std::move(answer), agent_done));
  }
  // Lets both ends of the connection wind down before the run time goes:
  // secure channels torn down with the run time are not what is tested here.
  ~Stage() {
    for (int i = 0; i < 500 && !*agent_done; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
  }
  vl_core::DeviceId agent_id() const { return vl_core::DeviceId{agent.public_key.proposed_id()}; }
};

}  // namespace

TEST(ConnectEstablish, AnswersOfTheAgent) {
  Auth::Response no_grants{true, "", std::nullopt, std::nullopt};
  vl_session::Grants download_only;
  download_only.file_download = true;
  Auth::Response with_grants{true, "", download_only, std::nullopt};
  Auth::Response refused{false, "refused — wrong password", std::nullopt, std::nullopt};
  Auth::Request request;
  request.display_name = "x";
  auto max_len = framed_len(4194304);
  auto over_len = framed_len(4194305);

  struct Case {
    const char* what;
    std::vector<uint8_t> answer;
    std::string error;  // empty: established
    bool decision;
  };
  const Case cases[] = {
      {"accepted without grants", encoded(Auth(no_grants)), "", false},
      {"accepted with grants", encoded(Auth(with_grants)), "", true},
      {"refused", encoded(Auth(refused)), "connection refused: refused — wrong password", false},
      {"a request back", encoded(Auth(request)), "expected an auth response, got " + Auth(request).debug(), false},
      {"closed unanswered", {}, "early eof", false},
      {"longest answer announced", max_len, "early eof", false},
      {"answer over the limit", over_len, "oversized authentication response", false},
  };
  for (const auto& c : cases) {
    Stage st(c.answer);
    auto& log = st.log;
    cn::Target target;
    target.password = "1234-5678";
    target.display_name = "Caller";
    target.addr = st.listener.local_endpoint();
    target.id = st.agent_id();
    const std::vector<vl_session::TransferSummary> items{{"a.txt", 1}};
    auto r = st.rt.run(cn::establish(st.me, target, vl_session::Purpose::Transfer,
                                     vl_session::TransferDirection::Upload, items, log.sink(), st.around));
    EXPECT_EQ(r.ok() ? "" : r.error().full_text(), c.error) << c.what;
    EXPECT_EQ(log.count<Event::Connected>(), 1u) << c.what;
    EXPECT_EQ(log.count<Event::Decision>(), c.decision ? 1u : 0u) << c.what;
    if (!r.ok()) continue;
    EXPECT_EQ(r->grants.has_value(), c.decision) << c.what;
    EXPECT_EQ(r->route, vl_transport::Route::Lan);
    EXPECT_EQ(r->code.size(), 5u);
    if (c.decision) {
      EXPECT_EQ(log.wait_for<Event::Decision>()->text, "may " + download_only.summary());
    }
  }
}

TEST(ConnectEstablish, JobNeedsItsPermission) {
  struct Case {
    vl_session::TransferDirection direction;
    std::string error;
  };
  const Case cases[] = {
      {vl_session::TransferDirection::Upload, "this device does not allow files to be sent to it"},
      {vl_session::TransferDirection::Download, "this device does not allow files to be downloaded"},
  };
  for (const auto& c : cases) {
    vl_session::Grants view_only;
    view_only.screen_view = true;
    Stage st(encoded(Auth(Auth::Response{true, "", view_only, std::nullopt})));
    cn::ConnectOpts o;
    o.direction = c.direction;
    o.addr = st.listener.local_endpoint();
    o.id = st.agent_id();
    o.local = st.dir / "a.txt";
    std::ofstream(o.local) << "a";
    o.remote = "a.txt";
    auto r = st.rt.run(cn::run(std::move(o), st.me, st.log.sink(), st.around));
    EXPECT_EQ(r.ok() ? "" : r.error().full_text(), c.error);
    EXPECT_EQ(st.log.count<Event::Connected>(), 1u);
  }
}

namespace {

// A LAN responder on 127.0.0.1 announcing `key` for the agent's ID and the
// agent's TCP port; its UDP address is where the caller's search goes.
asio::ip::udp::endpoint announce(Stage& st, const vl_core::DeviceKey& key) {
  namespace d = vl_session::discovery;
  auto socket = d::bind_responder(st.rt.io().get_executor(), {asio::ip::address_v4::loopback(), 0});
  EXPECT_TRUE(socket.ok());
  const auto at = socket->local_endpoint();
  vl_core::async::spawn(st.rt.io().get_executor(), d::serve(std::move(socket).value(), st.agent_id().value, key,
                                                              st.listener.local_endpoint().port(), "Desk"));
  return at;
}

cn::Target found_target(Stage& st, const asio::ip::udp::endpoint& responder) {
  cn::Target target;
  target.password = "1234-5678";
  target.display_name = "Caller";
  target.id = st.agent_id();
  st.around.lan_destinations = {responder};
  st.around.lan_window = 3s;
  return target;
}

}  // namespace

// Found on the LAN: the partner is dialled at the address it announced, the
// route is the one of a local address, and the events come in their order.
TEST(ConnectEstablish, FoundOnTheLanIsReachedOverTheLanRoute) {
  Stage st(encoded(Auth(Auth::Response{true, "", std::nullopt, std::nullopt})));
  const auto target = found_target(st, announce(st, st.agent.public_key));
  auto r = st.rt.run(cn::establish(st.me, target, vl_session::Purpose::Transfer, vl_session::TransferDirection::Upload,
                                   {{"a.txt", 1}}, st.log.sink(), st.around));
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  EXPECT_EQ(r->route, vl_transport::Route::Lan);
  const std::string agent_at = "127.0.0.1:" + std::to_string(st.listener.local_endpoint().port());
  const auto found = st.log.of<Event::Found>();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "Desk");
  EXPECT_EQ(found[0].addr, agent_at);
  const auto connected = st.log.of<Event::Connected>();
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].route, "LAN");
  EXPECT_EQ(connected[0].peer, agent_at);
  EXPECT_EQ(connected[0].code, r->code);
  EXPECT_TRUE(connected[0].first_time);
  using V = Event::Variant;
  const auto note = V(Event::Note{}).index(), found_k = V(Event::Found{}).index(),
             conn_k = V(Event::Connected{}).index();
  EXPECT_EQ(st.log.kinds(), (std::vector<size_t>{note, found_k, conn_k}));
  EXPECT_EQ(st.log.of<Event::Note>()[0].text, "looking for " + vl_core::DeviceId::display(st.agent_id().value) +
                                                  " on this network");
}

// A device that answers the search with one key and the handshake with
// another is refused before anything is recorded or sent.
TEST(ConnectEstablish, AdvertisedKeyMustBeTheHandshakeKey) {
  Stage st({});
  const auto impostor = vl_core::Identity::generate();
  const auto target = found_target(st, announce(st, impostor.public_key));
  auto r = st.rt.run(cn::establish(st.me, target, vl_session::Purpose::Transfer, vl_session::TransferDirection::Upload,
                                   {{"a.txt", 1}}, st.log.sink(), st.around));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full_text(), "the device that answered presented a different key than it advertised (" +
                                       impostor.public_key.fingerprint() + " vs " + st.agent.public_key.fingerprint() +
                                       ") — someone on this network is impersonating " +
                                       vl_core::DeviceId::display(st.agent_id().value));
  EXPECT_EQ(st.log.count<Event::Found>(), 1u);
  EXPECT_EQ(st.log.count<Event::Connected>(), 0u);
  EXPECT_FALSE(std::filesystem::exists(*st.around.known_devices));
}

// A connection-server setting is trimmed: only spaces is no server, so a
// partner missing from the LAN gives the search's own error after the longer
// window of a search without a server; with a server, its trimmed address is
// tried after the shorter window.
TEST(ConnectEstablish, RelaySettingOfOnlySpacesIsNoRelay) {
  vl_test::Runtime rt;
  vl_test::TempDir dir;
  const auto me = vl_core::Identity::generate();
  asio::ip::udp::socket silent(rt.io(), {asio::ip::address_v4::loopback(), 0});
  const vl_test::HeldPort closed;  // a server that is not there: bound, never listening
  const std::string relay_at = closed.address();
  const vl_core::DeviceId id{123456789};
  const std::string not_found = "no device with ID " + vl_core::DeviceId::display(id.value) +
                                " answered on this network — check the ID, or that the agent is running and not "
                                "blocked by the firewall";
  struct Row {
    std::string relay;
    bool relay_tried;
    std::chrono::milliseconds at_least, below;
  };
  const Row rows[] = {
      {"   ", false, 5000ms, 30000ms},
      {" \t" + relay_at + "  ", true, 1500ms, 5000ms},
  };
  for (const auto& row : rows) {
    vl_test::EventLog log;
    cn::Surroundings around;
    around.known_devices = dir / "known_devices.json";
    around.lan_destinations = {silent.local_endpoint()};
    cn::Target target;
    target.password = "1234-5678";
    target.display_name = "Caller";
    target.id = id;
    target.relay = row.relay;
    const auto start = std::chrono::steady_clock::now();
    auto r = rt.run(cn::establish(me, target, vl_session::Purpose::Transfer, vl_session::TransferDirection::Upload,
                                  {{"a.txt", 1}}, log.sink(), around));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok()) << row.relay;
    EXPECT_GE(took, row.at_least) << row.relay;
    EXPECT_LT(took, row.below) << row.relay;
    const auto notes = log.of<Event::Note>();
    if (row.relay_tried) {
      EXPECT_NE(r.error().full_text(), not_found);
      ASSERT_EQ(notes.size(), 2u);
      EXPECT_EQ(notes[1].text, vl_core::DeviceId::display(id.value) + " is not on this network; connecting through " +
                                   relay_at);
    } else {
      EXPECT_EQ(r.error().full_text(), not_found);
      EXPECT_EQ(notes.size(), 1u) << "no relay attempt";
    }
  }
}
