// What an admitted request becomes: transfer jobs end to end through the
// agent (checked with b3sum), host sessions from start to end, and a
// listener that keeps serving whatever callers do to it.
#include <gtest/gtest.h>


#include <asio/write.hpp>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include <sys/resource.h>
#include <unistd.h>

#include "agent_harness.h"
#include "support/b3sum.h"
#include "vl_proto/control.h"
#include "vl_session/session/transfer_job.h"
#include "vl_transport/frame.h"

namespace {

using namespace vl_test;
using vl_session::Event;
namespace job = vl_session::session;

void random_file(const std::filesystem::path& p, size_t size) {
  std::vector<uint8_t> data(size);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  write_file(p, data);
}

vl_transport::Conn plain(vl_transport::SecureConn s) {
  return vl_transport::Conn{s.peer, std::move(s.reader), std::move(s.writer), s.route};
}

TEST(AgentDispatch, UploadLandsInTheFolder) {
  AgentUnderTest agent;
  agent.start();
  TempDir local;
  const auto src = local.path() / "photo.raw";
  random_file(src, 5 * 1024 * 1024 + 123);  // two chunks
  auto req = encoded(request(agent.password(), Purpose::Transfer, TransferDirection::Upload,
                             {{"photo.raw", std::filesystem::file_size(src)}}));
  auto sent = agent.run([&]() -> asio::awaitable<job::JobResult<job::SendOutcome>> {
    auto c = co_await call_raw(agent.at(), req);
    if (!c.response || !c.response->accepted) co_return vl_core::fail(vl_core::AnyError("not admitted"));
    job::SendOpts opts;
    vl_session::EventSink quiet;
    co_return co_await job::run_sender(plain(std::move(*c.conn)), src, opts, quiet);
  }());
  ASSERT_TRUE(sent.ok()) << sent.error().full_text();
  auto verified = agent.log.wait_for<Event::TransferVerified>();
  ASSERT_TRUE(verified);
  ASSERT_TRUE(verified->saved_to);
  EXPECT_EQ(verified->saved_to->parent_path(), std::filesystem::canonical(agent.opts.folder));
  EXPECT_EQ(b3sum(*verified->saved_to), b3sum(src));
  EXPECT_EQ(verified->root_hash, b3sum(src));
  EXPECT_EQ(agent.log.count<Event::Error>(), 0u);
}

TEST(AgentDispatch, DownloadServesTheSharedFile) {
  AgentUnderTest agent;
  agent.start();
  std::filesystem::create_directories(agent.opts.folder / "docs");
  const auto shared = agent.opts.folder / "docs" / "report.bin";
  random_file(shared, 4 * 1024 * 1024 + 77);
  TempDir local;
  auto req = encoded(
      request(agent.password(), Purpose::Transfer, TransferDirection::Download, {{"docs/report.bin", 0}}));
  auto got = agent.run([&]() -> asio::awaitable<job::JobResult<job::RecvOutcome>> {
    auto c = co_await call_raw(agent.at(), req);
    if (!c.response || !c.response->accepted) co_return vl_core::fail(vl_core::AnyError("not admitted"));
    vl_session::EventSink quiet;
    co_return co_await job::run_receiver(plain(std::move(*c.conn)), local.path(), quiet);
  }());
  ASSERT_TRUE(got.ok()) << got.error().full_text();
  const auto* v = got.value().get_if<job::RecvOutcome::Verified>();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->path.filename(), "report.bin");
  EXPECT_EQ(b3sum(v->path), b3sum(shared));
  auto served = agent.log.wait_for<Event::TransferVerified>();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->name, "report.bin");
  EXPECT_FALSE(served->saved_to);
  EXPECT_EQ(served->bytes, std::filesystem::file_size(shared));
  EXPECT_EQ(served->root_hash, b3sum(shared));
}

// A served download that ends in an error ends the serving side's row as
// failed, with its cause, as a failed send of this computer's own does: a
// downloader that takes the whole file and its trailer, then closes without
// confirming it (its disk was full, say), is told apart from one whose
// answer was not understood.
TEST(AgentDispatch, AServedDownloadThatFailsEndsItsRow) {
  AgentUnderTest agent;
  agent.start();
  const auto shared = agent.opts.folder / "big.bin";
  random_file(shared, 5 * 1024 * 1024 + 9);
  auto req = encoded(request(agent.password(), Purpose::Transfer, TransferDirection::Download, {{"big.bin", 0}}));
  // Closes without a word once it has the trailer.
  const bool took_trailer = agent.run([&]() -> asio::awaitable<bool> {
    auto c = co_await download_to_the_trailer(agent.at(), req);
    co_return c.has_value();
  }());
  ASSERT_TRUE(took_trailer);
  auto failed = agent.log.wait_for<Event::TransferFailed>(0, std::chrono::seconds(30));
  ASSERT_TRUE(failed) << "the serving row was left in progress";
  EXPECT_EQ(failed->name, "big.bin");
  EXPECT_FALSE(failed->incoming);
  EXPECT_EQ(failed->size, std::filesystem::file_size(shared));
  EXPECT_EQ(failed->message, "the receiver ended the connection without confirming the file");
  EXPECT_EQ(agent.log.count<Event::TransferVerified>(), 0u);
}

