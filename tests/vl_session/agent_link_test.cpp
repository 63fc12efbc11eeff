// Transfer jobs of a real agent over links that pause, crawl or vanish: a
// job waits for its partner as long as the partner's computer answers, and
// the connection itself finds a partner that is gone. The connections'
// watch on their partners is shortened, so that what takes minutes in the
// program takes seconds here.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "agent_harness.h"
#include "support/b3sum.h"
#include "support/netns.h"
#include "support/open_sockets.h"
#include "support/stopping_reader.h"
#include "vl_core/async/use.h"
#include "vl_session/session/transfer_job.h"
#include "vl_transport/frame.h"

namespace {

using namespace vl_test;
using vl_session::Event;
namespace job = vl_session::session;
using vl_transport::tcp::Liveness;
constexpr size_t MiB = 1 << 20;

// A partner silent for 3 s is given up; the first probe goes after 1 s.
const Liveness SHORT{1s, 1s, 3, 3000ms};

struct ShortLiveness {
  Liveness was = vl_transport::tcp::liveness();
  explicit ShortLiveness(const Liveness& l = SHORT) { vl_transport::tcp::set_liveness(l); }
  ~ShortLiveness() { vl_transport::tcp::set_liveness(was); }
};

void random_file(const std::filesystem::path& p, size_t size, unsigned seed = 7) {
  std::vector<uint8_t> data(size);
  std::mt19937 rng(seed);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  write_file(p, data);
}

vl_transport::Conn plain(vl_transport::SecureConn s) {
  return vl_transport::Conn{s.peer, std::move(s.reader), std::move(s.writer), s.route};
}

// The calling computer: threads of its own, optionally in a namespace of
// their own, where the caller's sockets are made.
class Caller {
 public:
  explicit Caller(std::function<void()> on_thread = {}) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this, on_thread] {
      if (on_thread) on_thread();
      io_.run();
    });
  }
  ~Caller() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  template <typename T>
  std::future<T> start(asio::awaitable<T> a) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    vl_core::async::spawn(io_.get_executor(), [](asio::awaitable<T> a, std::shared_ptr<std::promise<T>> p)
                                                  -> asio::awaitable<void> { p->set_value(co_await std::move(a)); }(
                                                  std::move(a), p));
    return f;
  }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

using Sent = job::JobResult<job::SendOutcome>;

// Asks to upload `src` as a device of its own and sends it on the admitted connection.
asio::awaitable<Sent> upload(asio::ip::tcp::endpoint to, std::string password, std::filesystem::path src,
                             job::SendOpts opts) {
  const auto name = src.filename().string();
  auto req = encoded(request(std::move(password), Purpose::Transfer, TransferDirection::Upload,
                             {{name, std::filesystem::file_size(src)}}));
  auto c = co_await call_raw(to, std::move(req));
  if (!c.response || !c.response->accepted) co_return vl_core::fail(vl_core::AnyError("not admitted: " + c.error));
  const vl_session::EventSink quiet;
  co_return co_await job::run_sender(plain(std::move(*c.conn)), src, opts, quiet);
}

bool ended_as(const std::vector<Event>& all, const std::string& name) {
  for (const auto& e : all) {
    if (const auto* v = e.get_if<Event::TransferVerified>(); v && v->name == name) return true;
    if (const auto* i = e.get_if<Event::TransferInterrupted>(); i && i->name == name) return true;
    if (const auto* f = e.get_if<Event::TransferFailed>(); f && f->name == name) return true;
  }
  return false;
}

// A send paused for several times the keep-alive's quiet time, longer than
// the connection would wait for a partner that answers nothing, holds its
// job: after Resume the file arrives whole.
TEST(AgentLink, APausedSendFinishes) {
  ShortLiveness shortened;
  AgentUnderTest agent;
  Approver yes(Approver::Mode::Yes);
  agent.start(yes);
  TempDir local;
  const auto src = local.path() / "paused.bin";
  random_file(src, 3 * MiB + 11);
  job::SendOpts opts;
  opts.chunk_size = MiB;
  opts.control.emplace();
  opts.control->set_paused(true);
  Caller caller;
  auto sent = caller.start(upload(agent.at(), agent.password(), src, opts));
  ASSERT_TRUE(agent.log.wait_for<Event::TransferStarted>());
  std::this_thread::sleep_for(5 * SHORT.idle);
  EXPECT_FALSE(ended_as(agent.log.snapshot(), "paused.bin")) << "the paused job has ended";
  opts.control->set_paused(false);
  ASSERT_EQ(sent.wait_for(60s), std::future_status::ready);
  auto s = sent.get();
  ASSERT_TRUE(s.ok()) << s.error().full_text();
  auto verified = agent.log.wait_for<Event::TransferVerified>();
  ASSERT_TRUE(verified && verified->saved_to);
  EXPECT_EQ(b3sum(*verified->saved_to), b3sum(src));
  EXPECT_EQ(agent.log.count<Event::TransferInterrupted>(), 0u);
}

