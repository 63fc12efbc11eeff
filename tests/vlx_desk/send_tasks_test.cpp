// The window's send and download tasks against a real agent on 127.0.0.1,
// each received file checked with the independent b3sum tool.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>

#include "agent_harness.h"
#include "support/b3sum.h"
#include "support/held_port.h"
#include "support/loopback.h"
#include "support/text_files.h"
#include "vl_session/connect/upload_queue.h"
#include "vl_transfer/state.h"
#include "vlx_desk/app/transfer_tasks.h"
#include "vlx_desk/app/view.h"
#include "vlx_desk/state.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vl_session::Event;
using namespace vlx_desk::app;

namespace {

using vl_test::random_string;

// The calling computer as the window sets it up: its identity file, events
// and the files it queued.
struct Window {
  vl_test::TempDir dir;
  vl_test::EventLog log;
  vl_test::HeldPort silent{vl_test::HeldPort::Kind::Udp};  // where the LAN search finds nobody

  vl_session::connect::Surroundings around() const {
    vl_session::connect::Surroundings a;
    a.lan_destinations = {silent.udp()};
    a.lan_window = 300ms;
    a.known_devices = dir / "vlx" / "known_devices.json";
    return a;
  }

  SendJob send_job(const vl_test::AgentUnderTest& agent, const std::vector<fs::path>& picked,
                   std::shared_ptr<QueueRun>* run_out) {
    auto files = vl_session::connect::collect_paths(picked);
    EXPECT_TRUE(files.ok());
    SendJob job;
    job.identity_path = dir / "vlx" / "identity.json";
    job.files = std::move(files->files);
    job.password = agent.password();
    job.display_name = "Window";
    job.addr = agent.at();
    job.id = agent.ready.device_id;
    job.sink = log.sink();
    job.run = std::make_shared<QueueRun>(job.files.size());
    job.around = around();
    *run_out = job.run;
    return job;
  }

  // Starts the task on the agent's run time as the window does, without waiting.
  static void spawn(vl_test::AgentUnderTest& agent, SendJob job) {
    vl_core::async::spawn(agent.io.get_executor(), send_task(std::move(job)));
  }
};

// The handshake and the wait for a request as the program has them. Each
// file's connection is made while the one before it is sent; the harness's
// short limits would let a stalled machine's waiting connection go, and its
// replacement would count a file's connection twice. Replacing is tested on
// its own.
void use_program_limits(vl_test::AgentUnderTest& agent) {
  const vl_session::agent::Timing program;
  agent.opts.timing.handshake = program.handshake;
  agent.opts.timing.auth_read = program.auth_read;
}

bool ended(const std::shared_ptr<QueueRun>& run) {
  return vl_test::eventually([&] { return !run->running.load(); }, 30s);
}

}  // namespace

TEST(SendTask, SendsTheQueueAndDownloadsAFile) {
  vl_test::AgentUnderTest agent;
  use_program_limits(agent);  // the next file's connection waits while the large one is sent
  agent.start();
  Window w;
  const auto big = vl_test::write_text(w.dir / "pick/tree/sub/big.bin", random_string(9 * 1024 * 1024 + 5, 1));
  vl_test::write_text(w.dir / "pick/tree/a.txt", "hello");
  const auto single = vl_test::write_text(w.dir / "pick/single.dat", random_string(70000, 2));

  std::shared_ptr<QueueRun> run;
  Window::spawn(agent, w.send_job(agent, {w.dir / "pick/tree", single}, &run));
  ASSERT_TRUE(ended(run));
  EXPECT_EQ(run->total, 3u);
  EXPECT_EQ(run->done.load(), 3u);
  EXPECT_FALSE(run->interrupted.load());
  EXPECT_TRUE(queue_card_view(run.get()).drop);
  EXPECT_EQ(vl_test::b3sum(agent.opts.folder / "tree/sub/big.bin"), vl_test::b3sum(big));
  EXPECT_EQ(vl_test::b3sum(agent.opts.folder / "single.dat"), vl_test::b3sum(single));
  EXPECT_EQ(vl_test::read_text(agent.opts.folder / "tree/a.txt"), "hello");
  EXPECT_EQ(w.log.count<Event::Connected>(), 3u);  // one connection per file
  EXPECT_EQ(w.log.count<Event::TransferVerified>(), 3u);

  // The download task fetches a shared file into the chosen folder.
  DownloadJob d;
  d.identity_path = w.dir / "vlx" / "identity.json";
  d.password = agent.password();
  d.display_name = "Window";
  d.remote_path = "tree/sub/big.bin";
  d.folder = w.dir / "saved here";
  d.addr = agent.at();
  d.id = agent.ready.device_id;
  d.sink = w.log.sink();
  d.around = w.around();
  vl_core::async::spawn(agent.io.get_executor(), download_task(std::move(d)));
  auto got = w.log.wait_for<Event::TransferVerified>(3, 30s);
  ASSERT_TRUE(got && got->saved_to);
  EXPECT_EQ(got->saved_to->parent_path(), w.dir / "saved here");
  EXPECT_EQ(vl_test::b3sum(*got->saved_to), vl_test::b3sum(big));

  // A file the partner does not have is reported with its whole cause chain.
  DownloadJob missing = d;
  missing.remote_path = "nothing-here.txt";
  missing.folder = w.dir / "saved here";
  missing.identity_path = w.dir / "vlx" / "identity.json";
  missing.password = agent.password();
  missing.addr = agent.at();
  missing.id = agent.ready.device_id;
  missing.sink = w.log.sink();
  missing.around = w.around();
  vl_core::async::spawn(agent.io.get_executor(), download_task(std::move(missing)));
  auto err = w.log.wait_for<Event::Error>(0, 30s);
  ASSERT_TRUE(err);
  EXPECT_NE(err->text.find(": "), std::string::npos) << err->text;
}

