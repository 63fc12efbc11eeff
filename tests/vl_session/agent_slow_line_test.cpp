// Whole transfer jobs, the real agent against `connect::run`, over a line as
// slow as a poor uplink: a token bucket on both ends of a veth pair between
// two network namespaces of the test's own. A job's sender waits for the
// answer to its trailer from when the partner has it, not from when the
// trailer entered the connection, and a job's socket holds no more unsent
// than the line takes in a moment.
//
// The cases of CI are scaled down (a slower line and a smaller file that
// still waits behind more than the answer's limit); VL_SLOW_LINE_FULL=1
// runs the full sizes instead, which take minutes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent_harness.h"
#include "support/b3sum.h"
#include "support/netns.h"
#include "vl_session/connect/connect.h"

namespace {

using namespace vl_test;
using namespace std::chrono_literals;
using vl_session::Event;
namespace cn = vl_session::connect;
using Clock = std::chrono::steady_clock;

void random_file(const std::filesystem::path& p, size_t size, unsigned seed) {
  std::vector<uint8_t> data(size);
  std::mt19937 rng(seed);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  write_file(p, data);
}

// The most that any established connection of a namespace holds unsent in
// its socket right now (`ss`'s "notsent"), in bytes.
uint64_t most_unsent(const NetNs& ns) {
  const auto ss = ns.output("ss -tniH state established");
  static const std::regex notsent("notsent:([0-9]+)");
  uint64_t most = 0;
  for (auto it = std::sregex_iterator(ss.begin(), ss.end(), notsent); it != std::sregex_iterator(); ++it)
    most = std::max<uint64_t>(most, std::stoull((*it)[1].str()));
  return most;
}

// The calling computer, in a namespace of its own: its threads, identity,
// events and known-devices file.
class Caller {
 public:
  explicit Caller(const NetNs& ns) {
    // The search runs in the caller's own namespace, where nothing else is:
    // no socket there has this port, so the search finds nobody.
    around.lan_destinations = {asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 9)};
    around.lan_window = 300ms;
    around.known_devices = dir.path() / "vlx" / "known_devices.json";
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this, &ns] {
      if (!ns.enter()) entered = false;
      io_.run();
    });
  }
  ~Caller() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Runs one job; its error text, empty on success.
  std::future<std::string> start(cn::ConnectOpts o) {
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    vl_core::async::spawn(io_.get_executor(),
                          [](cn::ConnectOpts o, Caller& self, std::shared_ptr<std::promise<std::string>> p)
                              -> asio::awaitable<void> {
                            auto r = co_await cn::run(std::move(o), self.identity, self.log.sink(), self.around);
                            p->set_value(r.ok() ? "" : r.error().full_text());
                          }(std::move(o), *this, p));
    return f;
  }

  TempDir dir;
  vl_core::Identity identity = vl_core::Identity::generate();
  EventLog log;
  cn::Surroundings around;
  std::atomic<bool> entered{true};

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

