// An accepted transfer request becomes one file-transfer job on the same connection.
#include <atomic>
#include <memory>

#include "vl_core/hex.h"
#include "vl_core/identity.h"
#include "vl_session/agent/agent_internal.h"
#include "vl_session/session/transfer_job.h"

namespace vl_session::agent::detail {

asio::awaitable<HandleResult> dispatch_transfer(vl_transport::SecureConn conn, TransferDirection direction,
                                                const std::filesystem::path& folder,
                                                const std::optional<std::filesystem::path>& source,
                                                const EventSink& sink, std::optional<TransferSummary> named,
                                                std::chrono::steady_clock::duration negotiation) {
  vl_transport::Conn job{conn.peer, std::move(conn.reader), std::move(conn.writer), conn.route};
  const EventSink job_sink = naming_partner(sink, vl_core::DeviceKey{conn.remote_static}.hex());
  if (direction == TransferDirection::Upload) {
    auto got = co_await session::run_receiver(std::move(job), folder, job_sink, std::move(named), negotiation);
    if (!got) co_return vl_core::fail(std::move(got).error());
    co_return true;
  }

  // The file may have changed during the approval: serve it only if it is
  // still a regular file inside the folder, and serve what was opened.
  if (!source) co_return vl_core::fail(vl_core::AnyError("requested path is not a shared file"));
  auto open = open_shared_file(folder, *source);
  if (!open) co_return vl_core::fail(std::move(open).error());
  const std::string name = source->filename().string();
  session::SendOpts opts;
  opts.rel_path = vl_core::json::utf8_lossy(name);
  // Served from what was opened, under the file's own name: the name decides
  // compression, and the job's errors speak of the file the user shared.
  auto file = open.value().reader();
  if (!file) co_return vl_core::fail(file.error().to_any());
  session::OpenSource serve{std::move(file).value(), *source};
  // The serving side's row, once the job has started it, ends with the job
  // whatever ends it: a failure left unsaid would read as in progress for
  // good, here and in the history.
  auto started = std::make_shared<std::atomic<uint64_t>>(0);
  auto has_row = std::make_shared<std::atomic<bool>>(false);
  const EventSink serving([job_sink, started, has_row](Event e) {
    if (const auto* s = e.get_if<Event::TransferStarted>()) {
      started->store(s->size);
      has_row->store(true);
    }
    job_sink(std::move(e));
  });
  auto sent = co_await session::run_sender(std::move(job), std::move(serve), opts, serving);
  if (!sent) {
    if (has_row->load())
      sink(Event::TransferFailed{*opts.rel_path, sent.error().full_text(), false, started->load()});
    co_return vl_core::fail(std::move(sent).error());
  }
  if (const auto* done = sent.value().get_if<session::SendOutcome::Completed>()) {
    sink(Event::TransferVerified{vl_core::json::utf8_lossy(name), vl_core::hex_encode(done->root), std::nullopt,
                                 open.value().size()});
  }
  co_return true;
}

}  // namespace vl_session::agent::detail