TEST(SendTask, AFailingSecondFileStopsTheQueue) {
  vl_test::AgentUnderTest agent;
  agent.start();
  Window w;
  vl_test::write_text(w.dir / "pick/a.txt", "first");
  vl_test::write_text(w.dir / "pick/b.txt", "second");
  vl_test::write_text(w.dir / "pick/c.txt", "third");
  std::shared_ptr<QueueRun> run;
  auto job = w.send_job(agent, {w.dir / "pick"}, &run);
  fs::remove(w.dir / "pick/b.txt");  // vanished after the queue was expanded
  Window::spawn(agent, std::move(job));
  ASSERT_TRUE(ended(run));
  EXPECT_EQ(run->done.load(), 1u);
  auto failed = w.log.of<Event::TransferFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].name, "pick/b.txt");
  EXPECT_EQ(failed[0].message, "no such file: " + (w.dir / "pick/b.txt").string());
  EXPECT_EQ(vl_test::read_text(agent.opts.folder / "pick/a.txt"), "first");
  EXPECT_FALSE(fs::exists(agent.opts.folder / "pick/c.txt"));  // never attempted
  auto card = queue_card_view(run.get());
  EXPECT_TRUE(card.visible);
  EXPECT_FALSE(card.buttons);
  EXPECT_EQ(card.shown, 1u);
}

namespace {

// The window's state after the events the task reported.
vlx_desk::AppState window_state(vl_test::EventLog& log) {
  vlx_desk::AppState s;
  for (auto& e : log.snapshot()) vlx_desk::apply(s, std::move(e), vlx_desk::Clock::now());
  return s;
}

}  // namespace

// A send that fails before its job starts (the partner refuses the password,
// or is not there) shows a row of its file's size with an empty bar and the
// failure, and a card that says the send failed rather than "Sending".
TEST(SendTask, ASendThatFailsBeforeItStartsShowsItsFileAndTheFailure) {
  struct Case {
    const char* what;
    bool wrong_password;
  } cases[] = {{"wrong password", true}, {"nobody listening", false}};
  for (const auto& c : cases) {
    vl_test::AgentUnderTest agent;
    agent.start();
    const vl_test::HeldPort absent;  // a partner that is not there: bound, never listening
    Window w;
    const auto big = vl_test::write_text(w.dir / "pick/big.bin", random_string(3 * 1024 * 1024 + 7, 5));
    std::shared_ptr<QueueRun> run;
    auto job = w.send_job(agent, {big}, &run);
    if (c.wrong_password) {
      job.password = agent.password() == "1111-1111" ? "2222-2222" : "1111-1111";
    } else {
      job.addr = absent.tcp();
    }
    Window::spawn(agent, std::move(job));
    ASSERT_TRUE(ended(run)) << c.what;
    auto failed = w.log.of<Event::TransferFailed>();
    ASSERT_EQ(failed.size(), 1u) << c.what;
    EXPECT_EQ(w.log.count<Event::TransferStarted>(), 0u) << c.what;

    const auto s = window_state(w.log);
    ASSERT_EQ(s.transfers.size(), 1u) << c.what;
    const auto& row = s.transfers[0];
    EXPECT_EQ(row.total, fs::file_size(big)) << c.what;
    EXPECT_EQ(row_details(row_facts(row, vlx_desk::Clock::now()), false), "Sent  ·  0 B of 3.0 MB") << c.what;
    EXPECT_FLOAT_EQ(row_fraction(row.done, row.total), 0.f) << c.what;
    const auto look = row_look(row);
    EXPECT_EQ(look.pill, "FAILED") << c.what;
    ASSERT_EQ(look.lines.size(), 1u) << c.what;
    EXPECT_EQ(look.lines[0].text, failed[0].message) << c.what;

    const auto card = queue_card_view(run.get());
    EXPECT_TRUE(card.visible) << c.what;
    EXPECT_EQ(card.title, "Send failed") << c.what;
    EXPECT_EQ(card.tone, Tone::Red) << c.what;
    EXPECT_FALSE(card.buttons) << c.what;
    EXPECT_EQ(card.note, "") << c.what;
  }
}

