#pragma once
// The rows of an in-session transfer table, and the operations every table
// offers over its one `with` (which locks the record the rows live in).
#include <cstdint>
#include <optional>
#include <string>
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

// A board is a record with `with(f)`: lock, run f on the rows, unlock, return f's result.
template <typename B>
concept Board = requires(B& b) { b.with([](std::vector<FileTransfer>&) {}); };

template <Board B>
void add_row(B& b, FileTransfer row) {
  b.with([&](std::vector<FileTransfer>& rows) { rows.push_back(std::move(row)); });
}

template <Board B, typename F>
void update_row(B& b, uint64_t id, F&& f) {
  b.with([&](std::vector<FileTransfer>& rows) {
    for (auto& r : rows)
      if (r.id == id) {
        f(r);
        return;
      }
  });
}

// Final rows never change state.
template <Board B>
void set_row_state(B& b, uint64_t id, RowState s) {
  update_row(b, id, [&](FileTransfer& r) {
    if (!r.state.is_final()) r.state = std::move(s);
  });
}

}  // namespace vl_session::files
