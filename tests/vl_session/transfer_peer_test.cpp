// Each job against a hand-driven peer that breaks the protocol on purpose.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <asio/steady_timer.hpp>

#include "support/b3sum.h"
#include "support/forwarding_writer.h"
#include "support/stopping_reader.h"
#include "support/run_async.h"
#include "support/slow_link.h"
#include "support/temp_files.h"
#include "event_log.h"
#include "transfer_pair.h"
#include "vl_core/crypto.h"
#include "vl_session/session/transfer_job.h"
#include "vl_transfer/chunk.h"
#include "vl_core/async/use.h"

#include <asio/steady_timer.hpp>

namespace vl_session::session {
namespace {

using namespace asio::experimental::awaitable_operators;
using vl_proto::control::Control;
namespace frame = vl_transport::frame;
constexpr uint32_t MiB = 1 << 20;

using Peer = std::function<asio::awaitable<void>(vl_transport::Conn&)>;

asio::awaitable<void> send(vl_transport::Conn& c, const Control& m) {
  auto st = co_await frame::write_control(*c.writer, m);
  EXPECT_TRUE(st.ok());
}
asio::awaitable<std::optional<Frame>> next(vl_transport::Conn& c) {
  auto f = co_await frame::read_frame(*c.reader);
  std::optional<Frame> out;
  if (f.ok()) out = std::move(f).value();
  co_return out;
}
// The receiving end's first steps: the sender's hello, ours, then the offer.
asio::awaitable<std::optional<Frame>> greet_sender(vl_transport::Conn& c) {
  co_await next(c);
  {
    const Control msg = Control::Hello{1, "job-local", "x"};
    co_await send(c, msg);
  }
  co_return co_await next(c);
}
// The receiving end's steps up to the chunks: the greeting, a request for
// every chunk, and the sender's decision.
asio::awaitable<void> ask_for_every_chunk(vl_transport::Conn& c) {
  co_await greet_sender(c);
  {
    const Control msg = Control::ResumeRequest{1, std::string(64, 'e'), 0, std::string(64, '0'), std::nullopt};
    co_await send(c, msg);
  }
  co_await next(c);
}
asio::awaitable<void> drain(vl_transport::Conn& c) {
  for (;;) {
    auto f = co_await next(c);
    if (!f) co_return;
  }
}

JobResult<RecvOutcome> receive_from(Peer peer, const std::filesystem::path& folder, vl_test::EventLog& events) {
  return vl_test::run_async<JobResult<RecvOutcome>>([&](asio::any_io_executor) -> asio::awaitable<JobResult<RecvOutcome>> {
    auto pair = co_await vl_test::secure_job_pair();
    auto sink = events.sink();
    auto run_peer = [&]() -> asio::awaitable<void> {
      co_await peer(pair.dialled);
      pair.dialled.writer.reset();
      co_await drain(pair.dialled);
    };
    auto got = co_await (run_receiver(std::move(pair.accepted), folder, sink) && run_peer());
    co_return std::move(got);
  });
}

// The receiver, fed by `peer`, fails with exactly `text`.
void expect_refused(const Peer& peer, const vl_test::TempDir& dir, vl_test::EventLog& events, const std::string& text) {
  auto got = receive_from(peer, dir / "in", events);
  ASSERT_FALSE(got.ok()) << text;
  EXPECT_EQ(got.error().full_text(), text);
}

Control::FileOffer good_offer(uint64_t size = 10) {
  return Control::FileOffer{1, "f.bin", size, MiB, std::string(64, 'a'), std::string(64, 'b')};
}

// Hello exchange and the offer.
Peer offering(Control::Hello hello, Control::FileOffer offer) {
  return [hello, offer](vl_transport::Conn& c) -> asio::awaitable<void> {
    co_await send(c, hello);
    auto reply = co_await next(c);
    if (!reply) co_return;
    co_await send(c, offer);
  };
}

TEST(ReceiverRefuses, NegotiationFaults) {
  const Control::Hello hello{1, "job", "vlx/0.1.0"};
  auto with = [&](auto change) {
    auto o = good_offer();
    change(o);
    return offering(hello, o);
  };
  struct Row {
    Peer peer;
    std::string text;
  } rows[] = {
      {offering({1, "", "a"}, good_offer()), "invalid job identifier"},
      {offering({1, std::string(129, 'j'), "a"}, good_offer()), "invalid job identifier"},
      {offering({2, "job", "a"}, good_offer()), "peer speaks protocol 2, we speak 1"},
      {with([](auto& o) { o.size = (uint64_t{1} << 40) + 1; }), "offered file is larger than the 1 TiB safety limit"},
      {with([](auto& o) { o.chunk_size = 0; }), "invalid chunk size 0"},
      {with([](auto& o) { o.chunk_size = 524288; }), "invalid chunk size 524288"},
      {with([](auto& o) { o.chunk_size = 3145728; }), "invalid chunk size 3145728"},
      {with([](auto& o) { o.chunk_size = 33554432; }), "invalid chunk size 33554432"},
      {with([](auto& o) { o.fingerprint.pop_back(); o.size = uint64_t{1} << 50; }), "expected 64 hex chars, got 63"},
      {with([](auto& o) { o.rel_path = "a/../../x"; }), "destination path is not relative"},
      {with([](auto& o) { o.rel_path = "nul.txt"; }), "destination path uses a reserved Windows name"},
      {[](vl_transport::Conn&) -> asio::awaitable<void> { co_return; }, "expected Hello, got None"},
  };
  for (auto& r : rows) {
    vl_test::TempDir dir;
    vl_test::EventLog events;
    expect_refused(r.peer, dir, events, r.text);
    EXPECT_TRUE(events.snapshot().empty()) << r.text;
    EXPECT_FALSE(std::filesystem::exists(dir / "in")) << r.text;
  }
}

// A full negotiation for a file of `data`, then `after` sends the rest.
Peer negotiated(std::vector<uint8_t> data, std::function<asio::awaitable<void>(vl_transport::Conn&)> after) {
  return [data, after](vl_transport::Conn& c) -> asio::awaitable<void> {
    {
      const Control msg = Control::Hello{1, "job", "x"};
      co_await send(c, msg);
    }
    co_await next(c);
    {
      const Control msg = good_offer(data.size());
      co_await send(c, msg);
    }
    co_await next(c);
    {
      const Control msg = Control::ResumeResponse{1, vl_proto::control::ResumeDecision::StartOver{}};
      co_await send(c, msg);
    }
    co_await after(c);
  };
}

frame::ChunkHeader header_for(std::span<const uint8_t> raw, uint32_t idx = 0) {
  frame::ChunkHeader h;
  h.file_id = 1;
  h.chunk_idx = idx;
  h.payload_len = static_cast<uint32_t>(raw.size());
  h.raw_len = static_cast<uint32_t>(raw.size());
  h.digest = vl_transfer::chunk_digest(raw);
  return h;
}

TEST(ReceiverRefuses, FaultyChunksAndTrailers) {
  const auto data = vl_test::random_bytes(1000);
  auto chunk = [&](auto change) {
    return negotiated(data, [data, change](vl_transport::Conn& c) -> asio::awaitable<void> {
      auto payload = data;
      auto h = header_for(data);
      change(h, payload);
      (void)co_await frame::write_chunk(*c.writer, h, payload);
      (void)co_await c.writer->flush();
    });
  };
  struct Row {
    Peer peer;
    std::string text;
  } rows[] = {
      {chunk([](auto&, auto& p) { p[5] ^= 1; }), "corrupt data: chunk 0 digest mismatch"},
      {chunk([](auto& h, auto&) { h.file_id = 9; }), "chunk belongs to unexpected file 9"},
      {chunk([](auto& h, auto&) { h.chunk_idx = 1; }), "chunk index 1 is outside the file"},
      {chunk([](auto& h, auto& p) { h.raw_len = 999; p.pop_back(); h.payload_len = 999; }),
       "chunk 0 declares an invalid raw length"},
      {chunk([](auto& h, auto&) { h.codec = 3; }), "protocol error: unknown codec id 3"},
      {chunk([](auto& h, auto&) { h.codec = 1; }),
       "corrupt data: lz4 decode failed: the offset to copy is not contained in the decompressed buffer"},
      {negotiated(data, [](vl_transport::Conn& c) -> asio::awaitable<void> {
         {
           const Control msg = Control::Trailer{1, std::string(64, '0'), 0};
           co_await send(c, msg);
         }
       }),
       "protocol error: finish called with 0 of 1 chunks present"},
      {negotiated(data, [](vl_transport::Conn& c) -> asio::awaitable<void> {
         {
           const Control msg = Control::Hello{1, "j", "a"};
           co_await send(c, msg);
         }
       }),
       "unexpected frame: Control(Hello { version: 1, job_id: \"j\", agent: \"a\" })"},
  };
  for (auto& r : rows) {
    vl_test::TempDir dir;
    vl_test::EventLog events;
    expect_refused(r.peer, dir, events, r.text);
    auto failed = events.of<Event::TransferFailed>();
    ASSERT_EQ(failed.size(), 1u) << r.text;
    EXPECT_EQ(failed[0].message, r.text);
    EXPECT_FALSE(std::filesystem::exists(dir / "in" / "f.bin")) << r.text;
  }
}

TEST(ReceiverRefuses, IntegrityFailureLeavesNothingToResume) {
  const auto data = vl_test::random_bytes(1000);
  auto wrong_root = negotiated(data, [data](vl_transport::Conn& c) -> asio::awaitable<void> {
    (void)co_await frame::write_chunk(*c.writer, header_for(data), data);
    {
      const Control msg = Control::Trailer{1, std::string(64, 'F'), 1000};
      co_await send(c, msg);
    }
  });
  vl_test::TempDir dir;
  vl_test::EventLog events;
  auto got = receive_from(wrong_root, dir / "in", events);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().full_text(), "integrity check failed for " + (dir / "in" / "f.bin").string() +
                                         ": expected " + std::string(64, 'f') + ", got " +
                                         hex(vl_core::crypto::blake3(data)));
  EXPECT_FALSE(std::filesystem::exists(dir / "in" / "f.bin.vlpart.vlstate"));
}

TEST(ReceiverAnswers, ResumeRequestAndFileComplete) {
  const auto data = vl_test::random_bytes(1000);
  std::optional<Frame> request, complete;
  auto peer = [&](vl_transport::Conn& c) -> asio::awaitable<void> {
    {
      const Control msg = Control::Hello{1, "job", "x"};
      co_await send(c, msg);
    }
    co_await next(c);
    {
      const Control msg = good_offer(data.size());
      co_await send(c, msg);
    }
    request = co_await next(c);
    {
      const Control msg = Control::ResumeResponse{1, vl_proto::control::ResumeDecision::Ok{0}};
      co_await send(c, msg);
    }
    (void)co_await frame::write_chunk(*c.writer, header_for(data), data);
    std::string root = hex(vl_core::crypto::blake3(data));
    for (auto& ch : root) ch = static_cast<char>(std::toupper(ch));
    {
      const Control msg = Control::Trailer{1, root, 1000};
      co_await send(c, msg);
    }
    complete = co_await next(c);
  };
  vl_test::TempDir dir;
  vl_test::EventLog events;
  auto got = receive_from(peer, dir / "in", events);
  ASSERT_TRUE(got.ok()) << got.error().full_text();
  const auto* req = request->get_if<Frame::Control>()->get_if<Control::ResumeRequest>();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->first_missing, 0u);
  EXPECT_FALSE(req->bitmap);
  const auto* fc = complete->get_if<Frame::Control>()->get_if<Control::FileComplete>();
  ASSERT_TRUE(fc);
  EXPECT_EQ(fc->root_hash, hex(vl_core::crypto::blake3(data)).substr(0, 0) + [&] {
    std::string r = hex(vl_core::crypto::blake3(data));
    for (auto& ch : r) ch = static_cast<char>(std::toupper(ch));
    return r;
  }()) << "the trailer's text as received";
  EXPECT_EQ(events.of<Event::TransferVerified>().at(0).root_hash, hex(vl_core::crypto::blake3(data)));
}