TEST(SendTask, AnInterruptedFileIsNotCountedAndStopsTheRun) {
  vl_test::AgentUnderTest agent;
  agent.start();
  Window w;
  const auto big = vl_test::write_text(w.dir / "pick/a.bin", random_string(9 * 1024 * 1024, 3));
  vl_test::write_text(w.dir / "pick/b.txt", "after");
  std::shared_ptr<QueueRun> run;
  auto job = w.send_job(agent, {w.dir / "pick"}, &run);
  job.fail_after = 1;  // the link drops after the first chunk of the first file
  Window::spawn(agent, std::move(job));
  ASSERT_TRUE(ended(run));
  EXPECT_EQ(run->done.load(), 0u);
  EXPECT_TRUE(run->interrupted.load());
  EXPECT_EQ(w.log.count<Event::TransferInterrupted>(), 1u);
  EXPECT_EQ(w.log.count<Event::TransferFailed>(), 0u);
  EXPECT_FALSE(fs::exists(agent.opts.folder / "pick/a.bin"));
  EXPECT_FALSE(fs::exists(agent.opts.folder / "pick/b.txt"));
  auto card = queue_card_view(run.get());
  EXPECT_TRUE(card.visible);  // not "2 of 2 files done", not gone
  EXPECT_EQ(card.note, "Connection dropped — connect again to resume from here");

  // Sending again resumes the file and completes the queue.
  std::shared_ptr<QueueRun> again;
  Window::spawn(agent, w.send_job(agent, {w.dir / "pick"}, &again));
  ASSERT_TRUE(ended(again));
  EXPECT_EQ(again->done.load(), 2u);
  EXPECT_EQ(vl_test::b3sum(agent.opts.folder / "pick/a.bin"), vl_test::b3sum(big));
}

TEST(SendTask, PauseHoldsAndCancelWhilePausedFails) {
  vl_test::AgentUnderTest agent;
  agent.start();
  Window w;
  const auto big = vl_test::write_text(w.dir / "pick/a.bin", random_string(13 * 1024 * 1024, 4));
  vl_test::write_text(w.dir / "pick/b.txt", "after");
  std::shared_ptr<QueueRun> run;
  auto job = w.send_job(agent, {w.dir / "pick"}, &run);
  run->control.set_paused(true);  // paused before the first chunk
  Window::spawn(agent, std::move(job));
  ASSERT_TRUE(w.log.wait_for<Event::Connected>());
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(run->running.load());
  EXPECT_EQ(w.log.count<Event::TransferVerified>(), 0u);
  EXPECT_EQ(queue_card_view(run.get()).note, "Paused safely between chunks");

  run->control.cancel();  // while paused: the job fails with the cancel error
  ASSERT_TRUE(ended(run));
  auto failed = w.log.of<Event::TransferFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].name, "pick/a.bin");
  EXPECT_NE(failed[0].message.find("transfer cancelled"), std::string::npos) << failed[0].message;
  EXPECT_EQ(run->done.load(), 0u);
  EXPECT_FALSE(fs::exists(agent.opts.folder / "pick/b.txt"));

  // Paused, then resumed: the file arrives whole.
  std::shared_ptr<QueueRun> second;
  auto job2 = w.send_job(agent, {big}, &second);
  second->control.set_paused(true);
  Window::spawn(agent, std::move(job2));
  ASSERT_TRUE(w.log.wait_for<Event::Connected>(1));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(second->running.load());
  second->control.set_paused(false);
  ASSERT_TRUE(ended(second));
  EXPECT_EQ(second->done.load(), 1u);
  EXPECT_EQ(vl_test::b3sum(agent.opts.folder / "a.bin"), vl_test::b3sum(big));
}

