// The X11 clipboard as other programs meet it, on a private Xvfb: owners
// that give other types than asked for or never answer, readers that ask for
// several targets at once or stall, clipboard managers, and a text that must
// outlive the thread and the program that set it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/temp_dir.h"
#include "support/xvfb.h"
#include <asio/io_context.hpp>

#include "vl_remote/clipboard.h"
// X11 last: its macros (None, Bool, Status) would break the headers above.
#include "clipboard_peer.h"
#include <X11/Xutil.h>

namespace {

using namespace vl_remote::clipboard;
using namespace std::chrono_literals;
using vl_test::ClipboardPeer;

std::string xclip_out() {
  std::string out;
  if (vl_test::run_command("timeout 5 xclip -selection clipboard -o 2>/dev/null", &out) != 0) return "<none>";
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// What X's own converters make of a text as compound text.
std::string compound(Display* d, const std::string& utf8) {
  char* list[] = {const_cast<char*>(utf8.c_str())};
  XTextProperty p{};
  EXPECT_GE(Xutf8TextListToTextProperty(d, list, 1, XCompoundTextStyle, &p), 0);
  std::string out(reinterpret_cast<char*>(p.value), p.nitems);
  XFree(p.value);
  return out;
}

std::string from_compound(Display* d, const ClipboardPeer::Prop& prop) {
  XTextProperty p{reinterpret_cast<unsigned char*>(const_cast<char*>(prop.bytes.data())), prop.type, 8,
                  prop.bytes.size()};
  char** list = nullptr;
  int n = 0;
  if (Xutf8TextPropertyToTextList(d, &p, &list, &n) < 0 || n != 1) return "<not compound text>";
  std::string out = list[0];
  XFreeStringList(list);
  return out;
}

// One session's clipboard thread on the display DISPLAY names now: it puts
// the partner's texts on the clipboard.
class Session {
 public:
  Session() {
    auto started = spawn_sync(queue_, stop_, [](std::string) {}, [ended = ended_]() -> std::unique_ptr<Clipboard> {
      struct Watched : Clipboard {
        std::unique_ptr<Clipboard> c = platform();
        std::shared_ptr<std::atomic<bool>> ended;
        ~Watched() override {
          c.reset();
          *ended = true;
        }
        std::optional<std::string> get_text() override { return c->get_text(); }
        bool set_text(const std::string& t) override { return c->set_text(t); }
        uint32_t sequence() override { return c->sequence(); }
        void wait(std::chrono::milliseconds p) override { c->wait(p); }
      };
      auto w = std::make_unique<Watched>();
      w->ended = ended;
      return w;
    });
    EXPECT_TRUE(started.ok());
  }
  // The thread has ended (and dropped its clipboard) when this returns.
  ~Session() {
    stop_->store(true);
    eventually([&] { return ended_->load(); });
  }
  // The partner's text, once other programs read it from the clipboard.
  bool put(const std::string& text) {
    queue_->try_push(std::string(text));
    return eventually([&] { return xclip_out() == lf(text); }, 5000ms);
  }

 private:
  asio::io_context io_;  // owns the queue's wake-up, which nobody awaits here
  std::shared_ptr<TextQueue> queue_ = std::make_shared<TextQueue>(io_.get_executor(), 16);
  vl_core::StopFlag stop_ = vl_core::make_stop_flag();
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

class ClipboardIcccm : public ::testing::Test {
 protected:
  vl_test::Xvfb x{64, 64};
  vl_test::TempDir dir;
  ClipboardPeer peer{x.display()};
  std::unique_ptr<Clipboard> ours = platform();

  void SetUp() override {
    ASSERT_TRUE(peer.d());
    ASSERT_TRUE(ours);
  }
};

// xclip answers whatever target is asked for with its own type, the way a
// program that offers one type does.
TEST_F(ClipboardIcccm, ReadsTextByTheTypeItsOwnerGives) {
  struct Row {
    std::string type, bytes;
    std::optional<std::string> read;
  } rows[] = {
      {"STRING", "caf\xE9 \xA0\xFF", "café \u00A0\u00FF"},
      {"UTF8_STRING", "é ✓", "é ✓"},
      {"text/plain;charset=utf-8", "жук", "жук"},
      {"COMPOUND_TEXT", compound(peer.d(), "café Жук ✓"), "café Жук ✓"},
      {"image/png", "\x89PNG\r\n", std::nullopt},
  };
  for (const auto& r : rows) {
    std::ofstream(dir / "in", std::ios::binary) << r.bytes;
    uint32_t before = ours->sequence();
    ASSERT_EQ(vl_test::run_command("xclip -selection clipboard -t '" + r.type + "' -i " + (dir / "in").string() +
                                   " >/dev/null 2>&1"),
              0);
    ASSERT_TRUE(eventually([&] { return ours->sequence() != before; }));
    EXPECT_EQ(ours->get_text(), r.read) << r.type;
  }
}

TEST_F(ClipboardIcccm, AnswersTargetsTimestampTextAndMultiple) {
  Session session;
  const std::string latin = "café à la crème";
  ASSERT_TRUE(session.put(latin));
  Window w = peer.win;
  Atom p = peer.atom("P");

  ASSERT_EQ(peer.ask(w, peer.atom("TARGETS"), p), p);
  auto targets = peer.get(w, p, true);
  ASSERT_TRUE(targets);
  for (const char* name : {"TARGETS", "MULTIPLE", "TIMESTAMP", "UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT"})
    EXPECT_NE(std::find(targets->longs.begin(), targets->longs.end(), long(peer.atom(name))), targets->longs.end())
        << name;

  // TIMESTAMP: the server time at which we took the clipboard.
  ASSERT_EQ(peer.ask(w, peer.atom("TIMESTAMP"), p), p);
  auto stamp = peer.get(w, p, true);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->type, XA_INTEGER);
  ASSERT_EQ(stamp->longs.size(), 1u);
  const Time taken = Time(stamp->longs[0]);
  EXPECT_NE(taken, CurrentTime);
  // A request stamped before that time is not ours to answer; one after is.
  EXPECT_EQ(peer.ask(w, peer.atom("UTF8_STRING"), p, taken - 1), Atom(None));
  EXPECT_EQ(peer.ask(w, peer.atom("UTF8_STRING"), p, taken + 1), p);
  peer.get(w, p, true);

  // TEXT: STRING when Latin-1 holds the text, compound text when it does not.
  ASSERT_EQ(peer.ask(w, peer.atom("TEXT"), p), p);
  auto text = peer.take(w, p);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->type, XA_STRING);
  EXPECT_EQ(text->bytes, "caf\xE9 \xE0 la cr\xE8me");
  const std::string wide = "Жук и café";
  ASSERT_TRUE(session.put(wide));
  ASSERT_EQ(peer.ask(w, peer.atom("TEXT"), p), p);
  text = peer.take(w, p);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->type, peer.atom("COMPOUND_TEXT"));
  EXPECT_EQ(from_compound(peer.d(), *text), wide);