// An independent sender: Hello, then an offer of `rel` at `size`; the
// receiver's answer to the offer (none when the stream ended first).
asio::awaitable<std::optional<vl_proto::control::Control>> offer_by_hand(vl_transport::SecureConn sc, std::string rel,
                                                                        uint64_t size) {
  using vl_proto::control::Control;
  namespace frame = vl_transport::frame;
  auto c = plain(std::move(sc));
  std::optional<Control> none;
  const Control hello = Control::Hello{1, "job-local", "x"};
  if (auto wrote = co_await frame::write_control(*c.writer, hello); !wrote.ok()) co_return none;
  auto reply = co_await frame::read_frame(*c.reader);
  if (!reply.ok() || !*reply) co_return none;
  const Control offer = Control::FileOffer{1, rel, size, 4 << 20, std::string(64, 'a'), std::string(64, 'b')};
  if (auto wrote = co_await frame::write_control(*c.writer, offer); !wrote.ok()) co_return none;
  auto answer = co_await frame::read_frame(*c.reader);
  if (!answer.ok() || !*answer || !(*answer)->get_if<frame::Frame::Control>()) co_return none;
  co_return *(*answer)->get_if<frame::Frame::Control>();
}

std::vector<std::string> tree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    out.push_back(it->path().lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each connection's job takes only the file its request named: another
// path or size is refused before anything is made on disk, with the reason
// told to the sender; a refused claim is used up.
TEST(AgentDispatch, AnOfferOfAnotherFileThanNamedIsRefusedBeforeAnythingIsMade) {
  using vl_proto::control::Control;
  AgentUnderTest agent;
  Approver yes(Approver::Mode::Yes);
  agent.opts.timing.send_gap = 30s;
  agent.start(yes);
  std::vector<TransferSummary> group;
  for (char n = 'a'; n <= 'g'; ++n) group.push_back({std::string(1, n) + ".txt", 10});
  struct Step {
    const char* what;
    char device;
    std::vector<TransferSummary> named;
    std::string rel;
    uint64_t size;
    bool taken;
    size_t asked_after;
  };
  const Step steps[] = {
      {"the group's first connection offers another file", 'A', group, "evil.sh", 10, false, 1},
      {"a claim offers a file in new folders", 'A', {{"d.txt", 10}}, "sub/deep/.bashrc", 10, false, 1},
      {"a claim offers another named file", 'A', {{"f.txt", 10}}, "a.txt", 10, false, 1},
      {"a claim offers 1 TiB", 'A', {{"e.txt", 10}}, "huge.iso", uint64_t{1} << 40, false, 1},
      {"a claim offers its own name at another size", 'A', {{"c.txt", 10}}, "c.txt", 11, false, 1},
      {"a named file offered as named is taken", 'A', {{"b.txt", 10}}, "b.txt", 10, true, 1},
      {"the refused claim was used up: it is asked", 'A', {{"d.txt", 10}}, "d.txt", 10, true, 2},
      {"a single file's request, another size", 'B', {{"x.txt", 10}}, "x.txt", 20, false, 3},
      {"a request naming nothing takes nothing", 'B', {}, "y.txt", 1, false, 4},
  };
  std::map<char, vl_core::crypto::Key32> devices = {{'A', fresh_key()}, {'B', fresh_key()}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto req = encoded(request(agent.password(), Purpose::Transfer, TransferDirection::Upload, step.named));
    auto answer = agent.run([&]() -> asio::awaitable<std::optional<Control>> {
      auto c = co_await call_raw(agent.at(), req, devices[step.device]);
      if (!c.response || !c.response->accepted) co_return std::nullopt;
      co_return co_await offer_by_hand(std::move(*c.conn), step.rel, step.size);
    }());
    EXPECT_EQ(yes.asked(), step.asked_after);
    ASSERT_TRUE(answer);
    if (step.taken) {
      EXPECT_TRUE(answer->get_if<Control::ResumeRequest>()) << answer->debug();
      continue;
    }
    const auto* failed = answer->get_if<Control::Failed>();
    ASSERT_TRUE(failed) << answer->debug();
    EXPECT_NE(failed->message.find("the offered file \"" + step.rel + "\""), std::string::npos) << failed->message;
    if (!step.named.empty()) {
      EXPECT_NE(failed->message.find("the request named, \"" + step.named[0].path + "\" (10 bytes)"),
                std::string::npos)
          << failed->message;
    }
  }
  // Nothing of a refused offer is on disk: no file, no folder, no partial file or its record.
  EXPECT_TRUE(eventually([&] { return agent.log.count<Event::Error>() >= 9; }));
  for (const auto& entry : tree(agent.opts.folder))
    EXPECT_TRUE(entry.rfind("b.txt", 0) == 0 || entry.rfind("d.txt", 0) == 0) << entry;
}

// A real sender that offers another file than its request named is told why.
TEST(AgentDispatch, ASenderOfferingAnotherFileIsToldWhy) {
  AgentUnderTest agent;
  agent.start();
  TempDir local;
  const auto src = local.path() / "payload";
  random_file(src, 10);
  auto req = encoded(request(agent.password(), Purpose::Transfer, TransferDirection::Upload,
                             {{"p.txt", 10}, {"q.txt", 10}}));
  auto sent = agent.run([&]() -> asio::awaitable<job::JobResult<job::SendOutcome>> {
    auto c = co_await call_raw(agent.at(), req);
    if (!c.response || !c.response->accepted) co_return vl_core::fail(vl_core::AnyError("not admitted"));
    job::SendOpts opts;
    opts.rel_path = "evil.sh";
    vl_session::EventSink quiet;
    co_return co_await job::run_sender(plain(std::move(*c.conn)), src, opts, quiet);
  }());
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().full_text(),
            "receiver failed: the offered file \"evil.sh\" (10 bytes) is not the file the request named, "
            "\"p.txt\" (10 bytes)");
  EXPECT_TRUE(tree(agent.opts.folder).empty());
}