// The agent in one namespace, the caller in another, each end of the veth
// pair sending through a token bucket of the same rate.
class SlowLine {
 public:
  explicit SlowLine(const std::string& rate) {
    if (!link(agent_ns, "10.253.0.1/30", "vlsagent", caller_ns, "10.253.0.2/30", "vlscaller")) return;
    // Short queues in the buckets, as a line's own are: what waits is held by the sockets above.
    for (auto [ns, dev] : {std::pair{&agent_ns, "vlsagent"}, std::pair{&caller_ns, "vlscaller"}}) {
      if (ns->run(std::string("tc qdisc add dev ") + dev + " root tbf rate " + rate +
                  " burst 16kbit latency 200ms") != 0)
        return;
    }
    agent.opts.listen = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0);
    // Admission speaks a few small messages, which the other job's data may queue in front of.
    agent.opts.timing.handshake = 30s;
    agent.opts.timing.auth_read = 30s;
    agent.on_thread = [this] {
      if (!agent_ns.enter()) entered = false;
    };
    agent.start(yes);
    caller.emplace(caller_ns);
    ready = entered && caller->entered;
  }

  cn::ConnectOpts opts() const {
    cn::ConnectOpts o;
    o.password = agent.password();
    o.display_name = "Caller";
    o.addr = asio::ip::tcp::endpoint(asio::ip::make_address("10.253.0.1"), agent.port);
    o.id = vl_core::DeviceId{agent.ready.device_id};
    return o;
  }
  // Starts a download of the agent's file `name`, made here with `size` random bytes.
  std::future<std::string> download(const std::string& name, size_t size) {
    std::filesystem::create_directories(agent.opts.folder);
    random_file(agent.opts.folder / name, size, static_cast<unsigned>(size));
    auto o = opts();
    o.direction = vl_session::TransferDirection::Download;
    o.remote = name;
    o.download_dir = caller->dir.path() / "downloads";
    return caller->start(std::move(o));
  }
  // Starts an upload of a file `name` of `size` random bytes from the caller.
  std::future<std::string> upload(const std::string& name, size_t size) {
    const auto src = caller->dir.path() / "outbox" / name;
    std::filesystem::create_directories(src.parent_path());
    random_file(src, size, static_cast<unsigned>(size) + 1);
    auto o = opts();
    o.direction = vl_session::TransferDirection::Upload;
    o.local = src;
    return caller->start(std::move(o));
  }

  NetNs agent_ns, caller_ns;
  std::atomic<bool> entered{true};
  Approver yes{Approver::Mode::Yes};
  AgentUnderTest agent;
  std::optional<Caller> caller;
  bool ready = false;
};

// The verified event of `name` among `all`, if any.
std::optional<Event::TransferVerified> verified_among(const std::vector<Event>& all, const std::string& name) {
  for (const auto& e : all)
    if (const auto* v = e.get_if<Event::TransferVerified>(); v && v->name == name) return *v;
  return std::nullopt;
}
std::optional<Event::TransferVerified> verified_in(EventLog& log, const std::string& name) {
  return verified_among(log.snapshot(), name);
}

struct Case {
  const char* name;
  vl_session::TransferDirection direction;
  size_t size;
};

// Runs `cases` at once over one line of `rate` (they share it: each
// direction has a bucket of its own) and checks that each verified on both
// ends and the files agree, byte for byte.
void expect_all_verified(const std::string& rate, const std::vector<Case>& cases, std::chrono::seconds limit) {
  SlowLine line(rate);
  if (!line.ready) GTEST_SKIP() << "could not build the slow line";
  std::vector<std::future<std::string>> jobs;
  for (const auto& c : cases)
    jobs.push_back(c.direction == vl_session::TransferDirection::Download ? line.download(c.name, c.size)
                                                                          : line.upload(c.name, c.size));
  const auto start = Clock::now();
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(jobs[i].wait_until(start + limit), std::future_status::ready) << "the job did not end in time";
    EXPECT_EQ(jobs[i].get(), "") << "the caller's job failed";
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    std::printf("[ slow line ] %s over %s: caller done at %lld s\n", c.name, rate.c_str(), static_cast<long long>(secs));
    // Both ends say verified, and the file arrived whole.
    const auto at_caller = verified_in(line.caller->log, c.name);
    EXPECT_TRUE(at_caller) << "the caller did not report the file verified";
    ASSERT_TRUE(line.agent.log.wait([&](const auto& all) { return verified_among(all, c.name).has_value(); }, 60s))
        << "the agent did not report the file verified";
    const bool down = c.direction == vl_session::TransferDirection::Download;
    const auto source = down ? line.agent.opts.folder / c.name : line.caller->dir.path() / "outbox" / c.name;
    const auto arrived = down ? at_caller && at_caller->saved_to ? *at_caller->saved_to : std::filesystem::path{}
                              : *verified_in(line.agent.log, c.name)->saved_to;
    ASSERT_FALSE(arrived.empty());
    EXPECT_EQ(b3sum(arrived), b3sum(source));
  }
  EXPECT_EQ(line.agent.log.count<Event::TransferFailed>(), 0u);
  EXPECT_EQ(line.agent.log.count<Event::TransferInterrupted>(), 0u);
  EXPECT_EQ(line.caller->log.count<Event::TransferFailed>(), 0u);
  EXPECT_EQ(line.caller->log.count<Event::TransferInterrupted>(), 0u);
}

