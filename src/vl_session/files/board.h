#pragma once
// The rows of an in-session transfer table, and the operations every table
// offers over its one `with` (which locks the record the rows live in).
#include <cstdint>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vl_session::files {

struct RowState {
  // The order is fixed: the windows map it one to one.
  enum class Kind : uint8_t { Waiting, Active, Done, Failed, Cancelled };
  Kind kind = Kind::Waiting;
  // Done: the saved-as name or path shown (absent for pushed files); Failed: the message.
  std::optional<std::string> text;

  static RowState waiting() { return {Kind::Waiting, std::nullopt}; }
  static RowState active() { return {Kind::Active, std::nullopt}; }
  static RowState done(std::optional<std::string> shown = std::nullopt) { return {Kind::Done, std::move(shown)}; }
  static RowState failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  static RowState cancelled() { return {Kind::Cancelled, std::nullopt}; }
  bool is_final() const { return kind == Kind::Done || kind == Kind::Failed || kind == Kind::Cancelled; }
  bool operator==(const RowState&) const = default;
};

struct FileTransfer {
  RowState state;
  std::string name;  // relative name, "/" between folder levels
  uint64_t id = 0;
  uint64_t size = 0;
  uint64_t done = 0;
  bool outgoing = false;
  bool operator==(const FileTransfer&) const = default;
};

// The rows of one table in the order they were added, found by id through
// an index: the loops change a row at every piece of a file, under the lock
// the window takes each frame, so a change must not walk the table. Every
// change raises `version`, which lets a window copy the rows only when they
// changed. Ids are unique within a table.
class Rows {
 public:
  using const_iterator = std::list<FileTransfer>::const_iterator;

  Rows() = default;
  // A copy indexes its own rows; a move keeps the index, as a list's
  // elements stay where they are.
  Rows(const Rows& o) : rows_(o.rows_), version_(o.version_) { reindex(); }
  Rows& operator=(const Rows& o) {
    if (this != &o) {
      rows_ = o.rows_;
      version_ = o.version_ + 1;
      reindex();
    }
    return *this;
  }
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;

  void add(FileTransfer row) {
    const uint64_t id = row.id;
    rows_.push_back(std::move(row));
    index_.try_emplace(id, std::prev(rows_.end()));
    ++version_;
  }
  // The row with this id, or null.
  const FileTransfer* find(uint64_t id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &*it->second;
  }
  // Runs `f` on the row with this id; false when there is none.
  template <typename F>
  bool update(uint64_t id, F&& f) {
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    f(*it->second);
    ++version_;
    return true;
  }
  // Runs `f` on every row, oldest first.
  template <typename F>
  void for_each(F&& f) {
    for (auto& r : rows_) f(r);
    ++version_;
  }
  // Removes the row with this id; false when there is none.
  bool erase(uint64_t id) {
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    rows_.erase(it->second);
    index_.erase(it);
    ++version_;
    return true;
  }
  // Removes the Done, Failed and Cancelled rows.
  void erase_finished() {
    for (auto it = rows_.begin(); it != rows_.end();) {
      if (it->state.is_final()) {
        index_.erase(it->id);
        it = rows_.erase(it);
      } else {
        ++it;
      }
    }
    ++version_;
  }

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const_iterator begin() const { return rows_.begin(); }
  const_iterator end() const { return rows_.end(); }
  std::vector<FileTransfer> copy() const { return {rows_.begin(), rows_.end()}; }
  // Raised by every change; never 0, so a window that has seen nothing yet starts from 0.
  uint64_t version() const { return version_; }
  // Copies the rows into `out` when they changed since the copy whose
  // version is `seen`, and moves `seen` on; true when it copied.
  bool copy_if_changed(uint64_t& seen, std::vector<FileTransfer>& out) const {
    if (seen == version_) return false;
    out.assign(rows_.begin(), rows_.end());
    seen = version_;
    return true;
  }

 private:
  void reindex() {
    index_.clear();
    for (auto it = rows_.begin(); it != rows_.end(); ++it) index_.try_emplace(it->id, it);
  }

  std::list<FileTransfer> rows_;
  std::unordered_map<uint64_t, std::list<FileTransfer>::iterator> index_;
  uint64_t version_ = 1;
};

// A board is a record with `with(f)`: lock, run f on the rows, unlock, return f's result.
template <typename B>
concept Board = requires(B& b) { b.with([](Rows&) {}); };

template <Board B>
void add_row(B& b, FileTransfer row) {
  b.with([&](Rows& rows) { rows.add(std::move(row)); });
}

template <Board B, typename F>
void update_row(B& b, uint64_t id, F&& f) {
  b.with([&](Rows& rows) { rows.update(id, f); });
}

// Final rows never change state.
template <Board B>
void set_row_state(B& b, uint64_t id, RowState s) {
  update_row(b, id, [&](FileTransfer& r) {
    if (!r.state.is_final()) r.state = std::move(s);
  });
}

}  // namespace vl_session::files