TEST(SendTask, CancelBetweenFilesStopsWithoutAFailedRow) {
  vl_test::AgentUnderTest agent;
  agent.start();
  Window w;
  vl_test::write_text(w.dir / "pick/a.txt", "a");
  std::shared_ptr<QueueRun> run;
  auto job = w.send_job(agent, {w.dir / "pick"}, &run);
  run->control.cancel();
  Window::spawn(agent, std::move(job));
  ASSERT_TRUE(ended(run));
  EXPECT_EQ(run->done.load(), 0u);
  EXPECT_TRUE(w.log.snapshot().empty());

  // An identity that cannot be read is an Error event and ends the run.
  vl_test::write_text(w.dir / "vlx" / "identity.json", "not json");
  std::shared_ptr<QueueRun> broken;
  Window::spawn(agent, w.send_job(agent, {w.dir / "pick"}, &broken));
  ASSERT_TRUE(ended(broken));
  auto err = w.log.wait_for<Event::Error>();
  ASSERT_TRUE(err);
  EXPECT_NE(err->text.find("identity file unreadable"), std::string::npos) << err->text;
}

// Cancel on the queue card while the person at the partner is still
// deciding: the run ends at once with the file's cancel row, and its
// connection closes, which takes the partner's question back.
TEST(SendTask, CancelWhileThePartnerDecidesEndsTheRunAndItsQuestion) {
  vl_test::AgentUnderTest agent;
  vl_test::Approver approver(vl_test::Approver::Mode::Never);
  agent.start(approver, 60s);
  Window w;
  vl_test::write_text(w.dir / "pick/a.txt", "a");
  vl_test::write_text(w.dir / "pick/b.txt", "b");
  std::shared_ptr<QueueRun> run;
  Window::spawn(agent, w.send_job(agent, {w.dir / "pick"}, &run));
  ASSERT_TRUE(vl_test::eventually([&] { return approver.asked() == 1; }));
  run->control.cancel();
  EXPECT_TRUE(vl_test::eventually([&] { return !run->running.load(); }, 2000ms)) << "the run waited for the partner";
  EXPECT_TRUE(vl_test::eventually([&] { return approver.withdrawn() == 1; }, 2000ms))
      << "the partner's question stayed";
  ASSERT_TRUE(ended(run));
  auto failed = w.log.of<Event::TransferFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].name, "pick/a.txt");
  EXPECT_EQ(failed[0].message, "transfer cancelled");
  EXPECT_EQ(run->done.load(), 0u);
  EXPECT_EQ(approver.asked(), 1u);
  EXPECT_FALSE(fs::exists(agent.opts.folder / "pick"));
}

namespace {

// A link between the sender and the agent that carries everything until
// `stall_after` bytes have gone towards the agent, then takes nothing more
// from the sender, as a link that went down does: the sender's writes fill
// the buffers and wait. The partner's bytes still come back. Once the
// sender's end of the link is gone (reset or closed), the agent's end is
// reset too, as the partner would learn of it in the end.
class StallingLink {
 public:
  StallingLink(asio::ip::tcp::endpoint to, size_t stall_after) : stall_after_(stall_after) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small window towards the sender, so that a stalled link fills soon.
    const int small = 32 * 1024;
    (void)::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0)
      throw std::runtime_error("stalling link: no listener");
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, to] { run(to); });
  }
  ~StallingLink() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  asio::ip::tcp::endpoint at() const { return {asio::ip::address_v4::loopback(), port_}; }
  bool stalled() const { return stalled_.load(); }
  // What the sender sent that this link holds unread.
  int held() const { return held_.load(); }
  // The sender's end of the link was reset or closed.
  bool sender_gone() const { return sender_gone_.load(); }
  // Resets the sender's end of the link, as a partner's computer does with
  // a connection it no longer knows.
  void cut() { cut_ = true; }
  // Carries everything from now on, as a link that came back does.
  void go_on() { stall_after_ = SIZE_MAX; }

 private:
  void run(asio::ip::tcp::endpoint to) {
    int client = -1;
    while (!stop_ && client < 0) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (client < 0) return;
    int agent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to.port());
    if (::connect(agent, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(client);
      ::close(agent);
      return;
    }
    std::vector<char> buf(64 * 1024);
    size_t forwarded = 0;
    auto pass = [&](int from, int into, size_t most) {
      const ssize_t n = ::read(from, buf.data(), std::min(buf.size(), most));
      if (n <= 0) return false;
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::send(into, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += w;
      }
      if (from == client) forwarded += static_cast<size_t>(n);
      return true;
    };
    const ::linger none{1, 0};
    while (!stop_) {
      if (cut_) {
        (void)::setsockopt(client, SOL_SOCKET, SO_LINGER, &none, sizeof none);
        break;
      }
      const size_t limit = stall_after_.load();
      const bool stall = forwarded >= limit;
      stalled_ = stall;
      pollfd p[2] = {{client, static_cast<short>(stall ? POLLRDHUP : POLLIN | POLLRDHUP), 0}, {agent, POLLIN, 0}};
      if (::poll(p, 2, 50) < 0) break;
      int queued = 0;
      if (::ioctl(client, FIONREAD, &queued) == 0) held_ = queued;
      if (stall && (p[0].revents & (POLLERR | POLLHUP | POLLRDHUP))) {
        sender_gone_ = true;
        break;
      }
      if ((p[0].revents & POLLIN) && !pass(client, agent, limit - forwarded)) {
        sender_gone_ = true;
        break;
      }
      if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) && !pass(agent, client, buf.size())) break;
    }
    (void)::setsockopt(agent, SOL_SOCKET, SO_LINGER, &none, sizeof none);
    ::close(agent);
    ::close(client);
  }

  std::atomic<size_t> stall_after_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> sender_gone_{false};
  std::atomic<bool> cut_{false};
  std::atomic<int> held_{0};
  std::thread thread_;
};

}  // namespace

