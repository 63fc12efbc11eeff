// The "clipboard-sync" thread and its queue of texts; the clipboard itself is
// the platform's (clipboard_x11.cpp).
#include "vl_remote/clipboard.h"

#include <chrono>
#include <thread>

namespace vl_remote::clipboard {

std::string crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // its "\n" adds it back
    if (ch == '\n') out.push_back('\r');
    out.push_back(ch);
  }
  return out;
}

std::string lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n') out.push_back(text[i]);
  return out;
}

void Clipboard::wait(std::chrono::milliseconds period) { std::this_thread::sleep_for(period); }

namespace {

constexpr auto PERIOD = std::chrono::milliseconds(250);

void run_sync(TextQueue& incoming, const vl_core::StopFlag& stop, const OnText& on_text, Clipboard* clip) {
  uint32_t last_seq = clip ? clip->sequence() : 0;
  std::optional<std::string> last_text;
  for (;;) {
    if (stop && stop->load()) return;
    auto texts = incoming.try_take_all();
    if (!texts) return;
    for (auto& text : *texts) {
      if (clip && clip->set_text(text)) {
        // Read right after our own write, so it is not reported back.
        last_seq = clip->sequence();
        last_text = std::move(text);
      }
    }
    if (clip) {
      uint32_t seq = clip->sequence();
      if (seq != last_seq) {
        auto text = clip->get_text();
        if (text && !text->empty() && text != last_text) {
          last_text = *text;
          on_text(std::move(*text));
        }
        last_seq = seq;
      }
    }
    if (clip) {
      clip->wait(PERIOD);
    } else {
      std::this_thread::sleep_for(PERIOD);
    }
  }
}

}  // namespace

vl_core::Status<vl_core::AnyError> spawn_sync(std::shared_ptr<TextQueue> incoming, vl_core::StopFlag stop,
                                              OnText on_text, ClipboardFactory make) {
  auto t = vl_core::start_thread("clipboard-sync", [incoming, stop = std::move(stop), on_text = std::move(on_text),
                                                    make = std::move(make)]() mutable {
    auto clip = make ? make() : nullptr;
    run_sync(*incoming, stop, on_text, clip.get());
    // Pushes from now on are refused, and a producer waiting for room is woken.
    incoming->consumer_gone();
  });
  if (!t.ok()) {
    incoming->consumer_gone();
    return vl_core::fail(std::move(t).error());
  }
  t->detach();
  return vl_core::ok_unit;
}

vl_core::Status<vl_core::AnyError> spawn_sync(std::shared_ptr<TextQueue> incoming, vl_core::StopFlag stop,
                                              OnText on_text) {
  return spawn_sync(std::move(incoming), std::move(stop), std::move(on_text), [] { return platform(); });
}

}  // namespace vl_remote::clipboard
