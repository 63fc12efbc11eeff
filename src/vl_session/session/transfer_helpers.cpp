// Pieces shared by the sending and the receiving job.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "vl_core/async/timeout.h"
#include "vl_core/async/use.h"
#include "vl_core/hex.h"
#include "vl_session/session/transfer_frames.h"
#include "vl_session/session/transfer_job.h"

namespace vl_session::session {

void TransferControl::cancel() const {
  cancelled_->store(true);
  // Under the lock: a watched writer lives until its watch is dropped, which
  // waits for this lock.
  std::lock_guard lk(writers_->m);
  for (auto* w : writers_->live) w->on_cancel();
  for (auto& s : writers_->waiting) s->raise();
}

asio::awaitable<void> TransferControl::until_cancelled() const {
  auto signal = std::make_shared<vl_core::async::Signal>(co_await asio::this_coro::executor);
  {
    std::lock_guard lk(writers_->m);
    if (is_cancelled()) co_return;
    writers_->waiting.push_back(signal);
  }
  // Listed only while this frame lives: a wait that lost its race is
  // cancelled, and a frame destroyed unresumed must not leave a signal for
  // a later cancel to raise.
  struct Unlist {
    Writers& w;
    const std::shared_ptr<vl_core::async::Signal>& s;
    ~Unlist() {
      std::lock_guard lk(w.m);
      std::erase(w.waiting, s);
    }
  } unlist{*writers_, signal};
  auto woken = co_await signal->wait();
  (void)woken;
}

CancelWatch::CancelWatch(const TransferControl& control, vl_transport::ByteWriter& writer)
    : control_(control), writer_(&writer) {
  std::lock_guard lk(control_.writers_->m);
  // A cancel that set the flag before the writer was listed found nothing to end.
  if (control_.is_cancelled()) {
    on_cancel();
    return;
  }
  control_.writers_->live.push_back(this);
}

CancelWatch::~CancelWatch() {
  std::lock_guard lk(control_.writers_->m);
  std::erase(control_.writers_->live, this);
}

void CancelWatch::only_while_owed() {
  std::lock_guard lk(control_.writers_->m);
  owed_only_ = true;
}

bool CancelWatch::judge_cancel() {
  std::lock_guard lk(control_.writers_->m);
  if (cut_ || spared_) return cut_;
  // Every byte has left this computer, the trailer among them: it reaches
  // the peer whatever we do now (a reset travels behind it), so a reset
  // could not take the file from the peer and would only hide from it
  // whether we meant to go.
  if (!writer_->unsent()) {
    spared_ = true;
    control_.spared_->store(true);
    return false;
  }
  cut_ = true;
  writer_->abort();
  return true;
}

bool CancelWatch::cut() const {
  std::lock_guard lk(control_.writers_->m);
  return cut_;
}

bool CancelWatch::spared() const {
  std::lock_guard lk(control_.writers_->m);
  return spared_;
}

void CancelWatch::on_cancel() {
  if (owed_only_) return;  // the job judges it: `judge_cancel`
  cut_ = true;
  writer_->abort();
}

asio::awaitable<JobStatus> TransferControl::wait_ready() const {
  for (;;) {
    if (is_cancelled()) co_return vl_core::fail(AnyError("transfer cancelled"));
    if (!is_paused()) co_return vl_core::ok_unit;
    asio::steady_timer timer(co_await asio::this_coro::executor, PAUSE_POLL_INTERVAL);
    co_await timer.async_wait(vl_core::async::use_tuple);
  }
}

asio::awaitable<JobResult<std::optional<Frame>>> read_frame_within(vl_transport::ByteReader& r,
                                                                   std::chrono::steady_clock::duration limit) {
  auto got = co_await vl_core::async::with_timeout(limit, vl_transport::frame::read_frame(r));
  if (!got) co_return vl_core::fail(AnyError(std::string(TIMED_OUT_TEXT)));
  auto frame = std::move(got).value();
  if (!frame) co_return vl_core::fail(AnyError(frame.error()));
  co_return std::move(frame).value();
}

asio::awaitable<JobResult<std::optional<Frame>>> read_control_frame(vl_transport::ByteReader& r) {
  return read_frame_within(r, NEGOTIATION_TIMEOUT);
}

namespace detail {
namespace {

// Ends once the partner has had everything written on `w` for `limit`.
// Until it has it, no clock runs, as for the chunks before it: a partner
// that pauses before the last bytes (a stopped process, a job waiting on a
// slow disk) is waited for however long its computer keeps answering, and
// one that is gone is found by the connection's watch, whose reset ends the
// wait and the read beside it. Runs as a branch of its own: a cancel (the
// answer came) ends the wait where it stands, without throwing.
asio::awaitable<void> partner_had_it_for(vl_transport::ByteWriter& w, std::chrono::steady_clock::duration limit) {
  co_await asio::this_coro::throw_if_cancelled(false);
  (void)co_await w.settled();
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(vl_core::async::use_tuple);
}

}  // namespace

asio::awaitable<JobResult<std::optional<Frame>>> read_answer_within(vl_transport::ByteReader& r,
                                                                    vl_transport::ByteWriter& w,
                                                                    std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto got = co_await (vl_transport::frame::read_frame(r) || partner_had_it_for(w, limit));
  if (got.index() == 1) co_return vl_core::fail(AnyError(std::string(TIMED_OUT_TEXT)));
  auto frame = std::move(std::get<0>(got));
  if (!frame) co_return vl_core::fail(AnyError(frame.error()));
  co_return std::move(frame).value();
}

}  // namespace detail

namespace {

enum class Component { Prefix, Root, CurDir, ParentDir, Name };

bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool has_control_char(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto n = static_cast<unsigned char>(name[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

bool is_reserved_device(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

}  // namespace

JobResult<std::filesystem::path> safe_relative_path(std::string_view text) {
  const AnyError invalid("invalid destination path");
  const AnyError not_relative("destination path is not relative");
  if (text.empty() || text.size() > MAX_REL_PATH_LEN) return vl_core::fail(invalid);
  // A leading separator is a root (one) or a share, verbatim or device
  // prefix (two); a letter and a colon is a drive prefix.
  if (is_sep(text[0]) || (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':'))
    return vl_core::fail(not_relative);

  std::filesystem::path out;
  bool any_name = false;
  size_t pos = 0;
  bool first = true;
  while (pos <= text.size()) {
    size_t end = pos;
    while (end < text.size() && !is_sep(text[end])) ++end;
    const std::string_view name = text.substr(pos, end - pos);
    pos = end + 1;
    const bool was_first = first;
    first = false;
    if (name.empty()) continue;
    if (name == ".") {
      if (was_first) return vl_core::fail(not_relative);
      continue;
    }
    if (name == "..") return vl_core::fail(not_relative);
    if (name.back() == ' ' || name.back() == '.' || name.find(':') != std::string_view::npos ||
        has_control_char(name))
      return vl_core::fail(AnyError("destination path contains an unsafe component"));
    if (is_reserved_device(name)) return vl_core::fail(AnyError("destination path uses a reserved Windows name"));
    out /= std::string(name);
    any_name = true;
  }
  if (!any_name) return vl_core::fail(invalid);
  return out;
}

std::string hex(std::span<const uint8_t> bytes) { return vl_core::hex_encode(bytes); }

JobResult<Bytes32> unhex32(std::string_view text) {
  if (text.size() != 64)
    return vl_core::fail(AnyError("expected 64 hex chars, got " + std::to_string(text.size())));
  auto b = vl_core::hex_decode32(text);
  if (!b) return vl_core::fail(AnyError::caused_by("bad hex", AnyError("invalid digit found in string")));
  return *b;
}

uint64_t rate_per_second(uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
  const double secs = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
  const double rate = static_cast<double>(bytes) / secs;
  if (!(rate < 18446744073709551616.0)) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(rate);
}

}  // namespace vl_session::session