// Reads what it is given a little at a time, with a pause before each read.
class SlowReader final : public vl_transport::ByteReader {
 public:
  SlowReader(vl_transport::BoxedReader inner, size_t most, std::chrono::milliseconds gap)
      : inner_(std::move(inner)), most_(most), gap_(gap) {}
  asio::awaitable<std::pair<std::error_code, size_t>> read_some(std::span<uint8_t> buf) override {
    asio::steady_timer t(co_await asio::this_coro::executor, gap_);
    co_await t.async_wait(vl_core::async::use_tuple);
    co_return co_await inner_->read_some(buf.first(std::min(buf.size(), most_)));
  }
  std::error_code end_cause() const override { return inner_->end_cause(); }

 private:
  vl_transport::BoxedReader inner_;
  size_t most_;
  std::chrono::milliseconds gap_;
};

// Asks for a download and reads it at about 200 kB/s.
asio::awaitable<job::JobResult<job::RecvOutcome>> download_slowly(asio::ip::tcp::endpoint to, std::vector<uint8_t> req,
                                                                  std::filesystem::path folder) {
  auto c = co_await call_raw(to, std::move(req));
  if (!c.response || !c.response->accepted) co_return vl_core::fail(vl_core::AnyError("not admitted"));
  auto conn = plain(std::move(*c.conn));
  conn.reader = std::make_unique<SlowReader>(std::move(conn.reader), 10 * 1024, 50ms);
  const vl_session::EventSink quiet;
  co_return co_await job::run_receiver(std::move(conn), folder, quiet);
}

// An agent that approves every request and shares one file of random bytes,
// and a caller's request to download it into a folder of its own.
struct SharedDownload {
  SharedDownload(const std::string& name, uint64_t size) : shared(agent.opts.folder / name) {
    agent.start(yes);
    std::filesystem::create_directories(agent.opts.folder);
    random_file(shared, size);
    req = encoded(request(agent.password(), Purpose::Transfer, TransferDirection::Download, {{name, 0}}));
  }
  // The download ended within two minutes with the shared file, byte for byte.
  void expect_arrived(std::future<job::JobResult<job::RecvOutcome>>& got) const {
    ASSERT_EQ(got.wait_for(120s), std::future_status::ready);
    auto r = got.get();
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    const auto* v = r->get_if<job::RecvOutcome::Verified>();
    ASSERT_TRUE(v) << "the download did not finish";
    EXPECT_EQ(b3sum(v->path), b3sum(shared));
  }

  AgentUnderTest agent;
  Approver yes{Approver::Mode::Yes};
  std::filesystem::path shared;
  TempDir local;
  std::vector<uint8_t> req;
};

// A download its caller reads at about 200 kB/s, so that what the agent
// writes waits seconds at a time for room, is served to the end.
TEST(AgentLink, ASlowlyReadDownloadIsNotCut) {
  ShortLiveness shortened;
  SharedDownload d("slow.bin", 2 * MiB + 5);
  Caller caller;
  auto got = caller.start(download_slowly(d.agent.at(), d.req, d.local.path()));
  d.expect_arrived(got);
  EXPECT_EQ(d.agent.log.count<Event::Error>(), 0u);
}

// A download whose reader stops for several times the connection's limit on
// a silent partner, after its first MiB: the agent's writes wait all along
// at a closed window whose probes the reader's computer answers, by then
// further apart than the limit. After the stop the file arrives whole.
TEST(AgentLink, ADownloadWhoseReaderStopsFinishes) {
  using namespace std::chrono_literals;
  ShortLiveness shortened(Liveness{1s, 1s, 3, 2000ms});
  // Far more than the sockets and the secure channel's pipes hold.
  SharedDownload d("stopped.bin", 40 * MiB + 9);
  std::atomic<bool> probed{false};
  const uint16_t port = d.agent.port;
  auto download = [](asio::ip::tcp::endpoint to, std::vector<uint8_t> req, std::filesystem::path folder,
                     std::function<void()> stopped) -> asio::awaitable<job::JobResult<job::RecvOutcome>> {
    auto c = co_await call_raw(to, std::move(req));
    if (!c.response || !c.response->accepted) co_return vl_core::fail(vl_core::AnyError("not admitted"));
    auto conn = plain(std::move(*c.conn));
    conn.reader = std::make_unique<StoppingReader>(std::move(conn.reader), MiB, 7000ms, std::move(stopped));
    const vl_session::EventSink quiet;
    co_return co_await job::run_receiver(std::move(conn), folder, quiet);
  };
  Caller caller;
  // Looked at the end of the stop, while the agent still waits to write.
  auto look = [&] { probed = vl_test::probes_a_closed_window(port); };
  auto got = caller.start(download(d.agent.at(), d.req, d.local.path(), look));
  d.expect_arrived(got);
  EXPECT_TRUE(probed) << "the agent's socket did not wait at a closed window: nothing was tested";
  EXPECT_EQ(d.agent.log.count<Event::Error>(), 0u);
}

