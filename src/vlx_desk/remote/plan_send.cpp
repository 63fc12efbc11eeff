#include "vlx_desk/remote/plan_send.h"

#include <algorithm>
#include <mutex>

#include "vl_core/json.h"
#include "vl_core/threads.h"
#include "vlx_desk/remote/folder_listing.h"

namespace vlx_desk::files_panel {

namespace fs = std::filesystem;

std::string left_out_note() { return "Only the first " + std::to_string(MAX_SEND_FILES) + " files were queued."; }

namespace {

class Walk {
 public:
  Walk(std::vector<PlannedFile>& out, const std::atomic<bool>* cancel) : out_(out), cancel_(cancel) {}

  bool stopped() const { return left_out_ || cancelled(); }
  bool left_out() const { return left_out_; }

  // A file found in walk order: kept while there is room; once the list is
  // full, the first further file only records that something was left out,
  // which ends the walk.
  void file(std::string path, std::string name) {
    if (out_.size() < MAX_SEND_FILES) {
      out_.push_back({std::move(path), std::move(name)});
    } else {
      left_out_ = true;
    }
  }

  // Appends the folder's files. With the list full the order no longer
  // matters: the walk only looks for one more file, so it skips the names.
  void folder(const std::string& dir, LastLink last, const std::string& rel) {
    std::vector<FolderEntry> entries;
    if (cancelled() || !list_folder(dir, last, entries)) return;
    const bool full = out_.size() >= MAX_SEND_FILES;
    if (!full) {
      // Unsigned bytes, a prefix first: std::string compares through
      // char_traits<char>, which orders as unsigned char. Names within one
      // folder are unique, so an unstable sort gives the one order there is
      // (and needs no buffer as large as the listing).
      std::sort(entries.begin(), entries.end(),
                       [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    }
    for (auto& e : entries) {
      if (stopped()) return;
      // Links inside a walked folder are never followed (a link to "/" or to
      // a parent would otherwise walk the whole disk); pipes, sockets and
      // devices are no files to send and could block the sender for good.
      if (e.type != FolderEntry::Type::Folder && e.type != FolderEntry::Type::File) continue;
      std::string path = dir;
      if (path.empty() || path.back() != '/') path += '/';
      path += e.name;
      std::string name;
      if (!full) {
        name.reserve(rel.size() + 1 + e.name.size());
        name += rel;
        name += '/';
        name += vl_core::json::is_valid_utf8(e.name) ? e.name : vl_core::json::utf8_lossy(e.name);
      }
      if (e.type == FolderEntry::Type::Folder) {
        folder(path, LastLink::Refuse, name);
      } else {
        file(std::move(path), std::move(name));
      }
    }
  }

 private:
  bool cancelled() const { return cancel_ && cancel_->load(std::memory_order_relaxed); }

  std::vector<PlannedFile>& out_;
  const std::atomic<bool>* cancel_;
  bool left_out_ = false;
};

// The picked item's own name: its last component, trailing separators
// ignored ("/home/ann/Photos/" is Photos). None for "/", "." and "..".
std::optional<std::string> picked_name(const fs::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  auto name = fs::path(s).filename().native();
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  return name;
}

}  // namespace

SendPlan plan_send(const std::vector<fs::path>& picked, const std::atomic<bool>* cancel) {
  SendPlan plan;
  Walk walk(plan.files, cancel);
  for (const auto& p : picked) {
    if (walk.stopped()) break;
    const auto name = picked_name(p);
    if (!name) continue;
    std::error_code ec;
    const auto st = fs::status(p, ec);  // a picked link counts as what it points to
    if (ec) continue;
    const std::string rel = vl_core::json::utf8_lossy(*name);
    if (st.type() == fs::file_type::directory) {
      walk.folder(p.native(), LastLink::Follow, rel);  // a picked link to a folder is walked
    } else if (st.type() == fs::file_type::regular) {
      walk.file(p.native(), rel);
    }
  }
  if (plan.files.empty()) {
    plan.note = NOTHING_TO_SEND_NOTE;
  } else if (walk.left_out()) {
    plan.note = left_out_note();
  }
  return plan;
}

struct SendPlanner::Shared {
  std::atomic<bool> cancel{false};
  std::mutex m;
  std::optional<SendPlan> plan;  // set once, when the walk ends
};

SendPlanner::SendPlanner(std::vector<fs::path> picked) : shared_(std::make_shared<Shared>()) {
  auto body = [shared = shared_, picked = std::move(picked)] {
    auto plan = plan_send(picked, &shared->cancel);
    std::lock_guard lk(shared->m);
    shared->plan = std::move(plan);
  };
  auto t = vl_core::start_thread("send-plan", body);
  if (t) {
    thread_ = std::move(*t);
  } else {
    body();  // no thread to be had: walking here is slow but still right
  }
}

SendPlanner::~SendPlanner() {
  shared_->cancel = true;
  if (thread_.joinable()) thread_.join();
}

std::optional<SendPlan> SendPlanner::poll() {
  std::lock_guard lk(shared_->m);
  auto plan = std::move(shared_->plan);
  shared_->plan.reset();
  return plan;
}

}  // namespace vlx_desk::files_panel