  // MULTIPLE: each pair answered on its own; the one we cannot give comes
  // back with no property.
  Atom p1 = peer.atom("P1"), p2 = peer.atom("P2"), p3 = peer.atom("P3"), p4 = peer.atom("P4");
  Atom pm = peer.atom("PM");
  long pairs[] = {long(peer.atom("UTF8_STRING")), long(p1), long(XA_STRING), long(p2),
                  long(peer.atom("image/png")),   long(p3), long(peer.atom("TIMESTAMP")), long(p4)};
  XChangeProperty(peer.d(), w, pm, peer.atom("ATOM_PAIR"), 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(pairs), 8);
  ASSERT_EQ(peer.ask(w, peer.atom("MULTIPLE"), pm), pm);
  auto list = peer.get(w, pm, true);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->longs, (std::vector<long>{pairs[0], pairs[1], pairs[2], pairs[3], pairs[4], long(None), pairs[6],
                                            pairs[7]}));
  auto utf8 = peer.take(w, p1);
  auto latin1 = peer.take(w, p2);
  auto when = peer.get(w, p4, true);
  ASSERT_TRUE(utf8 && latin1 && when);
  EXPECT_EQ(utf8->bytes, wide);
  EXPECT_EQ(latin1->bytes, "??? ? caf\xE9");
  EXPECT_EQ(when->type, XA_INTEGER);
  EXPECT_FALSE(peer.get(w, p3, true).has_value());
}