// ---- over a link the test can take away ----

// The agent in one namespace, the caller in another, joined by a veth pair
// whose caller's end carries about 2 MB/s, so that a send of several MiB is
// still under way when the test acts.
class Linked : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = namespaces_unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(link(agent_ns, "10.252.0.1/30", "vlagent", caller_ns, "10.252.0.2/30", "vlcaller"));
    ASSERT_EQ(caller_ns.run("tc qdisc add dev vlcaller root tbf rate 16mbit burst 32kbit latency 400ms"), 0);
    // Any address of the agent's namespace: the veth's for the caller, the loopback for `ask_locally`.
    agent.opts.listen = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0);
    agent.on_thread = [this] {
      if (!agent_ns.enter()) entered_agent = false;
    };
    agent.start(yes);
    ASSERT_TRUE(entered_agent);
    caller.emplace([this] {
      if (!caller_ns.enter()) entered_caller = false;
    });
    to = asio::ip::tcp::endpoint(asio::ip::make_address("10.252.0.1"), agent.port);
  }
  void TearDown() override {
    for (auto& c : controls) c.cancel();
    for (auto& f : pending) (void)f.wait_for(30s);
  }

  // Starts an upload of a fresh file of `size` bytes from the caller.
  std::future<Sent> send(const std::string& name, size_t size, bool paused) {
    random_file(local.path() / name, size, static_cast<unsigned>(size));
    return send_again(name, paused);
  }
  // Starts an upload of the caller's file `name` as it is.
  std::future<Sent> send_again(const std::string& name, bool paused) {
    const auto src = local.path() / name;
    job::SendOpts opts;
    opts.chunk_size = MiB;
    opts.control.emplace();
    opts.control->set_paused(paused);
    controls.push_back(*opts.control);
    return caller->start(upload(to, agent.password(), src, opts));
  }
  // Waits for the agent to have received `n` bytes of the file `name`.
  bool received(const std::string& name, uint64_t n) {
    return agent.log.wait([&](const std::vector<Event>& all) {
      for (const auto& e : all)
        if (const auto* p = e.get_if<Event::TransferProgress>(); p && p->name == name && p->done >= n) return true;
      return false;
    }, 60s);
  }
  // A request from inside the agent's computer, which the cut link does not touch.
  std::optional<Auth::Response> ask_locally() {
    const auto req = encoded(request(agent.password(), Purpose::Transfer, TransferDirection::Upload));
    return agent.run(call_raw(agent.at(), req)).response;
  }

  ShortLiveness shortened;
  NetNs agent_ns, caller_ns;
  std::atomic<bool> entered_agent{true}, entered_caller{true};
  Approver yes{Approver::Mode::Yes};
  AgentUnderTest agent;
  TempDir local;
  std::optional<Caller> caller;
  asio::ip::tcp::endpoint to;
  std::vector<job::TransferControl> controls;
  std::vector<std::future<Sent>> pending;
};

// A send paused in the middle over a living link, for longer than the
// connection waits for a partner that answers nothing, finishes byte-exact.
TEST_F(Linked, APauseInTheMiddleFinishes) {
  auto sent = send("middle.bin", 8 * MiB + 3, false);
  ASSERT_TRUE(entered_caller);
  ASSERT_TRUE(received("middle.bin", MiB));
  controls[0].set_paused(true);
  std::this_thread::sleep_for(5 * SHORT.idle);
  EXPECT_FALSE(ended_as(agent.log.snapshot(), "middle.bin")) << "the paused job has ended";
  controls[0].set_paused(false);
  ASSERT_EQ(sent.wait_for(120s), std::future_status::ready);
  auto s = sent.get();
  ASSERT_TRUE(s.ok()) << s.error().full_text();
  auto verified = agent.log.wait_for<Event::TransferVerified>();
  ASSERT_TRUE(verified && verified->saved_to);
  EXPECT_EQ(b3sum(*verified->saved_to), b3sum(local.path() / "middle.bin"));
}