// Cancel while the link is down and the sender's write waits for a partner
// that takes nothing: the job's connection ends at once, the file's row ends
// as cancelled, and the partner keeps what it received for a resume.
TEST(SendTask, CancelEndsAJobWhoseWriteWaitsOnADeadLink) {
  vl_test::AgentUnderTest agent;
  agent.start();
  Window w;
  const auto big = vl_test::write_text(w.dir / "pick/a.bin", random_string(64 * 1024 * 1024, 7));
  std::shared_ptr<QueueRun> run;
  auto job = w.send_job(agent, {w.dir / "pick"}, &run);
  // Two whole chunks reach the partner before the link stops carrying anything.
  StallingLink link(agent.at(), 10 * 1024 * 1024);
  job.addr = link.at();
  Window::spawn(agent, std::move(job));
  ASSERT_TRUE(vl_test::eventually([&] { return link.stalled(); }, 60s));
  // The sender has filled what the link holds and waits inside a write: what
  // the link holds no longer grows.
  int held = -1, same = 0;
  ASSERT_TRUE(vl_test::eventually(
      [&] {
        std::this_thread::sleep_for(100ms);
        const int now = link.held();
        same = now == held && now > 0 ? same + 1 : 0;
        held = now;
        return same >= 10;
      },
      60s));
  ASSERT_TRUE(run->running.load());
  ASSERT_EQ(w.log.count<Event::TransferFailed>(), 0u);

  run->control.cancel();
  // The link never takes another byte: only the cancel can end the job.
  ASSERT_TRUE(vl_test::eventually([&] { return !run->running.load(); }, 30s)) << "the job waited for the link";
  auto failed = w.log.of<Event::TransferFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].name, "pick/a.bin");
  EXPECT_EQ(failed[0].message, "transfer cancelled");
  EXPECT_EQ(run->done.load(), 0u);
  auto card = queue_card_view(run.get());
  EXPECT_TRUE(card.visible);
  EXPECT_FALSE(card.buttons);
  // The job's connection is gone, not left waiting with its bytes queued.
  EXPECT_TRUE(vl_test::eventually([&] { return link.sender_gone(); }, 20s));

  // The partner ends its side as a dropped link and keeps its partial file
  // and record.
  auto cut = agent.log.wait_for<Event::TransferInterrupted>(0, 30s);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->incoming);
  EXPECT_GT(cut->done, 0u);
  const auto part = agent.opts.folder / "pick/a.bin.vlpart";
  EXPECT_TRUE(fs::exists(part));
  auto saved = vl_transfer::SidecarStore::for_part(part).load();
  ASSERT_TRUE(saved.ok() && *saved);
  EXPECT_GT((*saved)->bitmap.count_set(), 0u);
  EXPECT_LT((*saved)->bitmap.count_set(), (*saved)->bitmap.chunks());

  // Sent again over a working link, the file resumes and arrives whole.
  std::shared_ptr<QueueRun> again;
  Window::spawn(agent, w.send_job(agent, {w.dir / "pick"}, &again));
  ASSERT_TRUE(vl_test::eventually([&] { return !again->running.load(); }, 120s));
  EXPECT_EQ(again->done.load(), 1u);
  EXPECT_EQ(vl_test::b3sum(agent.opts.folder / "pick/a.bin"), vl_test::b3sum(big));
  EXPECT_FALSE(fs::exists(part));
}

