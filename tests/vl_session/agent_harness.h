#pragma once
// A real agent on 127.0.0.1 with a port of the system's choosing, run by two
// worker threads, and a caller made of the secure channel and the auth messages.
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <argon2.h>

#include <array>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "event_log.h"
#include "support/temp_files.h"
#include "vl_core/async/task.h"
#include "vl_core/crypto.h"
#include "vl_proto/auth.h"
#include "desktop_fakes.h"
#include "vl_session/agent/agent.h"
#include "vl_proto/control.h"
#include "vl_transport/frame.h"
#include "vl_transport/secure.h"
#include "vl_transport/tcp.h"

namespace vl_test {

using namespace std::chrono_literals;
using vl_proto::auth::Auth;
using vl_proto::auth::Purpose;
using vl_proto::auth::TransferDirection;
using vl_proto::auth::TransferSummary;

// Polls `pred` until it holds; false after `limit`.
template <typename P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The answer a caller got, if any, and the channel to go on with.
struct Call {
  std::optional<Auth::Response> response;
  std::optional<vl_transport::SecureConn> conn;
  std::string error;  // set when the caller itself could not connect
};

inline vl_core::crypto::Key32 fresh_key() {
  vl_core::crypto::Key32 k{};
  vl_core::crypto::random_bytes(k);
  return k;
}

// Secures `tcp` as the device whose static key is `key`, writes `raw` (an
// encoded request or any bytes), and reads one answer; no answer when the
// agent ends the stream first.
inline asio::awaitable<Call> call_on(vl_transport::Conn tcp, std::vector<uint8_t> raw, vl_core::crypto::Key32 key) {
  Call out;
  auto sec = co_await vl_transport::secure::connect(std::move(tcp), key);
  if (!sec) {
    out.error = sec.error().display();
    co_return out;
  }
  auto& c = sec.value();
  if (!raw.empty()) {
    if (auto ec = co_await c.writer->write_all(raw)) out.error = ec.message();
    if (auto ec = co_await c.writer->flush()) out.error = ec.message();
  }
  std::array<uint8_t, 4> len{};
  // Each result named before it is tested: g++ 12 miscompiles an await inside a condition.
  const auto len_failed = co_await vl_transport::read_exact(*c.reader, len);
  if (!len_failed) {
    const uint32_t n = len[0] | len[1] << 8 | len[2] << 16 | uint32_t(len[3]) << 24;
    std::vector<uint8_t> body(n);
    const auto body_failed = co_await vl_transport::read_exact(*c.reader, body);
    if (!body_failed) {
      auto msg = Auth::decode(std::span<const uint8_t>(body));
      if (msg && msg.value().is<Auth::Response>()) out.response = *msg.value().get_if<Auth::Response>();
    }
  }
  out.conn = std::move(c);
  co_return out;
}

// The same over a direct connection to `to`.
inline asio::awaitable<Call> call_raw(asio::ip::tcp::endpoint to, std::vector<uint8_t> raw,
                                      vl_core::crypto::Key32 key = fresh_key()) {
  auto tcp = co_await vl_transport::tcp::connect(to);
  if (!tcp) {
    Call out;
    out.error = tcp.error().message();
    co_return out;
  }
  vl_transport::Conn conn = std::move(tcp).value();
  co_return co_await call_on(std::move(conn), std::move(raw), key);
}

// A downloader by hand: asks `to` with the download request `req`, takes
// the offered file as new and reads up to the trailer, and hands back its
// connection without an answer, for the test to hold or close; nothing when
// it got that far.
inline asio::awaitable<std::optional<vl_transport::Conn>> download_to_the_trailer(asio::ip::tcp::endpoint to,
                                                                                   std::vector<uint8_t> req) {
  using vl_proto::control::Control;
  namespace frame = vl_transport::frame;
  auto sc = co_await call_raw(to, std::move(req));
  if (!sc.response || !sc.response->accepted) co_return std::nullopt;
  vl_transport::Conn c{sc.conn->peer, std::move(sc.conn->reader), std::move(sc.conn->writer), sc.conn->route};
  auto hello = co_await frame::read_frame(*c.reader);
  const Control ours = Control::Hello{1, "job-local", "x"};
  if (!hello.ok() || !(co_await frame::write_control(*c.writer, ours)).ok()) co_return std::nullopt;
  auto offer = co_await frame::read_frame(*c.reader);
  if (!offer.ok() || !*offer) co_return std::nullopt;
  const Control fresh = Control::ResumeRequest{1, std::string(64, 'e'), 0, std::string(64, '0'), std::nullopt};
  if (!(co_await frame::write_control(*c.writer, fresh)).ok()) co_return std::nullopt;
  for (;;) {
    auto f = co_await frame::read_frame(*c.reader);
    if (!f.ok() || !*f) co_return std::nullopt;
    const auto* m = (*f)->get_if<frame::Frame::Control>();
    if (m && m->get_if<Control::Trailer>()) co_return std::optional<vl_transport::Conn>(std::move(c));
  }
}

// An unattended password's stored form, made cheaply.
inline std::string argon2_hash(const std::string& password) {
  const std::string salt = "agent-test-salt!";
  char out[256];
  const int rc = argon2id_hash_encoded(1, 1024, 1, password.data(), password.size(), salt.data(), salt.size(), 16,
                                       out, sizeof out);
  if (rc != ARGON2_OK) throw std::runtime_error("argon2 failed");
  return out;
}

inline std::vector<uint8_t> encoded(const Auth::Request& r) { return Auth(r).encode().value(); }

// Connects, secures and sends the request, then hands the channel back
// without waiting for the answer; nothing when the agent could not be reached.
inline asio::awaitable<std::optional<vl_transport::SecureConn>> ask_only(asio::ip::tcp::endpoint to, Auth::Request r) {
  auto tcp = co_await vl_transport::tcp::connect(to);
  if (!tcp) co_return std::nullopt;
  auto sec = co_await vl_transport::secure::connect(std::move(tcp).value(), fresh_key());
  if (!sec) co_return std::nullopt;
  const auto bytes = encoded(r);
  if (auto ec = co_await sec.value().writer->write_all(bytes)) co_return std::nullopt;
  if (auto ec = co_await sec.value().writer->flush()) co_return std::nullopt;
  co_return std::move(sec).value();
}

inline Auth::Request request(std::string password, Purpose p = Purpose::Control,
                             TransferDirection d = TransferDirection::Upload, std::vector<TransferSummary> items = {}) {
  Auth::Request r;
  r.display_name = "Caller";
  r.password = std::move(password);
  r.purpose = p;
  r.direction = d;
  r.items = std::move(items);
  return r;
}

// How the test's approval handler answers.
class Approver {
 public:
  enum class Mode { Yes, No, Never, Gate };
  explicit Approver(Mode m) : mode_(m) {}