// The sender against a receiver that asks for chunks 3 and 7 only.
TEST(SenderFollows, ResumeListAndAnswers) {
  vl_test::TempDir dir;
  const auto data = vl_test::random_bytes(9 * MiB + 5, 8);
  vl_test::write_file(dir / "s.bin", data);
  struct Seen {
    std::vector<uint32_t> chunks;
    uint64_t trailer_bytes = 0;
    std::string trailer_root;
  };
  auto run = [&](std::function<Control(const Control::FileOffer&)> answer, Seen& seen, Control final_reply) {
    return vl_test::run_async<JobResult<SendOutcome>>(
        [&](asio::any_io_executor) -> asio::awaitable<JobResult<SendOutcome>> {
          auto pair = co_await vl_test::secure_job_pair();
          SendOpts opts;
          opts.chunk_size = MiB;
          vl_test::EventLog events;
          auto sink = events.sink();
          auto peer = [&]() -> asio::awaitable<void> {
            auto& c = pair.accepted;
            auto offer = co_await greet_sender(c);
            {
              const Control msg = answer(*offer->get_if<Frame::Control>()->get_if<Control::FileOffer>());
              co_await send(c, msg);
            }
            co_await next(c);  // the decision
            for (;;) {
              auto f = co_await next(c);
              if (!f) co_return;
              if (auto* ch = f->get_if<Frame::Chunk>()) {
                seen.chunks.push_back(ch->header.chunk_idx);
                continue;
              }
              auto* t = f->get_if<Frame::Control>()->get_if<Control::Trailer>();
              seen.trailer_bytes = t->bytes_sent;
              seen.trailer_root = t->root_hash;
              break;
            }
            co_await send(c, final_reply);
          };
          const std::filesystem::path src = dir / "s.bin";
          auto sent = co_await (run_sender(std::move(pair.dialled), src, opts, sink) && peer());
          co_return std::move(sent);
        });
  };
  Seen listed;
  auto ok = run(
      [](const Control::FileOffer& o) -> Control {
        return Control::ResumeRequest{1, o.resume_token, 3, std::string(64, '0'), std::vector<uint32_t>{3, 7}};
      },
      listed, Control::FileComplete{1, "x"});
  ASSERT_TRUE(ok.ok()) << ok.error().full_text();
  EXPECT_EQ(listed.chunks, (std::vector<uint32_t>{3, 7}));
  EXPECT_EQ(listed.trailer_bytes, 2u * MiB);
  EXPECT_EQ(listed.trailer_root, hex(vl_core::crypto::blake3(data)));

  Seen all;
  auto failed = run(
      [](const Control::FileOffer&) -> Control {
        return Control::ResumeRequest{1, std::string(64, 'e'), 5, std::string(64, '0'), std::nullopt};
      },
      all, Control::Failed{1, "io", "disk full", false});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().full_text(), "receiver failed: disk full");
  EXPECT_EQ(all.chunks.size(), 10u) << "another token: start over";
}