// Waits until the caller's connections to the agent hold nothing that the
// agent has not acknowledged, for a second on end: the connections are then
// quiet, and only the keep-alive asks after the partner.
bool caller_quiet(const NetNs& caller_ns, uint16_t port) {
  int quiet = 0;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    const auto ss = caller_ns.output("ss -tnH state established '( dport = :" + std::to_string(port) + " )'");
    long unacked = 0;
    bool any = false;
    std::istringstream lines(ss);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream cols(line);
      long recv_q = 0, send_q = -1;
      if (cols >> recv_q >> send_q) {
        unacked += send_q;
        any = true;
      }
    }
    quiet = any && unacked == 0 ? quiet + 1 : 0;
    if (quiet >= 10) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A send paused in the middle whose partner vanishes (the link goes down
// without a word) ends once the connection's keep-alive gives the partner
// up: interrupted, with "Connection timed out", not paused for good and then
// failing on Resume. The partner keeps its partial file, and the next send
// of the file resumes it.
TEST_F(Linked, APausedSendWhosePartnerVanishedEndsInterruptedAndResumes) {
  constexpr size_t SIZE = 8 * MiB + 3;
  auto first = send("vanish.bin", SIZE, false);
  ASSERT_TRUE(entered_caller);
  ASSERT_TRUE(received("vanish.bin", 2 * MiB));
  controls[0].set_paused(true);
  ASSERT_TRUE(caller_quiet(caller_ns, agent.port)) << "the paused send's connection never went quiet";

  const auto cut = std::chrono::steady_clock::now();
  ASSERT_EQ(agent_ns.run("ip link set vlagent down"), 0);
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready) << "the paused send still waits for a partner that is gone";
  EXPECT_GE(std::chrono::steady_clock::now() - cut, SHORT.idle);
  auto s = first.get();
  ASSERT_TRUE(s.ok()) << s.error().full_text();
  const auto* stopped = s->get_if<job::SendOutcome::Interrupted>();
  ASSERT_TRUE(stopped) << "the send claims to have completed";
  EXPECT_EQ(stopped->cause, "Connection timed out");
  EXPECT_GE(stopped->chunks_sent, 2u);
  EXPECT_TRUE(controls[0].is_paused()) << "it ended without a resume";

  // The agent gives its partner up too, and keeps what it received.
  ASSERT_TRUE(agent.log.wait_for<Event::TransferInterrupted>(0, 60s));
  EXPECT_TRUE(std::filesystem::exists(agent.opts.folder / "vanish.bin.vlpart"));

  // Back on the link, the file resumes where it stopped and arrives whole.
  ASSERT_EQ(agent_ns.run("ip link set vlagent up"), 0);
  // The probes of the outage left the partner's address unreachable in the
  // caller's neighbour table, which would refuse the next connection for a
  // while ("No route to host"): a computer back on the link is asked anew.
  for (const NetNs* ns : {&agent_ns, &caller_ns}) EXPECT_EQ(ns->run("ip neigh flush all"), 0);
  auto again = send_again("vanish.bin", false);
  ASSERT_EQ(again.wait_for(120s), std::future_status::ready);
  auto s2 = again.get();
  ASSERT_TRUE(s2.ok()) << s2.error().full_text();
  const auto* done = s2->get_if<job::SendOutcome::Completed>();
  ASSERT_TRUE(done);
  EXPECT_LE(done->bytes_sent, SIZE - 2 * MiB) << "the chunks the partner kept were sent again";
  auto verified = agent.log.wait_for<Event::TransferVerified>();
  ASSERT_TRUE(verified && verified->saved_to);
  EXPECT_EQ(b3sum(*verified->saved_to), b3sum(local.path() / "vanish.bin"));
}