// A clipboard manager asks for two targets at once into two properties of
// one window, both large enough to come in chunks.
TEST_F(ClipboardIcccm, TwoTransfersInChunksToOneWindow) {
  std::string big(700 * 1024, 'q');
  big.replace(1000, 2, "é");
  Session session;
  ASSERT_TRUE(session.put(big));
  Window w = peer.win;
  Atom p1 = peer.atom("P1"), p2 = peer.atom("P2");
  ASSERT_EQ(peer.ask(w, peer.atom("UTF8_STRING"), p1), p1);
  ASSERT_EQ(peer.ask(w, XA_STRING, p2), p2);
  auto incr1 = peer.get(w, p1, true);
  auto incr2 = peer.get(w, p2, true);
  ASSERT_TRUE(incr1 && incr2);
  ASSERT_EQ(incr1->type, peer.atom("INCR"));
  ASSERT_EQ(incr2->type, peer.atom("INCR"));
  // The first ends before the second is read at all.
  auto first = peer.chunks(w, p1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, peer.atom("UTF8_STRING"));
  EXPECT_TRUE(first->bytes == big);
  auto second = peer.chunks(w, p2);
  ASSERT_TRUE(second) << "the second transfer stalled once the first had ended";
  EXPECT_EQ(second->type, XA_STRING);
  std::string latin1 = big;
  latin1.replace(1000, 2, "\xE9");
  EXPECT_TRUE(second->bytes == latin1);
}

// Readers that start transfers in chunks and never take a chunk: many
// windows with one each, and one window with many.
TEST_F(ClipboardIcccm, StalledReadersKeepNoOneOut) {
  std::string big(400 * 1024, 'z');
  big[77] = 'A';
  Session session;
  ASSERT_TRUE(session.put(big));
  struct Row {
    int windows, asks;
  } rows[] = {{100, 1}, {1, 40}};
  for (const auto& r : rows) {
    int refused = 0;
    for (int i = 0; i < r.windows; ++i) {
      Window w = peer.window();
      for (int k = 0; k < r.asks; ++k) {
        Atom p = peer.atom(("STALL" + std::to_string(k)).c_str());
        if (peer.ask(w, peer.atom("UTF8_STRING"), p) != p) ++refused;
      }
    }
    EXPECT_EQ(refused, 0);
    EXPECT_TRUE(xclip_out() == big) << r.windows << " windows, " << r.asks << " each";
  }
}

// An owner that takes the clipboard and answers late or never.
struct SlowOwner {
  std::atomic<int> asked{0};
  std::atomic<bool> stop{false};
  std::thread t;

  SlowOwner(const std::string& display, std::optional<std::chrono::milliseconds> delay) {
    std::atomic<bool> owning{false};
    t = std::thread([this, display, delay, &owning] {
      ClipboardPeer p(display);
      XSetSelectionOwner(p.d(), p.atom("CLIPBOARD"), p.win, CurrentTime);
      XSync(p.d(), False);
      owning = true;
      std::deque<std::pair<std::chrono::steady_clock::time_point, XSelectionRequestEvent>> due;
      while (!stop) {
        auto ev = p.wait_for([](const XEvent& e) { return e.type == SelectionRequest; }, 10ms);
        if (ev) {
          ++asked;
          if (delay) due.emplace_back(std::chrono::steady_clock::now() + *delay, ev->xselectionrequest);
        }
        while (!due.empty() && due.front().first <= std::chrono::steady_clock::now()) {
          auto& req = due.front().second;
          std::string late = "late";
          XChangeProperty(p.d(), req.requestor, req.property, p.atom("UTF8_STRING"), 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(late.data()), 4);
          p.answer(req, req.property);
          due.pop_front();
        }
      }
    });
    while (!owning) std::this_thread::sleep_for(5ms);
  }
  ~SlowOwner() {
    stop = true;
    t.join();
  }
};