// The sender's writer, which pauses the job once `bytes` have been written:
// the job then holds before its next chunk, at a point the test knows.
class PausesAfter final : public vl_test::ForwardingWriter {
 public:
  PausesAfter(vl_transport::BoxedWriter inner, uint64_t bytes, TransferControl control)
      : ForwardingWriter(std::move(inner)), left_(bytes), control_(std::move(control)) {}
  asio::awaitable<std::error_code> write_all(std::span<const uint8_t> buf) override {
    auto ec = co_await inner_->write_all(buf);
    left_ -= std::min<uint64_t>(left_, buf.size());
    if (left_ == 0) control_.set_paused(true);
    co_return ec;
  }

 private:
  uint64_t left_;
  TransferControl control_;
};

// Cancels a control unless let go within its limit, so that a job that holds
// on where it should have ended fails its test instead of hanging it.
class Watchdog {
 public:
  Watchdog(TransferControl control, std::chrono::seconds limit)
      : thread_([this, control = std::move(control), limit] {
          std::unique_lock lk(m_);
          if (!cv_.wait_for(lk, limit, [this] { return done_; })) {
            fired_ = true;
            control.cancel();
          }
        }) {}
  ~Watchdog() { release(); }
  void release() {
    {
      std::lock_guard lk(m_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// Over a slow line a 4 MiB chunk takes many seconds. Both ends report the
// bytes that went and came inside the first chunk, not only whole chunks:
// the sender what the partner acknowledged, the receiver what arrived. The
// sender's socket has no unsent limit here: what its writer took runs far
// ahead of the line. Reports stay at least 250 ms apart.
TEST(SlowLine, ProgressMovesInsideAChunkOnBothEnds) {
  constexpr size_t RATE = 200 * 1000;
  constexpr auto WATCHED = std::chrono::seconds(4);
  vl_test::TempDir dir;
  vl_test::write_file(dir / "slow.bin", vl_test::random_bytes(6 * MiB, 21));
  SendOpts opts;
  opts.control.emplace();
  Watchdog watchdog(*opts.control, std::chrono::seconds(60));
  vl_test::EventLog sent_log, got_log;
  struct Carried {
    uint64_t reported, on_the_line;
  };
  std::mutex carried_mu;
  std::vector<Carried> carried;
  auto ran = vl_test::run_async<bool>([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
    asio::ip::tcp::acceptor listener(ex, {asio::ip::make_address("127.0.0.1"), 0});
    vl_test::SlowLink link(ex, listener.local_endpoint(), RATE);
    auto dial = [&]() -> asio::awaitable<vl_transport::SecureResult<vl_transport::SecureConn>> {
      auto c = co_await vl_transport::tcp::connect(link.endpoint());
      if (!c.ok()) throw std::runtime_error("no connection through the link");
      co_return co_await vl_transport::secure::connect(std::move(c).value(), vl_test::random_key());
    };
    auto answer = [&]() -> asio::awaitable<vl_transport::SecureResult<vl_transport::SecureConn>> {
      auto c = co_await vl_transport::tcp::accept(listener);
      if (!c.ok()) throw std::runtime_error("no connection from the link");
      co_return co_await vl_transport::secure::accept(std::move(c).value(), vl_test::random_key());
    };
    auto [dialled, accepted] = co_await (dial() && answer());
    if (!dialled.ok() || !accepted.ok()) throw std::runtime_error("no secure channel through the link");
    // Each of the sender's reports beside what the line had carried by then.
    auto sender_sink = vl_session::EventSink([&, logged = sent_log.sink()](Event e) {
      if (const auto* p = e.get_if<Event::TransferProgress>()) {
        std::lock_guard lock(carried_mu);
        carried.push_back({p->done, link.up()});
      }
      logged(std::move(e));
    });
    auto receiver_sink = got_log.sink();
    // Watches the first seconds, then ends the send: a cancel cuts its connection.
    auto watch = [&]() -> asio::awaitable<bool> {
      asio::steady_timer t(ex, WATCHED);
      co_await t.async_wait(asio::use_awaitable);
      opts.control->cancel();
      co_return true;
    };
    auto ended = co_await (run_sender(vl_test::plain_of(std::move(dialled).value()), dir / "slow.bin", opts,
                                       sender_sink) &&
                            run_receiver(vl_test::plain_of(std::move(accepted).value()), dir / "in", receiver_sink) &&
                            watch());
    (void)ended;
    co_return true;
  });
  watchdog.release();
  ASSERT_TRUE(ran);
  EXPECT_FALSE(watchdog.fired());
  // At RATE the first chunk needs about 20 s: whatever was reported in the
  // watched seconds lies inside it.
  struct Side {
    const char* what;
    vl_test::EventLog& log;
  };
  for (const Side& side : {Side{"sender", sent_log}, Side{"receiver", got_log}}) {
    const auto progress = side.log.of<Event::TransferProgress>();
    std::vector<uint64_t> inside;
    for (const auto& p : progress)
      if (p.done > 0 && p.done < 4 * MiB) inside.push_back(p.done);
    EXPECT_GE(inside.size(), 3u) << side.what << " reported only whole chunks";
    EXPECT_TRUE(std::is_sorted(inside.begin(), inside.end())) << side.what;
    if (!inside.empty()) {
      EXPECT_LT(inside.front(), inside.back()) << side.what;
    }
    for (size_t i = 1; i < progress.size(); ++i)
      EXPECT_GE(progress[i].at - progress[i - 1].at, PROGRESS_INTERVAL) << side.what;
  }
  // The sender counts what went: never more than the line carried, but for
  // what the link's socket holds and a piece's worth of slack.
  constexpr uint64_t SLACK = 256 * 1024;
  std::lock_guard lock(carried_mu);
  for (const Carried& c : carried)
    EXPECT_LE(c.reported, c.on_the_line + SLACK) << "the sender reported bytes the line had not carried";
  EXPECT_EQ(got_log.count<Event::TransferInterrupted>(), 1u);
}

// The sender is paused after two chunks and its partner's connection ends
// meanwhile: dropped without a word, or closed. The job does not hold on
// until a resume that could only fail ("io: Broken pipe"): it ends at once
// as interrupted, with the chunks it sent and what ended the connection.
TEST(SenderFollows, APausedSendEndsInterruptedWhenItsConnectionEnds) {
  struct Case {
    const char* what;
    bool reset;
    std::string cause;
  } cases[] = {
      {"the partner drops the connection", true, "Connection reset by peer"},
      {"the partner closes the connection", false, "early eof"},
  };
  for (const auto& c : cases) {
    vl_test::TempDir dir;
    vl_test::write_file(dir / "p.bin", vl_test::random_bytes(5 * MiB + 3, 12));
    SendOpts opts;
    opts.chunk_size = MiB;
    opts.control.emplace();
    Watchdog watchdog(*opts.control, std::chrono::seconds(20));
    vl_test::EventLog events;
    uint32_t chunks_seen = 0;
    const auto started = std::chrono::steady_clock::now();
    auto sent = vl_test::run_async<JobResult<SendOutcome>>(
        [&](asio::any_io_executor) -> asio::awaitable<JobResult<SendOutcome>> {
          auto pair = co_await vl_test::secure_job_pair();
          pair.dialled.writer = std::make_unique<PausesAfter>(std::move(pair.dialled.writer), 2 * MiB, *opts.control);
          auto sink = events.sink();
          auto peer = [&]() -> asio::awaitable<void> {
            auto& p = pair.accepted;
            co_await ask_for_every_chunk(p);
            while (chunks_seen < 2) {
              auto f = co_await next(p);
              if (!f || !f->get_if<Frame::Chunk>()) co_return;
              ++chunks_seen;
            }
            if (c.reset) {
              p.writer->abort();
              co_return;
            }
            p.writer.reset();
            co_await drain(p);
          };
          auto got = co_await (run_sender(std::move(pair.dialled), dir / "p.bin", opts, sink) && peer());
          co_return std::move(got);
        });
    watchdog.release();
    EXPECT_FALSE(watchdog.fired()) << c.what << ": the paused job held on after its connection ended";
    EXPECT_EQ(chunks_seen, 2u) << c.what;
    ASSERT_TRUE(sent.ok()) << c.what << ": " << sent.error().full_text();
    const auto* cut = sent->get_if<SendOutcome::Interrupted>();
    ASSERT_TRUE(cut) << c.what;
    EXPECT_EQ(cut->chunks_sent, 2u) << c.what;
    EXPECT_EQ(cut->cause, c.cause) << c.what;
    EXPECT_TRUE(opts.control->is_paused()) << c.what << ": it ended without a resume";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.what;
  }
}


// The sender's writer as a line that carries what was written slowly: the
// peer takes `step` bytes every 100 ms, and everything written so far
// counts as taken `settles` after the trailer was written.
class SlowToSettle final : public vl_test::ForwardingWriter {
 public:
  SlowToSettle(vl_transport::BoxedWriter inner, std::chrono::milliseconds settles, uint64_t step)
      : ForwardingWriter(std::move(inner)), settles_(settles), step_(step) {}
  uint64_t taken() const override { return taken_.load(); }
  asio::awaitable<bool> settled() override {
    asio::steady_timer t(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + settles_;
    while (std::chrono::steady_clock::now() < until) {
      t.expires_after(std::chrono::milliseconds(100));
      auto [ec] = co_await t.async_wait(vl_core::async::use_tuple);
      if (ec) co_return false;
      taken_.fetch_add(step_);
    }
    co_return true;
  }

 private:
  std::chrono::milliseconds settles_;
  uint64_t step_;
  std::atomic<uint64_t> taken_{0};
};

// The sender awaits the answer to its trailer for as long as the
// connection lives, as the chunk writes before it: a partner that takes
// nothing for longer than the closing rule's window (a stopped process
// whose computer answers) and one that has everything at once but checks
// the file for longer than any allowance (a slow disk) are both waited for.
// The row says the partner is checking once it has everything, not before.
// The rows run side by side.
TEST(SenderFollows, TheAnswerToTheTrailerIsAwaitedAsLongAsTheConnectionLives) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::chrono::milliseconds settles;  // after the trailer was written
    uint64_t step;                      // what the partner takes each 100 ms until then
    std::chrono::milliseconds answers;  // after the trailer arrived
    std::chrono::milliseconds least, most;  // from the trailer's arrival to the job's end
  } cases[] = {
      {"takes steadily for 20 s, answers 35 s after the trailer", 20000ms, 2048, 35000ms, 34000ms, 50000ms},
      {"takes nothing for 40 s, then has everything and answers", 40000ms, 0, 42000ms, 41000ms, 55000ms},
      {"has everything at once, checks the file for 45 s", 0ms, 0, 45000ms, 44000ms, 60000ms},
  };
  struct Ended {
    bool ok = false;
    std::string text;
    std::chrono::steady_clock::duration took{};
    std::optional<std::chrono::steady_clock::duration> checking;  // when the row said so, from the trailer
    bool moved_while_checking = false;
  };
  auto run = [](const Case& c) {
    vl_test::TempDir dir;
    vl_test::write_file(dir / "t.bin", vl_test::random_bytes(MiB + 7, 13));
    SendOpts opts;
    opts.chunk_size = MiB;
    vl_test::EventLog events;
    std::chrono::steady_clock::time_point trailer_at{};
    auto sent = vl_test::run_async<JobResult<SendOutcome>>(
        [&](asio::any_io_executor) -> asio::awaitable<JobResult<SendOutcome>> {
          auto pair = co_await vl_test::secure_job_pair();
          pair.dialled.writer = std::make_unique<SlowToSettle>(std::move(pair.dialled.writer), c.settles, c.step);
          auto sink = events.sink();
          auto peer = [&]() -> asio::awaitable<void> {
            auto& p = pair.accepted;
            co_await ask_for_every_chunk(p);
            for (;;) {
              auto f = co_await next(p);
              if (!f) co_return;
              if (f->get_if<Frame::Control>()) break;
            }
            trailer_at = std::chrono::steady_clock::now();
            asio::steady_timer t(co_await asio::this_coro::executor, c.answers);
            auto [ec] = co_await t.async_wait(vl_core::async::use_tuple);
            (void)ec;
            const Control msg = Control::FileComplete{1, "x"};
            co_await send(p, msg);
            co_await drain(p);
          };
          auto got = co_await (run_sender(std::move(pair.dialled), dir / "t.bin", opts, sink) && peer());
          co_return std::move(got);
        });
    Ended e;
    e.took = std::chrono::steady_clock::now() - trailer_at;
    e.ok = sent.ok();
    e.text = sent.ok() ? std::string("completed") : sent.error().full_text();
    for (const auto& p : events.of<Event::TransferProgress>()) {
      if (e.checking) e.moved_while_checking = e.moved_while_checking || p.stage != Event::Stage::Checking;
      if (p.stage == Event::Stage::Checking && !e.checking) {
        e.checking = p.at - trailer_at;
        e.moved_while_checking = p.rate != 0 || p.done != p.total;
      }
    }
    return e;
  };
  std::vector<std::future<Ended>> ends;
  for (const auto& c : cases) ends.push_back(std::async(std::launch::async, run, c));
  for (size_t i = 0; i < ends.size(); ++i) {
    const auto& c = cases[i];
    const auto e = ends[i].get();
    EXPECT_TRUE(e.ok) << c.what << ": " << e.text;
    EXPECT_GE(e.took, c.least) << c.what;
    EXPECT_LE(e.took, c.most) << c.what;
    EXPECT_TRUE(e.checking) << c.what << ": the row never said that the partner checks the file";
    if (!e.checking) continue;
    EXPECT_GE(*e.checking, c.settles - 1000ms) << c.what << ": it said so before the partner had everything";
    EXPECT_LE(*e.checking, c.settles + 5000ms) << c.what;
    EXPECT_FALSE(e.moved_while_checking) << c.what << ": a report after the check began claimed movement";
  }
}

// A job connection over 127.0.0.1 and the secure channel whose receiving
// end stops for `stop` once it has read `after` bytes of the socket (a
// stopped process whose computer answers), its socket's receive buffer
// `receive_buffer` bytes (0: the system's own, which grows to megabytes).
asio::awaitable<vl_test::SecurePair> pair_with_stopping_receiver(int receive_buffer, uint64_t after,
                                                                 std::chrono::milliseconds stop) {
  using asio::ip::tcp;
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor listener(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (receive_buffer > 0) listener.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  auto dialled = co_await vl_transport::tcp::connect(listener.local_endpoint());
  auto accepted = co_await vl_transport::tcp::accept(listener);
  if (!dialled.ok() || !accepted.ok()) throw std::runtime_error("no loopback connection");
  accepted->reader = std::make_unique<vl_test::StoppingReader>(std::move(accepted->reader), after, stop);
  // Named, not made inside the awaited call: g++ 12 destroys such
  // temporaries of a `co_await` expression twice.
  vl_test::ConnPair conns{std::move(*dialled), std::move(*accepted)};
  co_return co_await vl_test::secure_pair(std::move(conns));
}

// A cancel after the last chunk ends the send within moments of the click
// in every case, and the job says what the receiver is left with: while it
// lacks some of our bytes the connection is reset, so it cannot have the
// whole trailer and keeps a resumable partial file; once it has them all
// the connection closes in order, and it may verify and keep the file.
// Over the secure channel on 127.0.0.1, the rows side by side.
TEST(SenderFollows, ACancelAfterTheLastChunkEndsTheWaitAndSaysWhatThePartnerKeeps) {
  using namespace std::chrono_literals;
  enum class Partner { RealStopped, SilentAfterAll };
  enum class Left { Partial, File, Nothing };
  struct Case {
    const char* what;
    Partner partner;
    int receive_buffer;  // the receiver's socket, 0: the system's
    uint64_t unread;     // what the stopped receiver leaves unread
    bool spared;
    Left left;
  } cases[] = {
      {"receiver stopped with 200 KiB still on our side", Partner::RealStopped, 32768, 200 * 1024, false,
       Left::Partial},
      {"receiver stopped with its last 64 KiB in its own buffers", Partner::RealStopped, 0, 64 * 1024, true,
       Left::File},
      {"receiver has everything and never answers", Partner::SilentAfterAll, 0, 0, true, Left::Nothing},
  };
  constexpr auto STOP = 25s;
  constexpr auto CANCEL_AT = 8s;  // from the start: the file goes in well under a second
  struct Ended {
    std::string text;
    bool spared = false;
    std::chrono::steady_clock::duration after_cancel{};
    std::optional<std::string> received;  // the receiver's end: "verified", "interrupted" or its error
    bool orderly_end = false;             // the silent partner read a clean end, not a reset
    size_t files = 0, partials = 0;
  };
  auto run = [&](const Case& c) {
    vl_test::TempDir dir;
    constexpr size_t SIZE = 4 * MiB + 7;
    vl_test::write_file(dir / "t.bin", vl_test::random_bytes(SIZE, 31));
    std::filesystem::create_directories(dir / "in");
    SendOpts opts;
    opts.chunk_size = MiB;
    opts.control = TransferControl{};
    vl_test::EventLog sent_log, got_log;
    std::chrono::steady_clock::time_point cancelled_at{};
    Ended e;
    auto sent = vl_test::run_async<JobResult<SendOutcome>>([&](asio::any_io_executor)
                                                               -> asio::awaitable<JobResult<SendOutcome>> {
      // The silent partner reads everything and is never stopped.
      const bool stops = c.partner == Partner::RealStopped;
      auto pair = co_await pair_with_stopping_receiver(c.receive_buffer, stops ? SIZE - c.unread : SIZE * 2,
                                                       stops ? STOP : std::chrono::milliseconds(0));
      auto sink_s = sent_log.sink();
      auto sink_r = got_log.sink();
      auto canceller = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, CANCEL_AT);
        auto [ec] = co_await t.async_wait(vl_core::async::use_tuple);
        (void)ec;
        cancelled_at = std::chrono::steady_clock::now();
        opts.control->cancel();
      };
      auto silent = [&]() -> asio::awaitable<void> {
        auto p = vl_test::plain_of(std::move(pair.server));
        co_await ask_for_every_chunk(p);
        for (;;) {
          auto f = co_await frame::read_frame(*p.reader);
          if (!f.ok()) co_return;
          if (!*f) {
            e.orderly_end = true;
            co_return;
          }
        }
      };
      auto sending = [&]() -> asio::awaitable<JobResult<SendOutcome>> {
        auto job = [&]() -> asio::awaitable<JobResult<SendOutcome>> {
          auto r = co_await run_sender(vl_test::plain_of(std::move(pair.client)), dir / "t.bin", opts, sink_s);
          e.after_cancel = std::chrono::steady_clock::now() - cancelled_at;
          co_return r;
        };
        co_return co_await (job() && canceller());
      };
      if (c.partner == Partner::SilentAfterAll) {
        auto r = co_await (sending() && silent());
        co_return std::move(r);
      }
      auto [r, got] =
          co_await (sending() && run_receiver(vl_test::plain_of(std::move(pair.server)), dir / "in", sink_r));
      if (!got.ok()) e.received = got.error().full_text();
      else if (got->get_if<RecvOutcome::Verified>()) e.received = "verified";
      else e.received = "interrupted";
      co_return std::move(r);
    });
    e.text = sent.ok() ? std::string("completed") : sent.error().full_text();
    e.spared = opts.control->spared();
    for (const auto& entry : std::filesystem::directory_iterator(dir / "in")) {
      const auto name = entry.path().filename().string();
      if (name == "t.bin") ++e.files;
      if (name.ends_with(".vlpart")) ++e.partials;
    }
    return e;
  };
  std::vector<std::future<Ended>> ends;
  for (const auto& c : cases) ends.push_back(std::async(std::launch::async, run, c));
  for (size_t i = 0; i < ends.size(); ++i) {
    const auto& c = cases[i];
    const auto e = ends[i].get();
    // Moments, not the receiver's stop: a loaded machine gets room.
    EXPECT_LT(e.after_cancel, 6s) << c.what << ": the cancel did not end the send";
    // That the partner's computer had every byte is said once the job has
    // seen it; a cancel that comes first says that every byte had left.
    const std::string kept = "transfer cancelled: the receiver had the whole file already and may keep it",
                      left = "transfer cancelled: every byte had left this computer, not all of it acknowledged "
                             "yet, and the receiver may still get and keep the file";
    if (c.spared) {
      EXPECT_TRUE(e.text == kept || e.text == left) << c.what << ": " << e.text;
    } else {
      EXPECT_EQ(e.text, "transfer cancelled") << c.what;
    }
    EXPECT_EQ(e.spared, c.spared) << c.what;
    switch (c.left) {
      case Left::Partial:
        EXPECT_EQ(e.received, "interrupted") << c.what;
        EXPECT_EQ(e.files, 0u) << c.what;
        EXPECT_EQ(e.partials, 1u) << c.what << ": the receiver kept nothing to resume from";
        break;
      case Left::File:
        EXPECT_EQ(e.received, "verified") << c.what;
        EXPECT_EQ(e.files, 1u) << c.what;
        EXPECT_EQ(e.partials, 0u) << c.what;
        break;
      case Left::Nothing:
        EXPECT_TRUE(e.orderly_end) << c.what << ": the partner that had everything was reset";
        break;
    }
  }
}

// A partner whose connection is lost (here: reset) before its answer. Once
// it had every byte of the file and the trailer, the sender's failure says
// that it may have kept the file, and the control records it for the card;
// before that, the failure is the connection's alone, and the row never
// said that the partner checks the file. Over the secure channel on
// 127.0.0.1, the rows side by side.
TEST(SenderFollows, APartnerLostAfterItHadTheWholeFileIsSaidSo) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    bool takes_all;  // reads to the trailer; else stops with our tail unsent
    bool said;
  } cases[] = {
      {"lost after it had everything", true, true},
      {"lost with our tail still unsent", false, false},
  };
  struct Ended {
    std::string text;
    bool checking = false, lost_after_all = false;
  };
  auto run = [&](const Case& c) {
    vl_test::TempDir dir;
    constexpr size_t SIZE = 4 * MiB + 7;
    vl_test::write_file(dir / "t.bin", vl_test::random_bytes(SIZE, 41));
    SendOpts opts;
    opts.chunk_size = MiB;
    opts.control = TransferControl{};
    vl_test::EventLog sent_log;
    auto sent = vl_test::run_async<JobResult<SendOutcome>>([&](asio::any_io_executor)
                                                               -> asio::awaitable<JobResult<SendOutcome>> {
      // The stopping receiver holds still long past the reset below.
      auto pair = co_await pair_with_stopping_receiver(c.takes_all ? 0 : 32768, c.takes_all ? SIZE * 2 : SIZE - 200 * 1024,
                                                       c.takes_all ? 0ms : 60000ms);
      auto sink = sent_log.sink();
      auto partner = [&]() -> asio::awaitable<void> {
        auto p = vl_test::plain_of(std::move(pair.server));
        // To the trailer; a reset ends it where a stopped receiver is stuck.
        auto reading = [&]() -> asio::awaitable<void> {
          co_await ask_for_every_chunk(p);
          for (;;) {
            auto f = co_await next(p);
            if (!f || f->get_if<Frame::Control>()) co_return;
          }
        };
        auto lost_after = [&](std::chrono::milliseconds wait) -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, wait);
          auto [ec] = co_await t.async_wait(vl_core::async::use_tuple);
          (void)ec;
          p.writer->abort();
        };
        if (c.takes_all) {
          co_await reading();
          co_await lost_after(2000ms);
        } else {
          co_await (reading() && lost_after(5000ms));
        }
      };
      auto r = co_await (run_sender(vl_test::plain_of(std::move(pair.client)), dir / "t.bin", opts, sink) && partner());
      co_return std::move(r);
    });
    Ended e;
    e.text = sent.ok() ? std::string("completed") : sent.error().full_text();
    for (const auto& p : sent_log.of<Event::TransferProgress>()) e.checking = e.checking || p.stage == Event::Stage::Checking;
    e.lost_after_all = opts.control->lost_after_all();
    return e;
  };
  std::vector<std::future<Ended>> ends;
  for (const auto& c : cases) ends.push_back(std::async(std::launch::async, run, c));
  const std::string kept = ": the receiver had the whole file and may have kept it";
  for (size_t i = 0; i < ends.size(); ++i) {
    const auto& c = cases[i];
    const auto e = ends[i].get();
    EXPECT_TRUE(e.text.starts_with("io: ")) << c.what << ": " << e.text;
    EXPECT_EQ(e.text.ends_with(kept), c.said) << c.what << ": " << e.text;
    EXPECT_EQ(e.checking, c.said) << c.what << ": the row's word on the partner's check";
    EXPECT_EQ(e.lost_after_all, c.said) << c.what;
  }
}