bool full_size() {
  const char* v = std::getenv("VL_SLOW_LINE_FULL");
  return v && std::string(v) == "1";
}

constexpr size_t KB = 1000, MB = 1000 * 1000;
using Dir = vl_session::TransferDirection;

class SlowLineJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = namespaces_unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
};

// A download and an upload at once, each a single chunk that the line
// carries for far longer than the 30 s the sender gives the partner to
// answer its trailer: the trailer enters the connection at once and waits
// behind the file. Each verifies on both ends.
TEST_F(SlowLineJobs, ADownloadAndAnUploadVerifyOnBothEnds) {
  if (full_size()) GTEST_SKIP() << "the full sizes run in their own tests";
  expect_all_verified("64kbit", {{"down.bin", Dir::Download, 420 * KB}, {"up.bin", Dir::Upload, 420 * KB}}, 240s);
}

// Sizes and rates of real slow lines, by hand only (VL_SLOW_LINE_FULL=1): each rate
// on a line of its own, both directions at once.
struct FullRow {
  const char* rate;
  size_t size;
};
class SlowLineFull : public SlowLineJobs, public ::testing::WithParamInterface<FullRow> {};

TEST_P(SlowLineFull, ADownloadAndAnUploadVerifyOnBothEnds) {
  if (!full_size()) GTEST_SKIP() << "set VL_SLOW_LINE_FULL=1 to run the full sizes";
  const auto& row = GetParam();
  expect_all_verified(row.rate, {{"down.bin", Dir::Download, row.size}, {"up.bin", Dir::Upload, row.size}}, 900s);
}

INSTANTIATE_TEST_SUITE_P(RealSizes, SlowLineFull,
                         ::testing::Values(FullRow{"100kbit", 1200 * KB}, FullRow{"200kbit", 5 * MB},
                                           FullRow{"400kbit", 8 * MB}));

// On a 400 kbit/s line, what a job's socket holds unsent stays within what
// the line takes in a moment and the floor below it, on both sides and in
// both directions, while each socket would hold megabytes unbounded.
TEST_F(SlowLineJobs, AJobsSocketHoldsLittleUnsent) {
  SlowLine line("400kbit");
  if (!line.ready) GTEST_SKIP() << "could not build the slow line";
  auto down = line.download("bound-down.bin", 2 * MB);
  auto up = line.upload("bound-up.bin", 2 * MB);
  uint64_t most_agent = 0, most_caller = 0;
  const auto end = Clock::now() + 300s;
  auto done = [&] {
    return down.wait_for(0s) == std::future_status::ready && up.wait_for(0s) == std::future_status::ready;
  };
  while (!done() && Clock::now() < end) {
    most_agent = std::max(most_agent, most_unsent(line.agent_ns));
    most_caller = std::max(most_caller, most_unsent(line.caller_ns));
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(done()) << "the jobs did not end";
  std::printf("[ slow line ] most unsent: agent %llu B, caller %llu B\n", static_cast<unsigned long long>(most_agent),
              static_cast<unsigned long long>(most_caller));
  // The floor (32 KiB) and one write's worth above it, far under the
  // megabytes of an unbounded socket.
  constexpr uint64_t BOUND = 128 * 1024;
  EXPECT_LE(most_agent, BOUND) << "the agent's sending job's socket held this much unsent";
  EXPECT_LE(most_caller, BOUND) << "the caller's sending job's socket held this much unsent";
  // Something was looked at: the line was busy all along.
  EXPECT_GT(most_agent + most_caller, 0u);
  EXPECT_EQ(down.get(), "");
  EXPECT_EQ(up.get(), "");
}

}  // namespace
