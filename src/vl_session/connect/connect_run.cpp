#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "vl_core/async/task.h"
#include "vl_core/async/use.h"
#include "vl_core/json.h"
#include "vl_session/connect/connect.h"
#include "vl_transfer/fingerprint.h"

namespace vl_session::connect {

namespace {

namespace fs = std::filesystem;
using vl_core::fail;

uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

std::string file_name_text(const fs::path& p) { return vl_core::json::utf8_lossy(p.filename().native()); }

// Reaching the partner and its answer. A job cancelled meanwhile (the partner
// may take minutes to decide) ends there: its connection closes, so the
// partner's question goes with it.
asio::awaitable<vl_core::Result<std::optional<Established>, AnyError>> admitted_unless_cancelled(
    asio::awaitable<vl_core::Result<std::optional<Established>, AnyError>> asking,
    const std::optional<session::TransferControl>& control) {
  using namespace asio::experimental::awaitable_operators;
  if (!control) co_return co_await std::move(asking);
  auto cancelled = control->until_cancelled();
  auto first = co_await (std::move(asking) || std::move(cancelled));
  if (first.index() == 1) co_return fail(AnyError("transfer cancelled"));
  co_return std::move(std::get<0>(first));
}

asio::awaitable<vl_core::Result<std::optional<Established>, AnyError>> dialled(
    const vl_core::Identity& identity, Target target, TransferDirection direction, std::vector<TransferSummary> items,
    EventSink sink, Surroundings around) {
  auto dialling = establish(identity, target, Purpose::Transfer, direction, items, sink, around);
  VL_CO_TRY(Established fresh, co_await std::move(dialling));
  co_return std::optional<Established>(std::move(fresh));
}

}  // namespace

// GCC 12 wrongly calls these coroutine frames mismatched: Asio takes them with aligned_alloc and frees them likewise.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Lookahead::Lookahead(asio::any_io_executor ex, std::shared_ptr<const vl_core::Identity> identity, Target target,
                     Surroundings around)
    : executor_(std::move(ex)),
      identity_(std::move(identity)),
      target_(std::make_shared<const Target>(std::move(target))),
      around_(std::make_shared<const Surroundings>(std::move(around))) {}

void Lookahead::start() {
  if (pending_) return;
  auto [tx, rx] = vl_core::async::oneshot<Prepared>(executor_);
  pending_.emplace(std::move(rx));
  // The task owns what it uses: a queue that ends early leaves it to finish
  // alone, and its connection is closed unused.
  vl_core::async::spawn(executor_, [](std::shared_ptr<const vl_core::Identity> identity,
                                      std::shared_ptr<const Target> target, std::shared_ptr<const Surroundings> around,
                                      vl_core::async::OneShotSender<Prepared> tx) -> asio::awaitable<void> {
    auto reports = std::make_shared<std::vector<Event>>();
    const EventSink keep([reports](Event e) { reports->push_back(std::move(e)); });
    auto reached = co_await reach(*identity, *target, keep, *around);
    if (reached) tx.send(Prepared{std::move(reached).value(), std::move(*reports)});
  }(identity_, target_, around_, std::move(tx)));
}

asio::awaitable<std::optional<Prepared>> Lookahead::take() {
  if (!pending_) co_return std::nullopt;
  auto rx = std::move(*pending_);
  pending_.reset();
  co_return co_await rx.receive();
}

asio::awaitable<vl_core::Status<AnyError>> run(ConnectOpts opts, const vl_core::Identity& identity, EventSink sink,
                                               Surroundings around) {
  InQueue alone;
  auto call = run(std::move(opts), identity, std::move(sink), std::move(around), std::move(alone));
  co_return co_await std::move(call);
}

