// The "clipboard-sync" thread and its queue of texts; the clipboard itself is
// the platform's (clipboard_x11.cpp).
#include "vl_remote/clipboard.h"

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace vl_remote::clipboard {

TextSender::TextSender(std::shared_ptr<detail::TextChannel> c) : c_(std::move(c)) {
  std::lock_guard lock(c_->m);
  ++c_->senders;
}

TextSender::TextSender(const TextSender& o) : c_(o.c_) {
  if (!c_) return;
  std::lock_guard lock(c_->m);
  ++c_->senders;
}

TextSender::~TextSender() {
  if (!c_) return;
  std::lock_guard lock(c_->m);
  --c_->senders;
}

void TextSender::send(std::string text) {
  if (!c_) return;
  std::lock_guard lock(c_->m);
  c_->items.push_back(std::move(text));
}

Take TextReceiver::try_take(std::string& out) {
  std::lock_guard lock(c_->m);
  if (!c_->items.empty()) {
    out = std::move(c_->items.front());
    c_->items.pop_front();
    return Take::Text;
  }
  return c_->senders == 0 ? Take::Closed : Take::Empty;
}

TextChannel channel() {
  auto c = std::make_shared<detail::TextChannel>();
  return TextChannel{TextSender(c), TextReceiver(c)};
}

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

void Clipboard::wait(std::chrono::milliseconds period) { std::this_thread::sleep_for(period); }

namespace {

constexpr auto PERIOD = std::chrono::milliseconds(250);

void run_sync(TextReceiver incoming, const StopFlag& stop, const OnText& on_text, Clipboard* clip) {
  uint32_t last_seq = clip ? clip->sequence() : 0;
  std::optional<std::string> last_text;
  for (;;) {
    if (stop && stop->load()) return;
    for (;;) {
      std::string text;
      Take t = incoming.try_take(text);
      if (t == Take::Closed) return;
      if (t == Take::Empty) break;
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

void spawn_sync(TextReceiver incoming, StopFlag stop, OnText on_text, ClipboardFactory make) {
  try {
    std::thread([incoming = std::move(incoming), stop = std::move(stop), on_text = std::move(on_text),
                 make = std::move(make)]() mutable {
      auto clip = make ? make() : nullptr;
      run_sync(std::move(incoming), stop, on_text, clip.get());
    }).detach();
  } catch (const std::system_error&) {
    throw std::runtime_error("spawn clipboard thread");
  }
}

void spawn_sync(TextReceiver incoming, StopFlag stop, OnText on_text) {
  spawn_sync(std::move(incoming), std::move(stop), std::move(on_text), [] { return platform(); });
}

}  // namespace vl_remote::clipboard