// A download receiver driven by hand: it records the codec of every chunk,
// and may change the shared file once the offer has arrived.
struct HandDriven {
  std::string offered;
  std::vector<uint8_t> codecs;
  bool trailer = false;
};

asio::awaitable<void> receive_by_hand(vl_transport::Conn c, HandDriven& seen, std::function<void()> after_offer) {
  using vl_proto::control::Control;
  namespace frame = vl_transport::frame;
  auto next = [&]() -> asio::awaitable<std::optional<frame::Frame>> {
    auto f = co_await frame::read_frame(*c.reader);
    std::optional<frame::Frame> out;
    if (f.ok()) out = std::move(f).value();
    co_return out;
  };
  if (auto first = co_await next(); !first) co_return;  // the sender's hello
  // Messages are made in statements of their own: g++ 12 mishandles
  // temporaries inside a co_await expression.
  const Control hello = Control::Hello{1, "job-local", "x"};
  if (auto wrote = co_await frame::write_control(*c.writer, hello); !wrote.ok()) co_return;
  auto offer = co_await next();
  if (!offer || !offer->get_if<frame::Frame::Control>()) co_return;
  const auto* o = offer->get_if<frame::Frame::Control>()->get_if<Control::FileOffer>();
  if (!o) co_return;
  seen.offered = o->rel_path;
  after_offer();
  // Nothing kept: every chunk is asked for.
  const Control ask = Control::ResumeRequest{1, std::string(64, 'e'), 0, std::string(64, '0'), std::nullopt};
  if (auto wrote = co_await frame::write_control(*c.writer, ask); !wrote.ok()) co_return;
  for (;;) {
    auto f = co_await next();
    if (!f) co_return;
    if (const auto* ch = f->get_if<frame::Frame::Chunk>()) {
      seen.codecs.push_back(ch->header.codec);
      continue;
    }
    const auto* ctl = f->get_if<frame::Frame::Control>();
    if (!ctl) co_return;
    if (const auto* t = ctl->get_if<Control::Trailer>()) {
      seen.trailer = true;
      const Control complete = Control::FileComplete{1, t->root_hash};
      (void)co_await frame::write_control(*c.writer, complete);
      co_return;
    }
  }
}