TEST_F(ClipboardIcccm, OwnerThatDoesNotAnswerIsAskedOnceAndNotAwaited) {
  struct Row {
    std::optional<std::chrono::milliseconds> delay;
  } rows[] = {{std::nullopt}, {600ms}};
  for (const auto& r : rows) {
    SlowOwner slow(x.display(), r.delay);
    auto clip = platform();
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->get_text(), std::nullopt) << "a read waited for an owner " << (r.delay ? "late" : "silent");
    EXPECT_EQ(slow.asked.load(), 1) << "a silent owner was asked again for other targets";
  }
}

TEST_F(ClipboardIcccm, PartnerTextStaysAfterTheThreadThatSetItEnds) {
  {
    Session session;
    ASSERT_TRUE(session.put("kept\nafter"));
  }
  EXPECT_EQ(xclip_out(), "kept\nafter");
}

// A clipboard manager: owns CLIPBOARD_MANAGER, and on SAVE_TARGETS reads the
// clipboard's text before it says it is done, as managers do.
struct Manager {
  std::atomic<bool> stop{false};
  std::mutex m;
  std::vector<std::string> saved;
  std::vector<long> asked_targets;
  std::thread t;

  explicit Manager(const std::string& display) {
    std::atomic<bool> ready{false};
    t = std::thread([this, display, &ready] {
      ClipboardPeer p(display);
      XSetSelectionOwner(p.d(), p.atom("CLIPBOARD_MANAGER"), p.win, CurrentTime);
      XSync(p.d(), False);
      ready = true;
      while (!stop) {
        auto ev = p.wait_for([](const XEvent& e) { return e.type == SelectionRequest; }, 20ms);
        if (!ev) continue;
        auto req = ev->xselectionrequest;
        if (req.target != p.atom("SAVE_TARGETS")) {
          p.answer(req, None);
          continue;
        }
        auto targets = p.get(req.requestor, req.property, false);
        Window w = p.window();
        Atom prop = p.atom("SAVED");
        std::optional<ClipboardPeer::Prop> text;
        if (p.ask(w, p.atom("UTF8_STRING"), prop) == prop) text = p.take(w, prop);
        {
          std::lock_guard lock(m);
          if (targets) asked_targets = targets->longs;
          saved.push_back(text ? text->bytes : "<nothing>");
        }
        p.answer(req, req.property);
      }
    });
    while (!ready) std::this_thread::sleep_for(5ms);
  }
  ~Manager() {
    stop = true;
    t.join();
  }
};

TEST_F(ClipboardIcccm, TextHandedToTheClipboardManagerAtExit) {
  Manager manager(x.display());
  std::string big(300 * 1024, 'm');  // in chunks too
  for (const std::string& text : {std::string("left behind\nat exit"), big}) {
    std::ofstream(dir / "text", std::ios::binary) << text;
    ASSERT_EQ(vl_test::run_command(std::string(VL_CLIPBOARD_EXIT_PROBE) + " " + (dir / "text").string()), 0);
  }
  std::lock_guard lock(manager.m);
  ASSERT_EQ(manager.saved.size(), 2u) << "no SAVE_TARGETS at exit";
  EXPECT_EQ(manager.saved[0], "left behind\nat exit");
  EXPECT_TRUE(manager.saved[1] == big);
  EXPECT_NE(std::find(manager.asked_targets.begin(), manager.asked_targets.end(), long(peer.atom("UTF8_STRING"))),
            manager.asked_targets.end());
}

}  // namespace