// Over the secure channel on 127.0.0.1, a receiver that stops for 40 s
// (longer than the closing rule's window, and than any allowance for its
// check) after the sender has written its trailer, with its last bytes
// unread: still on the sender's side, behind a small receive buffer, or
// already in the receiver's own buffers, where the sender's kernel counts
// them as delivered long before the receiver's job has read them. The
// sender waits for it as it waits inside a file, and both ends agree:
// completed and verified, one whole file. The rows run side by side.
TEST(SenderFollows, AReceiverStoppedBeforeItsLastBytesAgreesWithTheSender) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    int receive_buffer;  // 0: the system's own, which grows to megabytes
    uint64_t unread;
  } cases[] = {
      {"the last 200 KiB still on the sender's side", 32768, 200 * 1024},
      {"the last 128 KiB in the receiver's own buffers", 0, 128 * 1024},
  };
  constexpr auto STOP = 40s;
  struct Ended {
    std::string sent, got;
    bool same_file = false;
    size_t files = 0;
    std::chrono::steady_clock::duration took{};
  };
  auto run = [&](const Case& c) {
    vl_test::TempDir dir;
    constexpr size_t SIZE = 8 * MiB + 7;
    vl_test::write_file(dir / "t.bin", vl_test::random_bytes(SIZE, 21));
    std::filesystem::create_directories(dir / "in");
    SendOpts opts;
    opts.chunk_size = MiB;
    vl_test::EventLog sent_log, got_log;
    struct Ends {
      JobResult<SendOutcome> sent = vl_core::fail(AnyError("not run"));
      JobResult<RecvOutcome> got = vl_core::fail(AnyError("not run"));
    };
    const auto started = std::chrono::steady_clock::now();
    auto ends = vl_test::run_async<Ends>([&](asio::any_io_executor) -> asio::awaitable<Ends> {
      auto pair = co_await pair_with_stopping_receiver(c.receive_buffer, SIZE - c.unread, STOP);
      auto sink_s = sent_log.sink();
      auto sink_r = got_log.sink();
      auto [sent, got] =
          co_await (run_sender(vl_test::plain_of(std::move(pair.client)), dir / "t.bin", opts, sink_s) &&
                    run_receiver(vl_test::plain_of(std::move(pair.server)), dir / "in", sink_r));
      co_return Ends{std::move(sent), std::move(got)};
    });
    Ended e;
    e.took = std::chrono::steady_clock::now() - started;
    e.sent = !ends.sent.ok() ? ends.sent.error().full_text()
             : ends.sent->get_if<SendOutcome::Completed>() ? "completed"
                                                             : "interrupted";
    e.got = !ends.got.ok() ? ends.got.error().full_text()
            : ends.got->get_if<RecvOutcome::Verified>() ? "verified"
                                                        : "interrupted";
    if (ends.got.ok()) {
      if (const auto* v = ends.got->get_if<RecvOutcome::Verified>())
        e.same_file = vl_test::b3sum(v->path) == vl_test::b3sum(dir / "t.bin");
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir / "in")) e.files += entry.is_regular_file();
    return e;
  };
  std::vector<std::future<Ended>> ends;
  for (const auto& c : cases) ends.push_back(std::async(std::launch::async, run, c));
  for (size_t i = 0; i < ends.size(); ++i) {
    const auto& c = cases[i];
    const auto e = ends[i].get();
    EXPECT_GE(e.took, STOP) << c.what << ": the receiver never stopped, nothing was tested";
    EXPECT_EQ(e.sent, "completed") << c.what << ": the sender gave up";
    EXPECT_EQ(e.got, "verified") << c.what;
    EXPECT_TRUE(e.same_file) << c.what;
    EXPECT_EQ(e.files, 1u) << c.what << ": a second copy or a partial file was left";
  }
}

}  // namespace
}  // namespace vl_session::session
