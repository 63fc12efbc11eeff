// A whole session, the real host loop and the real viewer loop, over a slow
// link on 127.0.0.1 (a proxy at 50 KB/s with small buffers): while three
// files travel in either direction, input, the pictures and their
// acknowledgements, a cancel and the end the user asks for reach the other
// computer within seconds, and not after the megabytes of file data the
// senders' windows would allow, and the files still use the link.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>

#include "desktop_fakes.h"
#include "desktop_peer.h"
#include "event_log.h"
#include "support/runtime.h"
#include "support/slow_link.h"
#include "support/temp_dir.h"
#include "vl_session/desktop/viewer.h"
#include "vl_session/files/host_sender.h"
#include "vl_session/files/receiving.h"
#include "vl_transport/tcp.h"

namespace {

using namespace vl_test;
namespace fs = std::filesystem;
namespace files = vl_session::files;
using vl_session::Event;
using vl_session::desktop::RemoteView;
using vl_session::desktop::RemoteViewState;
using Clock = std::chrono::steady_clock;
using files::RowState;

constexpr size_t LINK_RATE = 50'000;  // bytes per second: a 400 kbit/s line
constexpr size_t UPLOAD_SIZE = 4 << 20;
const char* const ENDED_BEFORE = "The session ended before it arrived.";

void write_random(const fs::path& p, size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string body(n, '\0');
  for (auto& c : body) c = static_cast<char>(gen());
  std::ofstream(p, std::ios::binary) << body;
}

// Both ends of one secured connection, the viewer's dialled through `link`.
struct Ends {
  vl_transport::SecureConn host;
  vl_transport::SecureConn viewer;
};

asio::awaitable<Ends> through_link(asio::ip::tcp::acceptor& listener, const SlowLink& link) {
  auto ex = co_await asio::this_coro::executor;
  vl_core::async::Queue<vl_transport::SecureResult<vl_transport::SecureConn>> accepted(ex, 1);
  vl_core::async::spawn(ex, [](asio::ip::tcp::acceptor& l, auto accepted) -> asio::awaitable<void> {
    auto c = co_await vl_transport::tcp::accept(l);
    if (!c.ok()) co_return;
    accepted.try_send(co_await vl_transport::secure::accept(std::move(c).value(), random_key()));
  }(listener, accepted));
  auto c = co_await vl_transport::tcp::connect(link.endpoint());
  if (!c.ok()) throw std::runtime_error("no connection through the link");
  auto viewer = co_await vl_transport::secure::connect(std::move(c).value(), random_key());
  auto host = co_await accepted.receive();
  if (!viewer.ok() || !host || !host->ok()) throw std::runtime_error("no secure channel through the link");
  co_return Ends{std::move(*host).value(), std::move(viewer).value()};
}

std::string typed_text(InputLog& log) {
  std::lock_guard lock(log.mu);
  std::string all;
  for (const auto& e : log.events)
    if (const auto* t = std::get_if<InputEvent::Text>(&e.v)) all += t->text;
  return all;
}

TEST(SlowLink, DisconnectReachesTheHostSoonWhileUploadsRunAndTheTypedTextArrivesWhole) {
  TempDir src, recv, down;
  const std::vector<std::string> names = {"one.bin", "two.bin", "three.bin"};
  for (size_t i = 0; i < names.size(); ++i) write_random(src / names[i], UPLOAD_SIZE, unsigned(i + 1));
  EventLog events;
  auto input = std::make_shared<InputLog>();

  Runtime rt(4);
  run_void(rt, [](fs::path src, fs::path recv, fs::path down, std::vector<std::string> names, EventLog& events,
                  std::shared_ptr<InputLog> input) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor listener(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    SlowLink link(ex, listener.local_endpoint(), LINK_RATE);
    auto ends = co_await through_link(listener, link);

    HostSetup setup;
    setup.opts.grants = grants_of(false, true, true);
    setup.opts.files = files::HostFiles{recv, events.sink()};
    setup.input = std::make_unique<RecordingSink>(input);
    auto run = co_await start_host_on(std::move(ends.host.reader), std::move(ends.host.writer),
                                      std::move(ends.viewer.reader), std::move(ends.viewer.writer), std::move(setup));

    auto viewing = start_viewer(ex, std::move(run.viewer), down);
    auto& control = viewing.control;
    auto& view = viewing.view;
    auto& viewer_done = viewing.done;

    for (const auto& n : names) control.upload(src / n, n);
    // The uploads under way on the host, the link busy with their data. The
    // three senders queue their windows at once, so a file announced after
    // another's window may reach the host only later.
    auto started = [&] { return EventLog::count_in<Event::TransferStarted>(events.snapshot()); };
    EXPECT_TRUE(co_await eventually([&] { return started() >= 1 && link.up() > 100'000; }, 20000ms))
        << started() << " started, " << link.up() << " bytes over the link";

    const std::string typed = "typed before the end, every letter in its place";
    for (size_t at = 0; at < typed.size(); at += 5)
      control.input(InputEvent{InputEvent::Text{typed.substr(at, 5)}});
    control.disconnect();
    const auto asked = Clock::now();

    // What waits below the writers is sent in a few seconds; the end used to
    // wait behind the megabytes the uploads had queued: minutes.
    auto r = co_await host_result(run, 20000ms);
    const auto took = Clock::now() - asked;
    EXPECT_TRUE(r && r->ok()) << (r ? r->error().full_text() : "the host did not hear the end within 20 s");
    EXPECT_LT(took, 10s) << "the end took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms";
    if (!r) {
      run.stop->store(true);
      link.close();
      co_await host_result(run, 5000ms);
    }

    // The input thread applies what was queued before the host's end after it.
    EXPECT_TRUE(co_await eventually([&] { return typed_text(*input) == typed; }, 5000ms)) << typed_text(*input);
    const auto all = events.snapshot();
    EXPECT_EQ(EventLog::count_in<Event::TransferVerified>(all), 0u);
    std::vector<std::string> opened, failed;
    for (const auto& e : all) {
      if (const auto* st = e.get_if<Event::TransferStarted>()) opened.push_back(st->name);
      if (const auto* f = e.get_if<Event::TransferFailed>()) {
        EXPECT_EQ(f->message, ENDED_BEFORE) << f->name;
        failed.push_back(f->name);
      }
    }
    std::sort(opened.begin(), opened.end());
    std::sort(failed.begin(), failed.end());
    EXPECT_FALSE(opened.empty());
    EXPECT_EQ(failed, opened);
    // No partial file is left behind.
    EXPECT_TRUE(fs::is_empty(recv));

    auto viewer_end = co_await vl_core::async::with_timeout(10s, viewer_done.receive());
    EXPECT_TRUE(viewer_end.ok());
    EXPECT_EQ(view->lock([](RemoteViewState& st) { return st.ended; }),
              std::optional<std::string>("The session has ended."));
  }(src.path(), recv.path(), down.path(), names, events, input));
}

// Bytes that have arrived in the partial files of a folder, by name.
std::map<std::string, uint64_t> partials(const fs::path& dir) {
  std::map<std::string, uint64_t> got;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const auto name = e.path().filename().string();
    const std::string suffix = files::PART_SUFFIX;
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    std::error_code size_ec;
    const auto size = fs::file_size(e.path(), size_ec);
    if (!size_ec) got[name.substr(0, name.size() - suffix.size())] = size;
  }
  return got;
}

uint64_t total_of(const std::map<std::string, uint64_t>& m) {
  uint64_t n = 0;
  for (const auto& [name, size] : m) n += size;
  return n;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

enum class Way { Upload, HostPush };

// A host that takes uploads into `recv`, records what is typed into
// `input`, shows a still screen and pushes files through `outbox`.
HostSetup pushing_host(const fs::path& recv, EventLog& events, std::shared_ptr<InputLog> input,
                       files::HostOutbox outbox) {
  HostSetup setup;
  setup.opts.grants = grants_of(true, true, true);
  setup.opts.files = files::HostFiles{recv, events.sink()};
  setup.opts.outbox.emplace(std::move(outbox));
  setup.capture = fake_capture(std::make_shared<CaptureScript>());
  setup.input = std::make_unique<RecordingSink>(std::move(input));
  return setup;
}

struct BusyLinkCase {
  const char* name;
  Way way;
  // A file goes over the line while it is fast, which then slows down: the
  // speed measured before must not let the next files queue what the fast
  // line took in a second. (A line that slows in the middle of a file
  // leaves what was queued for the old speed waiting; only a pause lets
  // the measure start over.)
  bool fast_first = false;
};

// What the user does while the files travel reaches the other side in
// seconds: each bound is several times what the link needs for it (about
// 2 s), for a loaded machine and the sanitizers; before the senders'
// queueing was bounded by the link's speed, each took minutes.
constexpr auto PROMPT = 8000ms;

TEST(SlowLink, InputPicturesAndCancelPassFilesInFlightAndTheFilesGoOn) {
  const BusyLinkCase cases[] = {
      {"three uploads from the viewer", Way::Upload},
      {"three files pushed by the host", Way::HostPush},
      {"three uploads after one over a line that was fast", Way::Upload, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir src, recv, down;
    const std::vector<std::string> names = {"one.bin", "two.bin", "three.bin"};
    for (size_t i = 0; i < names.size(); ++i) write_random(src / names[i], UPLOAD_SIZE, unsigned(i + 7));
    if (c.fast_first) write_random(src / "fast.bin", 32 << 20, 5);
    EventLog events;
    auto input = std::make_shared<InputLog>();
    auto [sender, outbox] = files::host_sender();
    HostSetup setup = pushing_host(recv.path(), events, input, std::move(outbox));
    // Where the files arrive, and the direction that carries them.
    const fs::path arrive = c.way == Way::Upload ? recv.path() : down.path();

    Runtime rt(4);
    run_void(rt, [](const BusyLinkCase& c, HostSetup setup, files::HostSender sender, fs::path src, fs::path arrive,
                    fs::path down, std::vector<std::string> names, std::shared_ptr<InputLog> input)
                     -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::tcp::acceptor listener(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      SlowLink link(ex, listener.local_endpoint(), c.fast_first ? 1'000'000'000 : LINK_RATE);
      auto ends = co_await through_link(listener, link);
      auto run = co_await start_host_on(std::move(ends.host.reader), std::move(ends.host.writer),
                                        std::move(ends.viewer.reader), std::move(ends.viewer.writer),
                                        std::move(setup));
      auto viewing = start_viewer(ex, std::move(run.viewer), down);
      auto& control = viewing.control;
      auto& view = viewing.view;
      auto& viewer_done = viewing.done;

      auto frames = [&] { return view->lock([](RemoteViewState& st) { return st.frames; }); };
      EXPECT_TRUE(co_await eventually([&] { return frames() >= 1 && sender.can_send(); }, 20000ms));
      if (c.fast_first) {
        control.upload(src / "fast.bin", "fast.bin");
        EXPECT_TRUE(co_await eventually([&] { return fs::exists(arrive / "fast.bin") && partials(arrive).empty(); },
                                        60000ms))
            << "the upload over the fast line did not arrive";
        link.set_rate(LINK_RATE);
        // The moment a person takes to pick the next files.
        asio::steady_timer picking(ex, 1s);
        co_await picking.async_wait(asio::use_awaitable);
      }
      auto carried = [&] { return c.way == Way::Upload ? link.up() : link.down(); };
      const uint64_t carried_before = carried();

      std::vector<uint64_t> ids;
      for (const auto& n : names)
        ids.push_back(c.way == Way::Upload ? control.upload(src / n, n) : sender.send(src / n, n));
      // The files under way, with time for every sender to queue all that it may.
      EXPECT_TRUE(co_await eventually(
          [&] { return partials(arrive).size() == names.size() && carried() - carried_before > 200'000; }, 30000ms))
          << partials(arrive).size() << " files arriving, " << carried() - carried_before << " bytes carried";

      // A key: the viewer's input reaches the host's input thread.
      const auto typed_at = Clock::now();
      control.input(InputEvent{InputEvent::Text{"k"}});
      const bool typed = co_await eventually([&] { return typed_text(*input) == "k"; }, PROMPT);
      EXPECT_TRUE(typed) << "the key did not arrive within " << PROMPT.count() << " ms";
      std::printf("[ %s ] key after %.2f s\n", c.name, seconds(Clock::now() - typed_at));

      // The picture moves: a new update needs the viewer's acknowledgement
      // of the one before to reach the host, and the update the viewer.
      const auto seen_at = Clock::now();
      const uint64_t seen = frames();
      // Two round trips of the link, each under the bound of one.
      const bool moved = co_await eventually([&] { return frames() >= seen + 2; }, 2 * PROMPT);
      EXPECT_TRUE(moved) << "two more pictures did not arrive within " << (2 * PROMPT).count() << " ms";
      std::printf("[ %s ] two pictures after %.2f s\n", c.name, seconds(Clock::now() - seen_at));

      // A cancel reaches the side the file goes to, which drops its partial
      // file; it does not come back with pieces queued before the cancel.
      const auto cancelled_at = Clock::now();
      if (c.way == Way::Upload) control.cancel(ids[0]);
      else sender.cancel(ids[0]);
      auto gone = [&] { return partials(arrive).count(names[0]) == 0; };
      const bool dropped = co_await eventually(gone, PROMPT);
      EXPECT_TRUE(dropped) << "the cancel did not arrive within " << PROMPT.count() << " ms";
      std::printf("[ %s ] cancel after %.2f s\n", c.name, seconds(Clock::now() - cancelled_at));
      if (c.way == Way::HostPush) {
        EXPECT_TRUE(co_await eventually([&] {
          return view->lock([&](RemoteViewState& st) {
            for (const auto& r : st.transfers)
              if (r.name == names[0]) return r.state.kind == RowState::Kind::Cancelled;
            return false;
          });
        }, 1000ms));
      }

      // The other two go on using the link.
      const uint64_t before = total_of(partials(arrive));
      EXPECT_TRUE(co_await eventually([&] { return total_of(partials(arrive)) >= before + 128 * 1024; }, 20000ms))
          << total_of(partials(arrive)) - before << " bytes arrived since the cancel";
      EXPECT_TRUE(gone());

      // The end, with the files still on their way.
      control.disconnect();
      auto r = co_await host_result(run, 20000ms);
      EXPECT_TRUE(r && r->ok()) << (r ? r->error().full_text() : "the host did not hear the end within 20 s");
      if (!r) {
        run.stop->store(true);
        link.close();
        co_await host_result(run, 5000ms);
      }
      auto viewer_end = co_await vl_core::async::with_timeout(10s, viewer_done.receive());
      EXPECT_TRUE(viewer_end.ok());
    }(c, std::move(setup), sender, src.path(), arrive, down.path(), names, input));
  }
}


// The user's last input, typed just before the Disconnect, reaches the host
// whole, and the host's session ends cleanly, although the link passes a
// reset on from one side to the other, as a relay would, and the host is
// still sending a file to the viewer when the end comes: the viewer's end
// is a close the host reads to the end, not a reset made once the link
// (the next hop, not the host) has acknowledged the viewer's last bytes,
// which would throw away what the link still held for the host.
TEST(SlowLink, TheLastInputBeforeTheEndArrivesAndTheHostEndsCleanly) {
  TempDir src, recv, down;
  write_random(src / "pushed.bin", UPLOAD_SIZE, 11);
  EventLog events;
  auto input = std::make_shared<InputLog>();
  auto [sender, outbox] = files::host_sender();
  HostSetup setup = pushing_host(recv.path(), events, input, std::move(outbox));

  Runtime rt(4);
  run_void(rt, [](HostSetup setup, files::HostSender sender, fs::path src, fs::path down,
                  std::shared_ptr<InputLog> input) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor listener(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    SlowLink link(ex, listener.local_endpoint(), LINK_RATE);
    auto ends = co_await through_link(listener, link);
    auto run = co_await start_host_on(std::move(ends.host.reader), std::move(ends.host.writer),
                                      std::move(ends.viewer.reader), std::move(ends.viewer.writer), std::move(setup));
    auto viewing = start_viewer(ex, std::move(run.viewer), down);
    auto& control = viewing.control;
    auto& view = viewing.view;
    auto& viewer_done = viewing.done;

    auto frames = [&] { return view->lock([](RemoteViewState& st) { return st.frames; }); };
    EXPECT_TRUE(co_await eventually([&] { return frames() >= 1 && sender.can_send(); }, 20000ms));
    sender.send(src / "pushed.bin", "pushed.bin");
    EXPECT_TRUE(co_await eventually([&] { return partials(down).size() == 1 && link.down() > 100'000; }, 30000ms))
        << link.down() << " bytes toward the viewer";

    // More than the link holds in its buffers, so that its last part is
    // still on its way to the host when the viewer's own socket is empty.
    std::string typed;
    for (int i = 0; i < 60; ++i) {
      std::string line(400, char('a' + i % 26));
      control.input(InputEvent{InputEvent::Text{line}});
      typed += line;
    }
    control.disconnect();

    auto r = co_await host_result(run, 30000ms);
    EXPECT_TRUE(r && r->ok()) << (r ? r->error().full_text() : "the host did not hear the end within 30 s");
    if (!r) {
      run.stop->store(true);
      link.close();
      co_await host_result(run, 5000ms);
    }
    EXPECT_TRUE(co_await eventually([&] { return typed_text(*input).size() >= typed.size(); }, 5000ms))
        << typed_text(*input).size() << " of " << typed.size() << " typed bytes arrived";
    EXPECT_TRUE(typed_text(*input) == typed);
    auto viewer_end = co_await vl_core::async::with_timeout(10s, viewer_done.receive());
    EXPECT_TRUE(viewer_end.ok());
  }(std::move(setup), sender, src.path(), down.path(), input));
}

// Keys typed steadily while three files go up a line reach the host within
// what the line takes for the file data allowed in front of them (half a
// second of it) and what the link itself holds (the proxy's buffers, about
// a third of a second at 50 KB/s), not behind fixed floors of file data
// that take seconds on a slow line, nor behind what a line that slowed
// midway had queued at its old speed.
struct KeysCase {
  const char* name;
  size_t rate;       // bytes per second while the keys are typed
  size_t fast = 0;   // bytes per second while the uploads start, if other
  size_t file_size;  // each of the three, so that they are still going
  // Bounds on a key's wait, each several times what it takes here, for a
  // loaded machine and the sanitizers; the bounded floors and pieces let a
  // key wait 1.5-2.6 s at 50 KB/s and over 3 s at 25 KB/s, and a line
  // slowed from 12.5 MB/s kept the first key for minutes. After the
  // slowdown the first key waits for what was queued at the old speed, at
  // most the 192 KiB bound (about 4 s at 50 KB/s; 2.6-3.9 s here), and the
  // keys after it less and less; the line, not the machine, sets that wait,
  // and 512 KiB of file data in front already passes 10 s.
  std::chrono::milliseconds median;
  std::chrono::milliseconds most;
};

constexpr size_t KEYS = 8;
constexpr auto EVERY = 500ms;

TEST(SlowLink, KeysTypedSteadilyDuringThreeUploadsArriveWithinASecond) {
  const KeysCase cases[] = {
      {"three uploads at 50 KB/s", LINK_RATE, 0, UPLOAD_SIZE, 1500ms, 2500ms},
      {"three uploads at 25 KB/s", LINK_RATE / 2, 0, UPLOAD_SIZE, 2500ms, 4000ms},
      {"a line that slows from 12.5 MB/s to 50 KB/s during three uploads", LINK_RATE, 12'500'000, 24 << 20, 4500ms,
       7000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir src, recv;
    const std::vector<std::string> names = {"one.bin", "two.bin", "three.bin"};
    for (size_t i = 0; i < names.size(); ++i) write_random(src / names[i], c.file_size, unsigned(i + 21));
    EventLog events;
    auto input = std::make_shared<InputLog>();
    HostSetup setup;
    setup.opts.grants = grants_of(false, true, true);
    setup.opts.files = files::HostFiles{recv.path(), events.sink()};
    setup.input = std::make_unique<RecordingSink>(input);

    Runtime rt(4);
    run_void(rt, [](const KeysCase& c, HostSetup setup, fs::path src, fs::path recv, std::vector<std::string> names,
                    std::shared_ptr<InputLog> input) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::tcp::acceptor listener(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      SlowLink link(ex, listener.local_endpoint(), c.fast ? c.fast : c.rate);
      auto ends = co_await through_link(listener, link);
      auto run = co_await start_host_on(std::move(ends.host.reader), std::move(ends.host.writer),
                                        std::move(ends.viewer.reader), std::move(ends.viewer.writer),
                                        std::move(setup));
      auto viewing = start_viewer(ex, std::move(run.viewer));
      auto& control = viewing.control;

      for (const auto& n : names) control.upload(src / n, n);
      // Every sender under way, with time to queue all that it may.
      const uint64_t first_bytes = c.fast ? 4'000'000 : 200'000;
      EXPECT_TRUE(co_await eventually(
          [&] { return partials(recv).size() == names.size() && link.up() > first_bytes; }, 30000ms))
          << partials(recv).size() << " files arriving, " << link.up() << " bytes carried";
      EXPECT_LT(total_of(partials(recv)), names.size() * c.file_size) << "the files were done before the keys";
      if (c.fast) link.set_rate(c.rate);

      // One key every `EVERY`, and when each arrives at the host.
      const auto start = Clock::now();
      const uint64_t carried_before = link.up();
      std::vector<Clock::time_point> sent, got;
      asio::steady_timer tick(ex);
      while (got.size() < KEYS && Clock::now() < start + KEYS * EVERY + c.most * 3) {
        const auto now = Clock::now();
        if (sent.size() < KEYS && now >= start + sent.size() * EVERY) {
          control.input(InputEvent{InputEvent::Text{std::string(1, char('a' + sent.size()))}});
          sent.push_back(now);
        }
        for (size_t have = typed_text(*input).size(); got.size() < have;) got.push_back(now);
        tick.expires_after(5ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      const double secs = seconds(Clock::now() - start);
      const uint64_t carried = link.up() - carried_before;

      std::vector<double> waits;
      for (size_t i = 0; i < KEYS; ++i)
        waits.push_back(i < got.size() ? seconds(got[i] - sent[i]) : std::numeric_limits<double>::infinity());
      std::string shown;
      for (double w : waits) shown += " " + std::to_string(w).substr(0, 5);
      std::printf("[ %s ] keys after%s s; the files carried %.0f B/s\n", c.name, shown.c_str(), carried / secs);
      EXPECT_EQ(got.size(), KEYS) << "keys missing";
      auto sorted = waits;
      std::sort(sorted.begin(), sorted.end());
      const double median = (sorted[KEYS / 2 - 1] + sorted[KEYS / 2]) / 2;
      EXPECT_LE(median, seconds(c.median)) << "keys waited" << shown;
      EXPECT_LE(sorted.back(), seconds(c.most)) << "keys waited" << shown;
      // The files go on using the line meanwhile.
      EXPECT_GE(double(carried), 0.5 * double(c.rate) * secs) << carried << " bytes in " << secs << " s";

      control.disconnect();
      auto r = co_await host_result(run, 20000ms);
      EXPECT_TRUE(r && r->ok()) << (r ? r->error().full_text() : "the host did not hear the end within 20 s");
      if (!r) {
        run.stop->store(true);
        link.close();
        co_await host_result(run, 5000ms);
      }
      auto viewer_end = co_await vl_core::async::with_timeout(10s, viewing.done.receive());
      EXPECT_TRUE(viewer_end.ok());
    }(c, std::move(setup), src.path(), recv.path(), names, input));
  }
}

}  // namespace