// A send paused while its chunk is still being written (the link carries
// nothing more, so that chunk never ends) is pausing, not paused: the card
// says it pauses after the chunk under way. Cut off
// then, it ends as a send whose pause had taken effect does: interrupted
// with the cause, the partner's partial file kept for a resume.
TEST(SendTask, ASendPausedInsideItsChunkIsPausingAndACutEndsItInterrupted) {
  vl_test::AgentUnderTest agent;
  agent.start();
  Window w;
  vl_test::write_text(w.dir / "pick/a.bin", random_string(9 * 1024 * 1024, 9));
  std::shared_ptr<QueueRun> run;
  auto job = w.send_job(agent, {w.dir / "pick"}, &run);
  // A part of the first chunk reaches the partner, then nothing more.
  StallingLink link(agent.at(), 1024 * 1024);
  job.addr = link.at();
  Window::spawn(agent, std::move(job));
  ASSERT_TRUE(vl_test::eventually([&] { return link.stalled(); }, 60s));
  // The sender's buffers take a while longer: the write is stuck once the
  // link holds no more for a second.
  ASSERT_TRUE(vl_test::eventually(
      [&] {
        const int held = link.held();
        std::this_thread::sleep_for(1s);
        return held == link.held();
      },
      60s));
  ASSERT_TRUE(run->control.chunk_under_way()) << "the first chunk went whole into the buffers";
  run->control.set_paused(true);
  EXPECT_EQ(queue_card_view(run.get()).note, "Pausing after the chunk under way");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(run->control.chunk_under_way()) << "the chunk under way went whole after all";

  link.cut();
  ASSERT_TRUE(vl_test::eventually([&] { return !run->running.load(); }, 30s))
      << "the paused send still waits on a connection that is gone";
  EXPECT_EQ(w.log.count<Event::TransferFailed>(), 0u);
  auto cut = w.log.of<Event::TransferInterrupted>();
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].name, "pick/a.bin");
  // The write under way learns of the reset as the reset or as the broken pipe after it.
  EXPECT_TRUE(cut[0].cause == "Connection reset by peer" || cut[0].cause == "Broken pipe") << cut[0].cause;
  EXPECT_EQ(queue_card_view(run.get()).title, "Send interrupted");
  EXPECT_FALSE(run->control.chunk_under_way());
  ASSERT_TRUE(agent.log.wait_for<Event::TransferInterrupted>(0, 30s));
  EXPECT_TRUE(fs::exists(agent.opts.folder / "pick/a.bin.vlpart"));
}

// A pause asked for while the last chunk is being written does not hold the
// send: the chunk goes on, then the trailer and the partner's check, and the
// file arrives whole. Meanwhile the card and the file's row say the file is
// finishing, not that it pauses or is paused between chunks.
TEST(SendTask, APauseAskedInTheLastChunkLetsTheFileFinishAndSaysSo) {
  vl_test::AgentUnderTest agent;
  agent.start();
  Window w;
  // One chunk: the chunk under way is the last.
  const auto file = vl_test::write_text(w.dir / "pick/a.bin", random_string(3 * 1024 * 1024, 7));
  std::shared_ptr<QueueRun> run;
  auto job = w.send_job(agent, {w.dir / "pick"}, &run);
  StallingLink link(agent.at(), 1024 * 1024);
  job.addr = link.at();
  Window::spawn(agent, std::move(job));
  ASSERT_TRUE(vl_test::eventually([&] { return link.stalled() && run->control.chunk_under_way(); }, 60s));
  run->control.set_paused(true);
  const std::string finishing = "Finishing — the last chunk is already on its way";
  // The write's next progress report, within a fraction of a second, tells
  // the card and the row how far the file got.
  EXPECT_TRUE(vl_test::eventually([&] { return queue_card_view(run.get()).note == finishing; }, 10s))
      << queue_card_view(run.get()).note;
  EXPECT_TRUE(vl_test::eventually(
      [&] {
        const auto s = window_state(w.log);
        if (s.transfers.empty()) return false;
        const auto look = row_look(s.transfers[0]);
        return look.lines.size() == 1 && look.lines[0].text == finishing;
      },
      10s))
      << "the row does not say the file is finishing";

  link.go_on();
  ASSERT_TRUE(ended(run));
  EXPECT_TRUE(run->control.is_paused());
  EXPECT_EQ(run->done.load(), 1u);
  EXPECT_EQ(w.log.count<Event::TransferVerified>(), 1u);
  EXPECT_EQ(vl_test::b3sum(agent.opts.folder / "pick/a.bin"), vl_test::b3sum(file));
}

