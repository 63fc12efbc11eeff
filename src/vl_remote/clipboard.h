#pragma once
// Clipboard text kept in step with a partner: one "clipboard-sync" thread per
// session writes the partner's texts into the local clipboard and reports new
// local clipboard text through a callback.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vl_core/error.h"
#include "vl_core/handoff.h"
#include "vl_core/result.h"
#include "vl_core/threads.h"

namespace vl_remote::clipboard {

// Longest text written to the clipboard, in bytes of UTF-8 before its line
// ends are converted.
inline constexpr size_t MAX_WRITE_BYTES = 1'048'576;
// Longest text read from the clipboard, in UTF-16 units (without the NUL).
inline constexpr size_t MAX_READ_UNITS = 1'048'575;

// The partner's texts on their way to the "clipboard-sync" thread: the
// session's task pushes, the thread takes between its looks at the clipboard
// and raises `room` as it takes from a full queue. Closing it (after the
// last push) ends the thread once the rest is written.
using TextQueue = vl_core::Handoff<std::string>;

using OnText = std::function<void(std::string)>;

// The local clipboard as one thread sees it. Every failure is silent.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Texts pass between the partners with CR LF line ends whatever the
  // platform: a clipboard whose own convention differs converts both ways.
  //
  // The clipboard's text; nothing when there is none, it cannot be read, or
  // it is longer than MAX_READ_UNITS. Line ends as the clipboard holds them
  // where it holds CR LF, otherwise made CR LF (a lone "\r" stays).
  virtual std::optional<std::string> get_text() = 0;
  // Replaces the clipboard's text, line ends made the platform's (CR LF, or
  // LF on X11); false for a text over MAX_WRITE_BYTES (the clipboard
  // untouched) or on failure.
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

// Starts the detached "clipboard-sync" thread, or gives the system's reason
// when no thread could be made. It ends within one period (250 ms) of `stop`
// being set, or once `incoming` is closed and drained; from then on pushes
// to `incoming` are refused.
vl_core::Status<vl_core::AnyError> spawn_sync(std::shared_ptr<TextQueue> incoming, vl_core::StopFlag stop,
                                              OnText on_text);
// The same on a clipboard of the caller's choosing, made on the new thread.
vl_core::Status<vl_core::AnyError> spawn_sync(std::shared_ptr<TextQueue> incoming, vl_core::StopFlag stop,
                                              OnText on_text, ClipboardFactory make);

// "\r\n" to "\n", then "\n" to "\r\n"; a lone "\r" stays.
std::string crlf(std::string_view text);
// "\r\n" to "\n"; a lone "\r" stays.
std::string lf(std::string_view text);

}  // namespace vl_remote::clipboard