// A served download is compressed or not by the shared file's own name, as
// any other send is, and a failure of the job names that file.
TEST(AgentDispatch, DownloadIsJudgedByTheSharedFilesName) {
  AgentUnderTest agent;
  agent.start();
  struct Row {
    const char* name;
    uint8_t codec;  // of its one chunk: zeros compress unless the name says they are packed already
  };
  const Row rows[] = {{"zeros.zip", 0}, {"zeros.iso", 0}, {"ZEROS.JPG", 0}, {"zeros.txt", 1}};
  for (const auto& r : rows) {
    write_file(agent.opts.folder / r.name, std::vector<uint8_t>(64 * 1024, 0));
    auto req = encoded(request(agent.password(), Purpose::Transfer, TransferDirection::Download, {{r.name, 0}}));
    HandDriven seen;
    const bool admitted = agent.run([&]() -> asio::awaitable<bool> {
      auto c = co_await call_raw(agent.at(), req);
      if (!c.response || !c.response->accepted) co_return false;
      auto receive = receive_by_hand(plain(std::move(*c.conn)), seen, [] {});
      co_await std::move(receive);
      co_return true;
    }());
    ASSERT_TRUE(admitted) << r.name;
    EXPECT_EQ(seen.offered, r.name);
    EXPECT_EQ(seen.codecs, std::vector<uint8_t>{r.codec}) << r.name;
    EXPECT_TRUE(seen.trailer) << r.name;
  }
  EXPECT_EQ(agent.log.count<Event::Error>(), 0u);

  // The file grows while it is served: the job stops before its trailer and
  // says which file changed.
  const auto growing = agent.opts.folder / "growing.txt";
  write_file(growing, std::vector<uint8_t>(64 * 1024, 'g'));
  auto req = encoded(request(agent.password(), Purpose::Transfer, TransferDirection::Download, {{"growing.txt", 0}}));
  HandDriven seen;
  const bool admitted = agent.run([&]() -> asio::awaitable<bool> {
    auto c = co_await call_raw(agent.at(), req);
    if (!c.response || !c.response->accepted) co_return false;
    auto receive =
        receive_by_hand(plain(std::move(*c.conn)), seen, [&] { std::ofstream(growing, std::ios::app) << "more"; });
    co_await std::move(receive);
    co_return true;
  }());
  ASSERT_TRUE(admitted);
  EXPECT_FALSE(seen.trailer);
  auto err = agent.log.wait_for<Event::Error>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "session ended with an error: source file changed since the transfer started: " +
                           std::filesystem::canonical(growing).string());
}

// The file is swapped for a link to a secret while the user is asked.
TEST(AgentDispatch, DownloadSwappedDuringApprovalIsRefused) {
  AgentUnderTest agent;
  Approver gate(Approver::Mode::Gate);
  agent.start(gate, 10s);
  const auto shared = agent.opts.folder / "a.txt";
  write_file(shared, {'o', 'k'});
  write_file(agent.tmp.path() / "secret", {'s', 'e', 'c', 'r', 'e', 't'});
  TempDir local;
  auto req = encoded(request(agent.password(), Purpose::Transfer, TransferDirection::Download, {{"a.txt", 0}}));
  auto fut = std::async(std::launch::async, [&] {
    return agent.run([&]() -> asio::awaitable<job::JobResult<job::RecvOutcome>> {
      auto c = co_await call_raw(agent.at(), req);
      if (!c.response || !c.response->accepted) co_return vl_core::fail(vl_core::AnyError("not admitted"));
      vl_session::EventSink quiet;
      co_return co_await job::run_receiver(plain(std::move(*c.conn)), local.path(), quiet);
    }());
  });
  ASSERT_TRUE(eventually([&] { return gate.asked() == 1; }));
  std::filesystem::remove(shared);
  std::filesystem::create_symlink(agent.tmp.path() / "secret", shared);
  gate.open();
  auto got = fut.get();
  EXPECT_FALSE(got.ok());
  auto err = agent.log.wait_for<Event::Error>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "session ended with an error: requested path is not a shared file");
  EXPECT_EQ(agent.log.count<Event::TransferVerified>(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(local.path()));
  // The agent goes on.
  auto next = agent.call(request(agent.password(), Purpose::Transfer, TransferDirection::Upload));
  ASSERT_TRUE(next.response);
}