  vl_session::ApprovalHandler handler() {
    return vl_session::ApprovalHandler([this](vl_session::ApprovalPrompt p) -> asio::awaitable<bool> {
      {
        std::lock_guard lock(mu_);
        prompts_.push_back(p);
      }
      struct Withdrawn {
        Approver* a;
        bool done = false;
        ~Withdrawn() {
          if (!done) a->withdrawn_ += 1;
        }
      } w{this};
      asio::steady_timer t(co_await asio::this_coro::executor);
      switch (mode_) {
        case Mode::Yes: w.done = true; co_return true;
        case Mode::No: w.done = true; co_return false;
        case Mode::Never:
          t.expires_after(1h);
          co_await t.async_wait(asio::use_awaitable);
          w.done = true;
          co_return true;
        case Mode::Gate:
          while (!open_.load()) {
            t.expires_after(10ms);
            co_await t.async_wait(asio::use_awaitable);
          }
          w.done = true;
          co_return true;
      }
      co_return false;
    });
  }
  void open() { open_ = true; }
  std::vector<vl_session::ApprovalPrompt> prompts() {
    std::lock_guard lock(mu_);
    return prompts_;
  }
  size_t asked() {
    std::lock_guard lock(mu_);
    return prompts_.size();
  }
  int withdrawn() const { return withdrawn_.load(); }

 private:
  Mode mode_;
  std::atomic<bool> open_{false};
  std::atomic<int> withdrawn_{0};
  std::mutex mu_;
  std::vector<vl_session::ApprovalPrompt> prompts_;
};

// An input sink that injects nothing.
struct NoInput : vl_remote::input::InputSink {
  void apply(const vl_remote::input::InputEvent&, int32_t, int32_t) override {}
  void release_all() override {}
};

// What the test's host session saw; it ends when the viewer closes or the flag is set.
struct HostProbe {
  std::mutex mu;
  std::vector<vl_session::desktop::HostOpts> seen;
  bool fail_input = false;