// A paused send whose connection is cut ends at once as interrupted: its row
// says why and keeps the call to connect again, and the card says the send
// was interrupted. It does not stay paused to fail with "io: Broken pipe"
// on Resume.
TEST(SendTask, APausedSendWhoseConnectionIsCutEndsInterrupted) {
  vl_test::AgentUnderTest agent;
  agent.start();
  Window w;
  vl_test::write_text(w.dir / "pick/a.bin", random_string(9 * 1024 * 1024, 8));
  std::shared_ptr<QueueRun> run;
  auto job = w.send_job(agent, {w.dir / "pick"}, &run);
  StallingLink link(agent.at(), SIZE_MAX);
  job.addr = link.at();
  run->control.set_paused(true);
  Window::spawn(agent, std::move(job));
  ASSERT_TRUE(w.log.wait_for<Event::TransferStarted>(0, 30s));
  link.cut();
  ASSERT_TRUE(vl_test::eventually([&] { return !run->running.load(); }, 20s))
      << "the paused send still waits on a connection that is gone";
  EXPECT_TRUE(run->control.is_paused());
  EXPECT_EQ(w.log.count<Event::TransferFailed>(), 0u);
  auto cut = w.log.of<Event::TransferInterrupted>();
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].name, "pick/a.bin");
  EXPECT_EQ(cut[0].cause, "Connection reset by peer");

  const auto s = window_state(w.log);
  ASSERT_EQ(s.transfers.size(), 1u);
  const auto look = row_look(s.transfers[0]);
  EXPECT_EQ(look.pill, "PAUSED");
  ASSERT_EQ(look.lines.size(), 2u);
  EXPECT_EQ(look.lines[1].text, "Connection reset by peer");
  const auto card = queue_card_view(run.get());
  EXPECT_EQ(card.title, "Send interrupted");
  EXPECT_FALSE(card.buttons);
  EXPECT_EQ(card.note, "Connection dropped — connect again to resume from here");
}

namespace {

// What kind of event each entry is, in order, for the kinds named.
std::vector<std::string> kinds(const std::vector<Event>& all) {
  std::vector<std::string> out;
  for (const auto& e : all) {
    if (auto* n = e.get_if<Event::Note>(); n && n->text.starts_with("connecting to")) out.push_back("dial");
    if (e.is<Event::Connected>()) out.push_back("connected");
    if (e.is<Event::Incoming>()) out.push_back("asked");
    if (auto* v = e.get_if<Event::TransferVerified>()) out.push_back("verified " + v->name);
  }
  return out;
}

}  // namespace

// The next file's connection is made while the file before it finishes, but
// both sides still see one file at a time: the partner is asked about a file
// only once the one before it is on its disk, and the sender's events keep
// the order of a queue walked file after file.
TEST(SendTask, FilesAreAskedForOneAtATimeWhileTheNextConnectionIsMadeAhead) {
  vl_test::AgentUnderTest agent;
  use_program_limits(agent);
  agent.start();
  Window w;
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) {
    names.push_back("pick/f" + std::to_string(i) + ".txt");
    vl_test::write_text(w.dir / names.back(), random_string(3000 + i, 10 + i));
  }
  std::shared_ptr<QueueRun> run;
  Window::spawn(agent, w.send_job(agent, {w.dir / "pick"}, &run));
  ASSERT_TRUE(ended(run));
  EXPECT_EQ(run->done.load(), names.size());
  EXPECT_EQ(w.log.count<Event::TransferFailed>(), 0u);

  std::vector<std::string> sender, partner;
  for (const auto& n : names) {
    EXPECT_EQ(vl_test::read_text(agent.opts.folder / n), vl_test::read_text(w.dir / n)) << n;
    sender.insert(sender.end(), {"dial", "connected", "verified " + n});
    partner.insert(partner.end(), {"asked", "verified " + n});
  }
  EXPECT_EQ(kinds(w.log.snapshot()), sender);
  EXPECT_EQ(kinds(agent.log.snapshot()), partner);
}

// A connection made ahead that the partner let go of while the file before it
// took its time is replaced by a fresh one: the queue goes on.
TEST(SendTask, AConnectionMadeAheadThatThePartnerDroppedIsReplaced) {
  vl_test::AgentUnderTest agent;  // gives a caller 1 s to ask
  agent.start();
  Window w;
  vl_test::write_text(w.dir / "pick/a.txt", "first");
  vl_test::write_text(w.dir / "pick/b.txt", "second");
  std::shared_ptr<QueueRun> run;
  auto job = w.send_job(agent, {w.dir / "pick"}, &run);
  run->control.set_paused(true);  // the first file is admitted, then holds before its chunk
  Window::spawn(agent, std::move(job));
  ASSERT_TRUE(w.log.wait_for<Event::Connected>());
  // The second file's connection was made once the first was admitted; the
  // partner gives up on it after its second of silence.
  ASSERT_TRUE(vl_test::eventually(
      [&] {
        for (const auto& e : agent.log.snapshot())
          if (auto* err = e.get_if<Event::Error>(); err && err->text.find("timed out") != std::string::npos)
            return true;
        return false;
      },
      10s));
  run->control.set_paused(false);
  ASSERT_TRUE(ended(run));
  EXPECT_EQ(run->done.load(), 2u);
  EXPECT_EQ(w.log.count<Event::TransferFailed>(), 0u);
  EXPECT_EQ(vl_test::read_text(agent.opts.folder / "pick/a.txt"), "first");
  EXPECT_EQ(vl_test::read_text(agent.opts.folder / "pick/b.txt"), "second");
}

