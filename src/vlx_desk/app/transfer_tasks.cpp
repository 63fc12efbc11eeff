#include "vlx_desk/app/transfer_tasks.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <memory>

#include "vl_core/identity.h"
#include "vlx_desk/app/texts.h"
#include "vlx_desk/app/view.h"

namespace vlx_desk::app {

namespace fs = std::filesystem;
using vl_session::Event;
using vl_session::EventSink;

namespace {

// The non-empty components of a path, split at '/' only.
std::vector<std::string_view> components(const std::string& p) {
  std::vector<std::string_view> out;
  std::string_view s(p);
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  size_t i = 0;
  while (i < s.size()) {
    const size_t j = s.find('/', i);
    const size_t end = j == std::string_view::npos ? s.size() : j;
    if (end > i) out.push_back(s.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

int compare_paths(const fs::path& a, const fs::path& b) {
  const auto ca = components(a.native());
  const auto cb = components(b.native());
  const size_t n = std::min(ca.size(), cb.size());
  for (size_t i = 0; i < n; ++i)
    if (int c = ca[i].compare(cb[i]); c != 0) return c < 0 ? -1 : 1;
  return ca.size() == cb.size() ? 0 : ca.size() < cb.size() ? -1 : 1;
}

// What every job of a task shares.
template <typename Job>
vl_session::connect::ConnectOpts job_opts(const Job& job, vl_session::TransferDirection direction) {
  vl_session::connect::ConnectOpts o;
  o.direction = direction;
  o.password = job.password;
  o.display_name = job.display_name;
  o.relay = job.relay;
  o.addr = job.addr;
  o.id = vl_core::DeviceId{job.id};
  return o;
}

}  // namespace

void add_paths(std::vector<fs::path>& queue, std::vector<fs::path> more) {
  for (auto& p : more) queue.push_back(std::move(p));
  if (queue.size() < 2) return;
  std::stable_sort(queue.begin(), queue.end(),
                   [](const fs::path& a, const fs::path& b) { return compare_paths(a, b) < 0; });
  queue.erase(std::unique(queue.begin(), queue.end(),
                          [](const fs::path& a, const fs::path& b) { return compare_paths(a, b) == 0; }),
              queue.end());
}

QueueCardView queue_card_view(const QueueRun* run) {
  QueueCardView v;
  if (!run) return v;
  const bool running = run->running.load();
  const size_t done = run->done.load();
  if (!running && done >= run->total && !run->interrupted.load()) {
    v.drop = true;
    return v;
  }
  v.visible = true;
  v.total = run->total;
  v.shown = std::min(done, run->total);
  v.buttons = running;
  v.paused = run->control.is_paused();
  v.fraction = run->total == 0 ? 1.0f : static_cast<float>(v.shown) / static_cast<float>(run->total);
  const bool cancelled = run->control.is_cancelled();
  // Only the partner's own computer's word tells that it has the whole file;
  // every byte gone from here, or taken by the relay, may still be lost.
  const bool all_taken = run->control.delivered() == vl_session::session::Delivered::AllTaken;
  // A run that ended stays on the card with what ended it, in that state's
  // colour: the card must not read as sending, pausing or cancelling once
  // nothing runs.
  if (running) {
    const Event::Stage stage = run->stage.load();
    if (cancelled) {
      if (!run->control.spared()) {
        v.note = "Cancelling — partial data stays resumable";
      } else if (all_taken) {
        v.note = "Cancelling — the partner has the whole file";
      } else {
        v.note = "Cancelling — every byte has left; the partner may still get the file";
      }
    } else if (stage == Event::Stage::Checking || stage == Event::Stage::Awaiting) {
      // What the file's row says: a pause asked for now holds only the files after it.
      v.note = std::string(stage == Event::Stage::Checking ? CHECKING_TEXT : AWAITING_TEXT);
      v.note_tone = Tone::Accent;
    } else if (v.paused) {
      // The pause holds the send between two chunks: while none is written
      // and the last one has not begun.
      const bool last = past_pauses(stage);
      const bool between = !run->control.chunk_under_way() && !last;
      const PauseNote note = pause_note(between ? Event::Pause::Paused : Event::Pause::Pausing, last);
      v.note = pause_text(note);
      if (note == PauseNote::Finishing) v.note_tone = Tone::Accent;
    }
  } else if (cancelled) {
    v.title = "Send cancelled";
    v.tone = v.note_tone = Tone::Hint;
    if (!run->control.spared()) {
      v.note = std::string(CANCELLED_RESUMABLE_TEXT);
    } else {
      v.note = std::string(all_taken ? CANCELLED_KEPT_TEXT : CANCELLED_LEFT_TEXT);
    }
  } else if (run->interrupted.load()) {
    v.title = "Send interrupted";
    v.tone = Tone::Amber;
    v.note = "Connection dropped — connect again to resume from here";
  } else {
    v.title = "Send failed";
    v.tone = Tone::Red;
    if (run->control.lost_after_all()) {
      v.note = std::string(all_taken ? LOST_AFTER_ALL_TEXT : LOST_AFTER_SENT_TEXT);
      v.note_tone = Tone::Hint;
    }
  }
  return v;
}

size_t send_group_end(size_t start, size_t count) {
  size_t end = std::min(count, start + vl_session::connect::MAX_SEND_GROUP);
  if (count - end == 1) end -= 1;
  return end;
}

asio::awaitable<void> send_task(SendJob job) {
  auto& run = *job.run;
  auto identity = vl_core::Identity::load_or_create(job.identity_path);
  if (!identity) {
    job.sink(Event::Error{identity.error().display()});
    run.running = false;
    co_return;
  }
  namespace connect = vl_session::connect;
  const auto shared_identity = std::make_shared<const vl_core::Identity>(std::move(*identity));
  const auto first = job_opts(job, vl_session::TransferDirection::Upload);
  const connect::Target partner{first.password, first.display_name, first.relay, first.addr, first.id,
                                first.trust_new_key};
  connect::Lookahead ahead(co_await asio::this_coro::executor, shared_identity, partner, job.around);
  const size_t count = job.files.size();
  size_t group_end = 0;  // one past the current group's last file
  // The code of the connection on which the partner accepted the current
  // group: what the person compared, shown for each file of the group.
  auto accepted_code = std::make_shared<std::optional<std::string>>();
  for (size_t i = 0; i < count; ++i) {
    const auto& file = job.files[i];
    if (run.control.is_cancelled()) break;
    run.stage = Event::Stage::Sending;
    connect::InQueue queue;
    queue.ready = co_await ahead.take();
    if (i + 1 < count && file.size <= connect::LOOKAHEAD_MAX_FILE) queue.admitted = [&ahead] { ahead.start(); };
    auto o = job_opts(job, vl_session::TransferDirection::Upload);
    o.local = file.path;
    o.rel_path = file.rel;
    o.control = run.control;
    o.fail_after = job.fail_after;
    // Each group of files is asked for once: its first request names them all.
    const bool opens_group = i == group_end;
    if (opens_group) {
      group_end = send_group_end(i, count);
      accepted_code->reset();
      if (group_end - i > 1) {
        std::vector<vl_session::TransferSummary> group;
        for (size_t k = i; k < group_end; ++k)
          group.push_back(vl_session::TransferSummary{job.files[k].rel, job.files[k].size});
        o.send_items = std::move(group);
      }
    }
    // This file's connection reports through its own sink, so the task can
    // tell that the job stopped short although `connect::run` succeeds then.
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    EventSink sink([inner = job.sink, dropped, accepted_code, opens_group, run = job.run](Event e) {
      if (e.is<Event::TransferInterrupted>()) *dropped = true;
      if (auto* p = e.get_if<Event::TransferProgress>()) run->stage = p->stage;
      if (auto* c = e.get_if<Event::Connected>()) {
        if (opens_group) {
          *accepted_code = c->code;
        } else if (*accepted_code) {
          c->code = **accepted_code;
        }
      }
      inner(std::move(e));
    });
    auto call = connect::run(std::move(o), *shared_identity, sink, job.around, std::move(queue));
    auto result = co_await std::move(call);
    if (!result) {
      job.sink(Event::TransferFailed{file.rel, result.error().full_text(), false, file.size});
      break;
    }
    if (dropped->load()) {
      run.interrupted = true;
      break;
    }
    run.done.fetch_add(1);
  }
  run.running = false;
}

asio::awaitable<void> download_task(DownloadJob job) {
  auto identity = vl_core::Identity::load_or_create(job.identity_path);
  if (!identity) {
    job.sink(Event::Error{identity.error().display()});
    co_return;
  }
  auto o = job_opts(job, vl_session::TransferDirection::Download);
  o.remote = job.remote_path;
  o.download_dir = job.folder;
  auto call = vl_session::connect::run(std::move(o), *identity, job.sink, job.around);
  auto result = co_await std::move(call);
  if (!result) job.sink(Event::Error{result.error().full_text()});
}

}  // namespace vlx_desk::app
