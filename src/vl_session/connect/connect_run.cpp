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

}  // namespace

asio::awaitable<vl_core::Status<AnyError>> run(ConnectOpts opts, const vl_core::Identity& identity, EventSink sink,
                                               Surroundings around) {
  const bool upload = opts.direction == TransferDirection::Upload;

  // Step 1, before any connection is made.
  if (upload) {
    std::error_code ec;
    (void)fs::status(opts.local, ec);
    if (ec) co_return fail(AnyError("no such file: " + vl_core::json::utf8_lossy(opts.local.native())));
  } else if (!opts.remote || opts.remote->empty()) {
    co_return fail(AnyError("a remote path is required for download"));
  }

  // Step 2: the one item of the request.
  const std::string name = opts.rel_path ? *opts.rel_path : file_name_text(opts.local);
  std::vector<TransferSummary> items;
  if (upload) {
    items.push_back(TransferSummary{name, size_or_zero(opts.local)});
  } else {
    items.push_back(TransferSummary{*opts.remote, 0});
  }

  // Step 3.
  const Target target{opts.password, opts.display_name, opts.relay, opts.addr, opts.id, opts.trust_new_key};
  VL_CO_TRY(Established est,
            co_await establish(identity, target, Purpose::Transfer, opts.direction, items, sink, around));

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
    auto job = session::run_receiver(std::move(est.conn), folder, sink);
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
  auto job = session::run_sender(std::move(est.conn), opts.local, send, sink);
  auto sent = co_await std::move(job);
  if (!sent) co_return fail(std::move(sent).error());
  if (auto* done = sent->get_if<session::SendOutcome::Completed>()) {
    sink(Event::TransferVerified{name, vl_transfer::hex32(done->root), std::nullopt, size_or_zero(opts.local)});
  } else if (auto* stopped = sent->get_if<session::SendOutcome::Interrupted>()) {
    sink(Event::TransferInterrupted{name, uint64_t{stopped->chunks_sent} * session::DEFAULT_CHUNK_SIZE});
  }
  co_return vl_core::ok_unit;
}

}  // namespace vl_session::connect