// A folder of many small files is one send: the person at the partner is
// asked once, and the send goes on after the code it was accepted with has
// been replaced by the next one.
TEST(SendTask, AFolderOfManyFilesIsAskedForOnceAndOutlivesTheCode) {
  vl_test::AgentUnderTest agent;
  vl_test::Approver gate(vl_test::Approver::Mode::Gate);
  // The send asks well within the code's first period, and the person
  // answers only after it has ended.
  agent.opts.timing.rotation = 3s;
  use_program_limits(agent);
  Window w;
  constexpr int FILES = 300;
  uint64_t total = 0;
  for (int i = 0; i < FILES; ++i) {
    const std::string content = random_string(10 + i % 50, 100 + i);
    total += content.size();
    vl_test::write_text(w.dir / ("pick/folder/sub" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt"),
                        content);
  }
  agent.start(gate, 20s);
  std::shared_ptr<QueueRun> run;
  Window::spawn(agent, w.send_job(agent, {w.dir / "pick/folder"}, &run));
  ASSERT_TRUE(vl_test::eventually([&] { return gate.asked() == 1; }));
  // The person accepts only once the code the send was asked with is gone.
  const size_t rotated = agent.log.count<Event::PasswordRotated>();
  ASSERT_TRUE(agent.log.wait_for<Event::PasswordRotated>(rotated, 10s));
  gate.open();
  ASSERT_TRUE(vl_test::eventually([&] { return !run->running.load(); }, 180s));

  EXPECT_EQ(run->done.load(), size_t{FILES});
  EXPECT_EQ(w.log.count<Event::TransferFailed>(), 0u);
  EXPECT_EQ(gate.asked(), 1u);
  const auto prompts = gate.prompts();
  ASSERT_EQ(prompts.size(), 1u);
  ASSERT_EQ(prompts[0].items.size(), size_t{FILES});  // the dialog's count and total
  uint64_t named = 0;
  for (const auto& item : prompts[0].items) named += item.size;
  EXPECT_EQ(named, total);
  for (int i = 0; i < FILES; ++i) {
    const auto rel = "folder/sub" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt";
    ASSERT_EQ(vl_test::read_text(agent.opts.folder / rel), vl_test::read_text(w.dir / "pick" / rel)) << rel;
  }
  // Every file of the send shows the code the person compared, although each
  // connection has a handshake of its own: on the sender's strip (its
  // Connected events) and in this computer's reports (its toast).
  const std::string accepted = prompts[0].code;
  const auto sent = w.log.of<Event::Connected>();
  const auto came = agent.log.of<Event::Incoming>();
  // A connection replaced on the way shows which side let it go and why.
  const auto said = [](auto& log) {
    std::string out;
    for (const auto& e : log.snapshot()) {
      if (auto* err = e.template get_if<Event::Error>()) out += "error: " + err->text + "\n";
      if (auto* n = e.template get_if<Event::Note>()) out += "note: " + n->text + "\n";
    }
    return out;
  };
  EXPECT_EQ(sent.size(), size_t{FILES}) << "partner:\n" << said(agent.log) << "sender:\n" << said(w.log);
  EXPECT_EQ(came.size(), size_t{FILES});
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [&](const auto& e) { return e.code != accepted; }), 0);
  EXPECT_EQ(std::count_if(came.begin(), came.end(), [&](const auto& e) { return e.code != accepted; }), 0);
}

TEST(SendTask, GroupsOfASendNeverLeaveOneFileAlone) {
  struct Case {
    size_t count;
    std::vector<size_t> ends;
  };
  const Case cases[] = {
      {1, {1}},          {2, {2}},           {512, {512}},           {513, {511, 513}},
      {514, {512, 514}}, {1024, {512, 1024}}, {1025, {512, 1023, 1025}},
  };
  for (const auto& c : cases) {
    std::vector<size_t> ends;
    for (size_t start = 0; start < c.count; start = ends.back()) ends.push_back(send_group_end(start, c.count));
    EXPECT_EQ(ends, c.ends) << c.count;
  }
}
