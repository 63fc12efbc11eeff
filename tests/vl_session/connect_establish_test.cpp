// connect::establish against a scripted agent: it secures the connection,
// reads the request and answers with bytes chosen by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "event_log.h"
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
