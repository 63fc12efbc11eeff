// The clipboard reader: a thread of its own reads through the remote-desktop
// module's clipboard, which takes every text type X offers, large texts in
// chunks, and gives up on an owner that does not answer.
#include "vlx_desk/clipboard.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "vl_remote/clipboard.h"

namespace vlx_desk {

namespace {

class Reader final : public ClipboardReader {
 public:
  Reader() : thread_([this] { loop(); }) { thread_.detach(); }
  std::string text() override {
    std::lock_guard lk(mu_);
    return text_;
  }
  void refresh() override {
    {
      std::lock_guard lk(mu_);
      wanted_ = true;
    }
    cv_.notify_all();
  }

 private:
  void loop() {
    pthread_setname_np(pthread_self(), "clipboard-read");
    for (;;) {
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return wanted_; });
        wanted_ = false;
      }
      // A connection per read: none is left open for the server to drop under us.
      auto clip = vl_remote::clipboard::platform();
      if (!clip) continue;
      auto got = clip->get_text();
      // No text that can be read pastes nothing rather than an older text.
      std::lock_guard lk(mu_);
      text_ = got ? std::move(*got) : std::string();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool wanted_ = true;
  std::thread thread_;
};

}  // namespace

ClipboardReader& ClipboardReader::shared() {
  // Never destroyed: the reader's thread may still wait on a read at exit.
  static Reader* reader = new Reader();
  return *reader;
}

}  // namespace vlx_desk
