#pragma once
// A window on the test's X server that holds the keyboard focus and reads
// every key press the way an ordinary Xlib program does: events are taken
// off the connection in batches and each press is turned into text with
// Xutf8LookupString through an input context, against the keyboard map as
// it is when the press is looked up.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vl_test {

struct KeyRecord {
  bool down = false;
  unsigned keycode = 0;
  unsigned long keysym = 0;  // as looked up, with the modifiers in force
  unsigned state = 0;
  std::string text;  // what the press types (empty for releases)
};

class XKeyReader {
 public:
  // Maps a small unmanaged window at the root's corner and gives it the
  // focus. Throws std::runtime_error when the server or the input method
  // cannot be opened. `busy`: the program is busy with other work when
  // events arrive and gets to them only that much later, as one on a
  // loaded host does; it then takes everything that has arrived by then.
  explicit XKeyReader(std::chrono::milliseconds busy = std::chrono::milliseconds(0));
  ~XKeyReader();
  XKeyReader(const XKeyReader&) = delete;
  XKeyReader& operator=(const XKeyReader&) = delete;

  std::vector<KeyRecord> keys();
  // The text of every press so far, in order.
  std::string text();
  void clear();
  // Waits until `done` holds for the records so far; false after `limit`.
  bool wait_for(const std::function<bool(const std::vector<KeyRecord>&)>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Waits until the typed text holds at least `chars` characters.
  bool wait_chars(size_t chars, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

 private:
  struct State;
  std::unique_ptr<State> s_;
  std::thread loop_;
  void run();
};

// The number of characters (not bytes) of a UTF-8 text.
size_t utf8_chars(const std::string& s);

}  // namespace vl_test