  vl_session::agent::ControlServices services() {
    vl_session::agent::ControlServices s;
    s.input = [this]() -> vl_remote::input::InputResult {
      if (fail_input) return vl_core::fail(vl_core::AnyError("no input here"));
      return std::unique_ptr<vl_remote::input::InputSink>(std::make_unique<NoInput>());
    };
    // A still screen: the session runs until its viewer leaves or the flag is set.
    auto still = std::make_shared<vl_test::CaptureScript>();
    still->still = true;
    s.capture = vl_test::fake_capture(still);
    s.host = [this](vl_transport::BoxedReader r, vl_transport::BoxedWriter w, vl_session::desktop::HostOpts o,
                    vl_remote::capture::CaptureFactory c, std::unique_ptr<vl_remote::input::InputSink> i)
        -> asio::awaitable<vl_session::desktop::HostStatus> {
      {
        std::lock_guard lock(mu);
        vl_session::desktop::HostOpts copy{o.files, o.stop, std::nullopt, o.fps, o.grants, o.clipboard};
        seen.push_back(std::move(copy));
      }
      co_return co_await vl_session::desktop::host(std::move(r), std::move(w), std::move(o), std::move(c),
                                                   std::move(i));
    };
    return s;
  }
};

class AgentUnderTest {
 public:
  AgentUnderTest() {
    opts.listen = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0);
    opts.name = "Test Desk";
    opts.folder = tmp.path() / "shared";
    opts.discovery = false;
    opts.timing.handshake = 2s;
    opts.timing.auth_read = 1s;
    opts.timing.approval = 500ms;
    opts.control = host.services();
  }
  ~AgentUnderTest() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    // The agent's tasks run for ever: they go with the run time.
    io_owner.reset();
  }

  // Starts the agent and waits for Ready.
  void start() {
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          auto r = co_await vl_session::agent::run(identity, tmp.path() / "identity.json", opts, log.sink());
          std::lock_guard lock(mu_);
          ended = std::move(r);
        },
        asio::detached);
    start_threads();
    auto ready = log.wait_for<vl_session::Event::Ready>();
    if (!ready) throw std::runtime_error("agent did not get ready");
    this->ready = *ready;
    auto colon = ready->listen.rfind(':');
    port = static_cast<uint16_t>(std::stoi(ready->listen.substr(colon + 1)));
  }

  // Starts the agent with its questions going to `approver`, the person
  // having `decide` to answer where given, and waits for Ready.
  void start(Approver& approver, std::optional<std::chrono::steady_clock::duration> decide = std::nullopt) {
    opts.approval = approver.handler();
    if (decide) opts.timing.approval = *decide;
    start();
  }

  void start_threads() {
    while (threads.size() < 2) threads.emplace_back([this] {
      if (on_thread) on_thread();
      io.run();
    });
  }

  asio::ip::tcp::endpoint at() const { return {asio::ip::address_v4::loopback(), port}; }
  std::string password() const { return ready.password.value_or(""); }

  // Runs `a` on the agent's run time and waits for it.
  template <typename T>
  T run(asio::awaitable<T> a, std::chrono::seconds limit = 20s) {
    std::promise<T> p;
    auto f = p.get_future();
    vl_core::async::spawn(io.get_executor(), [](asio::awaitable<T> a, std::promise<T>& p) -> asio::awaitable<void> {
      p.set_value(co_await std::move(a));
    }(std::move(a), p));
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }

  Call call(const Auth::Request& r, vl_core::crypto::Key32 key = fresh_key()) {
    auto bytes = encoded(r);
    return run(call_raw(at(), std::move(bytes), key));
  }

  TempDir tmp;
  std::unique_ptr<asio::io_context> io_owner = std::make_unique<asio::io_context>();
  asio::io_context& io = *io_owner;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  // Run first on each of the agent's threads (to put them in a network
  // namespace, where the agent's sockets are then made).
  std::function<void()> on_thread;
  EventLog log;
  HostProbe host;
  vl_core::Identity identity = vl_core::Identity::generate();
  vl_session::agent::AgentOpts opts;
  vl_session::Event::Ready ready;
  uint16_t port = 0;
  std::mutex mu_;
  std::optional<vl_session::agent::AgentResult> ended;
};

}  // namespace vl_test