// Five jobs hold every permit: four paused, one sending. The link goes
// down without a word to either end. Both ends of every job end within the
// connections' limit (the sender blocked in a write fails, each receiving
// job is interrupted with its partial file kept) and the permits come back.
// A served download waits for its downloader's answer for as long as the
// connection lives; a downloader that vanishes once it has the whole file
// and the trailer, before it answers, is found by the connection's watch as
// one that vanishes in the middle of a file, and the serving row ends as
// failed with the connection's fault rather than in progress for good.
TEST_F(Linked, ADownloaderGoneBeforeItsAnswerEndsTheServingRow) {
  random_file(agent.opts.folder / "served.bin", 3 * MiB + 5);
  auto req = encoded(request(agent.password(), Purpose::Transfer, TransferDirection::Download, {{"served.bin", 0}}));
  // Takes the file and its trailer, then says nothing, holding its end open.
  auto took_all = caller->start([](asio::ip::tcp::endpoint to, std::vector<uint8_t> req) -> asio::awaitable<bool> {
    auto c = co_await download_to_the_trailer(to, std::move(req));
    if (!c) co_return false;
    // Until the link is gone: the agent's reset, if it ever reaches here, ends the read.
    (void)co_await vl_transport::frame::read_frame(*c->reader);
    co_return true;
  }(to, req));
  ASSERT_TRUE(entered_caller);
  ASSERT_TRUE(agent.log.wait([](const std::vector<Event>& all) {
    for (const auto& e : all)
      if (const auto* p = e.get_if<Event::TransferProgress>(); p && p->stage == Event::Stage::Checking) return true;
    return false;
  }, 60s)) << "the serving row never said that the downloader checks the file";
  // A while later, with the downloader's computer answering the keep-alive
  // probes: still waiting.
  EXPECT_FALSE(agent.log.wait([](const auto& all) { return ended_as(all, "served.bin"); }, 4s))
      << "the agent gave up on a downloader whose computer answers";

  const auto cut = std::chrono::steady_clock::now();
  ASSERT_EQ(agent_ns.run("ip link set vlagent down"), 0);
  ASSERT_TRUE(agent.log.wait([](const auto& all) { return ended_as(all, "served.bin"); }, 60s))
      << "the serving row is still in progress";
  EXPECT_GE(std::chrono::steady_clock::now() - cut, SHORT.idle);
  const auto failed = agent.log.of<Event::TransferFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].name, "served.bin");
  EXPECT_FALSE(failed[0].incoming);
  EXPECT_NE(failed[0].message.find("Connection timed out"), std::string::npos) << failed[0].message;
  // The downloader may have verified and kept the file: a second download would land a second copy.
  EXPECT_TRUE(failed[0].message.ends_with(": the receiver had the whole file and may have kept it"))
      << failed[0].message;
  EXPECT_EQ(agent.log.count<Event::TransferVerified>(), 0u);
  ASSERT_EQ(agent_ns.run("ip link set vlagent up"), 0);
  (void)took_all.wait_for(30s);
}

TEST_F(Linked, ALinkGoneEndsBothEndsAndFreesThePermits) {
  for (int i = 0; i < 4; ++i) pending.push_back(send("held" + std::to_string(i) + ".bin", 2 * MiB, true));
  auto active = send("active.bin", 64 * MiB, false);
  ASSERT_TRUE(entered_caller);
  ASSERT_TRUE(agent.log.wait([](const auto& all) { return EventLog::count_in<Event::TransferStarted>(all) == 5; }, 60s));
  ASSERT_TRUE(received("active.bin", 2 * MiB));
  auto refused = ask_locally();
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->accepted);

  // Paused, the held jobs' connections are quiet: the kernel probes them on both ends.
  for (const NetNs* ns : {&agent_ns, &caller_ns}) {
    const auto ss = ns->output("ss -tno state established");
    EXPECT_NE(ss.find("timer:(keepalive"), std::string::npos) << ss;
  }

  const auto cut = std::chrono::steady_clock::now();
  ASSERT_EQ(agent_ns.run("ip link set vlagent down"), 0);

  ASSERT_EQ(active.wait_for(60s), std::future_status::ready) << "the sender still waits for the link";
  auto s = active.get();
  EXPECT_FALSE(s.ok()) << "the send claims to have ended well";
  // Why the connection failed, not that the secure channel's pipe is gone:
  // its waiting write gave up on the silent partner.
  if (!s.ok()) {
    EXPECT_NE(s.error().full_text().find("Connection timed out"), std::string::npos) << s.error().full_text();
  }
  ASSERT_TRUE(agent.log.wait([](const auto& all) { return EventLog::count_in<Event::TransferInterrupted>(all) == 5; },
                             60s))
      << "the agent still waits for its partners";
  EXPECT_GE(std::chrono::steady_clock::now() - cut, SHORT.idle);
  for (const auto& i : agent.log.of<Event::TransferInterrupted>()) {
    EXPECT_TRUE(i.incoming) << i.name;
    if (i.name == "active.bin") {
      EXPECT_GE(i.done, 2 * MiB);
    }
  }
  // The partial file stays for a resume.
  bool partial = false;
  for (const auto& e : std::filesystem::directory_iterator(agent.opts.folder))
    partial |= e.path().filename().string().find("active.bin") != std::string::npos;
  EXPECT_TRUE(partial);

  auto admitted = ask_locally();
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(admitted->accepted) << admitted->message;
}

}  // namespace
