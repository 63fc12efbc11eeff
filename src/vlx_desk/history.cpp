#include "vlx_desk/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "vl_core/files.h"
#include "vl_core/json.h"

namespace vlx_desk {

namespace json = vl_core::json;

uint64_t unix_now() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

std::optional<std::string> history_line(const Event& e, uint64_t time_unix, const Reached& reached) {
  std::string out;
  json::Writer w(out);
  if (const auto* v = e.get_if<Event::TransferVerified>()) {
    // Keys in ascending byte order.
    w.begin_object().member("blake3", v->root_hash).member_u("bytes", v->bytes);
    w.member("direction", v->saved_to ? "received" : "sent").member("name", v->name);
    w.key("path");
    if (v->saved_to) w.string(v->saved_to->string()); else w.null();
    w.member("status", "verified").member_u("time_unix", time_unix).end_object();
  } else if (const auto* f = e.get_if<Event::TransferFailed>()) {
    // The row's own size wins, as it does on the window (`apply`).
    w.begin_object().member_u("bytes", reached.total != 0 ? reached.total : f->size);
    w.member("direction", f->incoming ? "received" : "sent").member_u("done", reached.done);
    w.member("message", f->message).member("name", f->name).member("status", "failed");
    w.member_u("time_unix", time_unix).end_object();
  } else {
    return std::nullopt;
  }
  out.push_back('\n');
  return out;
}

Reached TransferTally::note(const Event& e) {
  if (const auto* s = e.get_if<Event::TransferStarted>()) {
    Running& r = row(s->name, s->incoming);
    r.reached.total = s->size;
  } else if (const auto* p = e.get_if<Event::TransferProgress>()) {
    row(p->name, std::nullopt).reached = Reached{p->done, p->total};
  } else if (const auto* v = e.get_if<Event::TransferVerified>()) {
    (void)end(v->name, v->saved_to.has_value());
  } else if (const auto* i = e.get_if<Event::TransferInterrupted>()) {
    (void)end(i->name, i->incoming);
  } else if (const auto* f = e.get_if<Event::TransferFailed>()) {
    return end(f->name, f->incoming).value_or(Reached{});
  }
  return {};
}

TransferTally::Running& TransferTally::row(const std::string& name, std::optional<bool> received) {
  for (auto& r : running_)
    if (r.name == name && (!received || r.received == *received)) return r;
  if (running_.size() >= MAX_RUNNING) running_.pop_back();
  running_.insert(running_.begin(), Running{name, received.value_or(false), {}});
  return running_.front();
}

std::optional<Reached> TransferTally::end(const std::string& name, bool received) {
  for (auto it = running_.begin(); it != running_.end(); ++it) {
    if (it->name != name || it->received != received) continue;
    const Reached r = it->reached;
    running_.erase(it);
    return r;
  }
  return std::nullopt;
}

void append_history(const std::filesystem::path& path, std::string_view line) {
  // One write per line on an O_APPEND descriptor, and one writer at a time
  // in this process, so that lines never mix.
  static std::mutex mu;
  std::lock_guard lk(mu);
  if (path.has_parent_path()) (void)vl_core::files::create_private_dirs(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t off = 0;
  while (off < line.size()) {
    const auto n = ::write(fd, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

namespace {

const json::Value* member(const json::Object& o, std::string_view key) {
  // The last of repeated keys, as a map reading the object would keep.
  const json::Value* found = nullptr;
  for (const auto& m : o)
    if (m.key == key) found = &m.value;
  return found;
}

std::optional<std::string> text_of(const json::Object& o, std::string_view key) {
  const auto* v = member(o, key);
  if (!v || v->kind() != json::Value::Kind::String) return std::nullopt;
  return v->as_string();
}

std::optional<Transfer> row_of(std::string_view line) {
  auto v = json::parse(line);
  if (!v || v->kind() != json::Value::Kind::Object) return std::nullopt;
  const auto& o = v->as_object();
  auto name = text_of(o, "name");
  auto status = text_of(o, "status");
  if (!name || !status) return std::nullopt;
  Transfer t;
  t.name = std::move(*name);
  if (*status == "verified") {
    t.state = TransferState{TransferState::Verified, {}};
  } else {
    t.state = TransferState{TransferState::Failed, text_of(o, "message").value_or("transfer failed")};
  }
  // A line without them (a failed one of an older version) tells neither
  // direction nor size: they are unknown, not "sent" and 0.
  const auto* bytes = member(o, "bytes");
  t.size_known = bytes != nullptr;
  if (bytes && bytes->kind() == json::Value::Kind::UInt) t.done = t.total = bytes->as_uint();
  if (const auto* d = member(o, "done"); d && d->kind() == json::Value::Kind::UInt) t.done = d->as_uint();
  t.direction_known = member(o, "direction") != nullptr;
  t.received = text_of(o, "direction") == std::optional<std::string>("received");
  t.blake3 = text_of(o, "blake3");
  if (auto p = text_of(o, "path")) t.path = std::filesystem::path(*p);
  return t;
}

}  // namespace

std::vector<Transfer> load_history(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    auto line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r' && nl < text.size()) line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  std::vector<Transfer> rows;
  size_t taken = 0;
  for (auto it = lines.rbegin(); it != lines.rend() && taken < HISTORY_ROWS; ++it, ++taken) {
    if (auto r = row_of(*it)) rows.push_back(std::move(*r));
  }
  return rows;
}

namespace {

// Reads n bytes at `at`; false on an error or an early end.
bool read_at(int fd, char* out, size_t n, off_t at) {
  while (n > 0) {
    const auto got = ::pread(fd, out, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
    at += got;
  }
  return true;
}

// The file's last HISTORY_ROWS lines, read in blocks from the end: the file
// only grows, and the rows need only its tail. A line that begins more than
// HISTORY_TAIL_LIMIT bytes before the end is left out.
std::optional<std::string> read_tail(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  const off_t size = st.st_size;
  constexpr off_t BLOCK = off_t{64} << 10;
  std::vector<std::string> blocks;  // newest first; the oldest begins at `start`
  off_t start = size;
  // The oldest line start seen so far; the end of the file until one is.
  off_t cut = size;
  size_t starts = 0;
  while (start > 0 && starts < HISTORY_ROWS && size - start < static_cast<off_t>(HISTORY_TAIL_LIMIT)) {
    const off_t n = std::min(BLOCK, start);
    std::string block(static_cast<size_t>(n), '\0');
    if (!read_at(fd, block.data(), block.size(), start - n)) {
      ::close(fd);
      return std::nullopt;
    }
    start -= n;
    // A line feed starts a line unless it ends the file.
    for (size_t i = block.size(); i-- > 0 && starts < HISTORY_ROWS;) {
      const off_t at = start + static_cast<off_t>(i);
      if (block[i] == '\n' && at != size - 1) cut = at + 1, ++starts;
    }
    blocks.push_back(std::move(block));
  }
  ::close(fd);
  if (start == 0 && starts < HISTORY_ROWS) cut = 0;  // the whole file holds fewer lines
  std::string tail;
  tail.reserve(static_cast<size_t>(size - cut));
  off_t at = start;
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    const off_t skip = std::max<off_t>(cut - at, 0);
    if (skip < static_cast<off_t>(it->size())) tail.append(*it, static_cast<size_t>(skip));
    at += static_cast<off_t>(it->size());
  }
  return tail;
}

}  // namespace

std::vector<Transfer> read_history(const std::filesystem::path& path) {
  // Cut at a line feed, the tail starts on a character boundary.
  auto tail = read_tail(path);
  if (!tail || !json::is_valid_utf8(*tail)) return {};
  return load_history(*tail);
}

}  // namespace vlx_desk