asio::awaitable<vl_core::Status<AnyError>> run(ConnectOpts opts, const vl_core::Identity& identity, EventSink sink,
                                               Surroundings around, InQueue queue) {
  const bool upload = opts.direction == TransferDirection::Upload;

  // Step 1, before any connection is made.
  if (upload) {
    std::error_code ec;
    (void)fs::status(opts.local, ec);
    if (ec) co_return fail(AnyError("no such file: " + vl_core::json::utf8_lossy(opts.local.native())));
  } else if (!opts.remote || opts.remote->empty()) {
    co_return fail(AnyError("a remote path is required for download"));
  }

  // Step 2: the items of the request: its one file, or the files of a send.
  const std::string name = opts.rel_path ? *opts.rel_path : file_name_text(opts.local);
  std::vector<TransferSummary> items;
  if (upload && opts.send_items && !opts.send_items->empty()) {
    items = *opts.send_items;
  } else if (upload) {
    items.push_back(TransferSummary{name, size_or_zero(opts.local)});
  } else {
    items.push_back(TransferSummary{*opts.remote, 0});
  }

  // Step 3.
  const Target target{opts.password, opts.display_name, opts.relay, opts.addr, opts.id, opts.trust_new_key};
  std::optional<Established> admitted;
  if (queue.ready) {
    for (auto& e : queue.ready->reports) sink(std::move(e));
    // The connection is made already: a cancel cuts it, which costs the
    // file nothing, where a race against the cancel would cost every file
    // of a queue two more tasks.
    auto asking = admit(std::move(queue.ready->reached), target, Purpose::Transfer, opts.direction, items, sink,
                        around, true, opts.control);
    VL_CO_TRY(admitted, co_await std::move(asking));
  }
  if (!admitted) {
    if (opts.control && opts.control->is_cancelled()) co_return fail(AnyError("transfer cancelled"));
    auto dialling = dialled(identity, target, opts.direction, items, sink, around);
    auto watched = admitted_unless_cancelled(std::move(dialling), opts.control);
    VL_CO_TRY(admitted, co_await std::move(watched));
  }
  Established est = std::move(*admitted);
  if (queue.admitted) queue.admitted();

  // Step 4: the permission this job needs.
  if (est.grants) {
    if (upload && !est.grants->file_upload)
      co_return fail(AnyError("this device does not allow files to be sent to it"));
    if (!upload && !est.grants->file_download)
      co_return fail(AnyError("this device does not allow files to be downloaded"));
  }

  if (!upload) {
    // Step 6: the receiving job reports its own events.
    const fs::path folder = opts.download_dir ? *opts.download_dir : fs::path(DEFAULT_DOWNLOAD_DIR);
    // The job keeps a reference to its sink: it lives here, as long as the job.
    const EventSink job_sink = naming_partner(sink, est.partner);
    auto job = session::run_receiver(std::move(est.conn), folder, job_sink);
    auto received = co_await std::move(job);
    if (!received) co_return fail(std::move(received).error());
    co_return vl_core::ok_unit;
  }

  // Step 5.
  session::SendOpts send;
  send.job_id = "job-local";
  send.rel_path = opts.rel_path;
  send.fail_after = opts.fail_after;
  send.link_rate_hint = opts.link_rate_hint;
  send.file_id = 1;
  send.control = opts.control;
  send.chunk_size = session::DEFAULT_CHUNK_SIZE;
  const EventSink job_sink = naming_partner(sink, est.partner);
  auto job = session::run_sender(std::move(est.conn), opts.local, send, job_sink);
  auto sent = co_await std::move(job);
  if (!sent) co_return fail(std::move(sent).error());
  if (auto* done = sent->get_if<session::SendOutcome::Completed>()) {
    sink(Event::TransferVerified{name, vl_transfer::hex32(done->root), std::nullopt, size_or_zero(opts.local)});
  } else if (auto* stopped = sent->get_if<session::SendOutcome::Interrupted>()) {
    sink(Event::TransferInterrupted{name, uint64_t{stopped->chunks_sent} * session::DEFAULT_CHUNK_SIZE, false,
                                    stopped->cause});
  }
  co_return vl_core::ok_unit;
}

#pragma GCC diagnostic pop

}  // namespace vl_session::connect