TEST(AgentDispatch, HostSessionsAreNumberedStoppableAndAlwaysEnded) {
  AgentUnderTest agent;
  agent.start();
  // The application's Disconnect: the host ends although the viewer stays.
  auto first = agent.call(request(agent.password()));
  ASSERT_TRUE(first.response && first.response->accepted);
  auto started = agent.log.wait_for<Event::ControlStarted>();
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->stop->load());
  started->stop->store(true);
  auto ended = agent.log.wait_for<Event::ControlEnded>();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->session_id, started->session_id);

  // No input sink: started, ended at once, and the error reported.
  agent.host.fail_input = true;
  auto second = agent.call(request(agent.password()));
  ASSERT_TRUE(second.response && second.response->accepted);
  auto started2 = agent.log.wait_for<Event::ControlStarted>(1);
  auto ended2 = agent.log.wait_for<Event::ControlEnded>(1);
  ASSERT_TRUE(started2 && ended2);
  EXPECT_EQ(started2->session_id, started->session_id + 1);
  EXPECT_EQ(ended2->session_id, started2->session_id);
  EXPECT_FALSE(started2->sender.can_send());
  auto err = agent.log.wait_for<Event::Error>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "session ended with an error: no input here");
  std::lock_guard lock(agent.host.mu);
  EXPECT_EQ(agent.host.seen.size(), 1u);
}

// Garbage, resets and half-finished handshakes from a few hundred
// connections leave the listener serving the next honest caller.
TEST(AgentDispatch, ListenerSurvivesAbuse) {
  AgentUnderTest agent;
  agent.opts.timing.handshake = 300ms;
  agent.start();
  agent.run([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    std::mt19937 rng(1);
    for (int i = 0; i < 300; ++i) {
      asio::ip::tcp::socket s(ex);
      std::error_code ec;
      s.connect(agent.at(), ec);
      if (ec) continue;
      switch (i % 4) {
        case 0: {  // reset at once
          s.set_option(asio::socket_base::linger(true, 0), ec);
          break;
        }
        case 1: {  // garbage
          std::vector<uint8_t> junk(1 + rng() % 3000);
          for (auto& b : junk) b = static_cast<uint8_t>(rng());
          asio::write(s, asio::buffer(junk), ec);
          break;
        }
        case 2: {  // a handshake message that never finishes
          const uint8_t half[] = {0x20, 0x00, 1, 2, 3};
          asio::write(s, asio::buffer(half), ec);
          break;
        }
        default:  // connect and leave
          break;
      }
      s.close(ec);
    }
    co_return 0;
  }());
  auto c = agent.call(request(agent.password(), Purpose::Transfer, TransferDirection::Upload));
  ASSERT_TRUE(c.response) << c.error;
  EXPECT_TRUE(c.response->accepted);
}

}  // namespace

namespace {

// Out of descriptors: the accept fails, the agent reports it, pauses and
// goes on; the caller that was waiting is served once descriptors are free.
TEST(AgentDispatch, AcceptFailureDoesNotEndTheAgent) {
#ifdef VL_UBSAN
  // The undefined-behaviour sanitizer checks the type of an object at each
  // virtual call against a small table that the checks of every thread
  // overwrite; on a miss it opens a pipe to read the object safely, and with
  // no descriptor left it takes the object for a bad one and stops the
  // program. Which checks miss depends on where the loader put the types, so
  // no warming beforehand makes a run sure. The plain build runs it.
  GTEST_SKIP() << "takes every descriptor, and the undefined-behaviour sanitizer needs some of its own";
#endif
  AgentUnderTest agent;
  agent.opts.timing.out_of_descriptors = 50ms;
  agent.start();
  std::vector<int> fillers;
  std::atomic<bool> released{false};
  auto fut = std::async(std::launch::async, [&] {
    return agent.run([&]() -> asio::awaitable<Call> {
      asio::ip::tcp::socket s(co_await asio::this_coro::executor);
      s.open(asio::ip::tcp::v4());
      // Take every descriptor left, so that the agent cannot accept this connection.
      for (;;) {
        int fd = ::dup(0);
        if (fd < 0) break;
        fillers.push_back(fd);
      }
      co_await s.async_connect(agent.at(), asio::use_awaitable);
      asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
      co_await t.async_wait(asio::use_awaitable);
      for (int fd : fillers) ::close(fd);
      fillers.clear();
      released = true;
      auto tcp = vl_transport::tcp::finish(std::move(s));
      auto sec = co_await vl_transport::secure::connect(std::move(tcp).value(), fresh_key());
      Call out;
      out.conn = std::move(sec).value();
      co_return out;
    }());
  });
  auto err = agent.log.wait_for<Event::Error>();
  ASSERT_TRUE(eventually([&] { return released.load(); }));
  auto c = fut.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text.rfind("could not accept a connection: ", 0), 0u) << err->text;
  ASSERT_TRUE(c.conn);
  auto again = agent.call(request(agent.password(), Purpose::Transfer, TransferDirection::Upload));
  ASSERT_TRUE(again.response);
  EXPECT_TRUE(again.response->accepted);
}

}  // namespace
