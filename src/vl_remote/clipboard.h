#pragma once
// Clipboard text kept in step with a partner: one "clipboard-sync" thread per
// session writes the partner's texts into the local clipboard and reports new
// local clipboard text through a callback.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vl_remote::clipboard {

// Longest text written to the clipboard, in bytes of UTF-8 before its line
// ends are converted.
inline constexpr size_t MAX_WRITE_BYTES = 1'048'576;
// Longest text read from the clipboard, in UTF-16 units (without the NUL).
inline constexpr size_t MAX_READ_UNITS = 1'048'575;

namespace detail {
struct TextChannel {
  std::mutex m;
  std::deque<std::string> items;
  size_t senders = 0;
};
}  // namespace detail

// What the receiving end sees when it looks without waiting.
enum class Take { Text, Empty, Closed };

// The sending end of an unbounded queue of texts; copies share the queue.
// When the last sending end goes, the queue is closed.
class TextSender {
 public:
  explicit TextSender(std::shared_ptr<detail::TextChannel> c);
  TextSender(const TextSender& o);
  TextSender(TextSender&& o) noexcept : c_(std::move(o.c_)) {}
  TextSender& operator=(TextSender o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~TextSender();
  void send(std::string text);
  // Texts queued and not yet taken, for a producer that bounds what it queues.
  size_t queued() const;

 private:
  std::shared_ptr<detail::TextChannel> c_;
};

class TextReceiver {
 public:
  explicit TextReceiver(std::shared_ptr<detail::TextChannel> c) : c_(std::move(c)) {}
  // Takes the next text into `out` without waiting.
  Take try_take(std::string& out);

 private:
  std::shared_ptr<detail::TextChannel> c_;
};

struct TextChannel {
  TextSender sender;
  TextReceiver receiver;
};
TextChannel channel();

using StopFlag = std::shared_ptr<std::atomic<bool>>;
using OnText = std::function<void(std::string)>;

// The local clipboard as one thread sees it. Every failure is silent.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; nothing when there is none, it cannot be read, or
  // it is longer than MAX_READ_UNITS. Line ends as the clipboard holds them.
  virtual std::optional<std::string> get_text() = 0;
  // Replaces the clipboard's text, line ends made CR LF; false for a text
  // over MAX_WRITE_BYTES (the clipboard untouched) or on failure.
  virtual bool set_text(const std::string& text) = 0;
  // Counter of clipboard changes; a write of our own is counted before
  // set_text returns.
  virtual uint32_t sequence() = 0;
  // Lets `period` pass, taking the clipboard's notifications meanwhile.
  virtual void wait(std::chrono::milliseconds period);
};

using ClipboardFactory = std::function<std::unique_ptr<Clipboard>()>;

// The platform clipboard for the calling thread, or nothing when there is no
// display. Its reads give an owner that does not answer 150 ms in all. A text
// it sets stays on the clipboard while the program runs, after the thread
// and its session have ended, and is handed to a clipboard manager at exit
// where one runs.
std::unique_ptr<Clipboard> platform();

// Starts the detached "clipboard-sync" thread. It ends within one period
// (250 ms) of `stop` being set, or when every sending end of `incoming` is
// gone and the queue is drained. Failing to start it is fatal ("spawn
// clipboard thread").
void spawn_sync(TextReceiver incoming, StopFlag stop, OnText on_text);
// The same on a clipboard of the caller's choosing, made on the new thread.
void spawn_sync(TextReceiver incoming, StopFlag stop, OnText on_text, ClipboardFactory make);

// "\r\n" to "\n", then "\n" to "\r\n"; a lone "\r" stays.
std::string crlf(std::string_view text);

}  // namespace vl_remote::clipboard
