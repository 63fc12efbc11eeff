// Remote control as two people meet it: two copies of the program on two X
// displays, each in a network namespace of its own joined by a veth pair.
// The controlled display has two monitors and a probe window that paints
// known blocks and logs the input it gets; the controlling person reads the
// partner's ID and password off the other screen, types them into the
// Connect card and presses Remote Control, and the controlled person checks
// the code and accepts.
#include <gtest/gtest.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "e2e/session.h"
#include "support/b3sum.h"
#include "support/temp_dir.h"
#include "support/x_probe.h"

namespace {

using namespace vl_e2e;
using vl_test::ProbeEvent;
using vl_test::XProbe;

// The program's time limits as a person meets them. Under the sanitizers
// everything runs several times slower: the same steps are checked, with
// limits that only catch what never happens.
#ifdef VL_E2E_SANITIZED
constexpr double SLOWER = 8;
#else
constexpr double SLOWER = 1;
#endif
constexpr double PICTURE_MS = 3000 * SLOWER, BLOCK_MS = 500 * SLOWER, CLIPBOARD_MS = 1000 * SLOWER,
                 END_MS = 300 * SLOWER;

// The controlled display: 1920 × 1080 split into two monitors; the program's
// window on the right, the probe on the left monitor.
constexpr int HOST_W = 1920, HOST_H = 1080, MONITOR_W = 960;
constexpr int HOST_WINDOW_X = 940;
constexpr int PROBE_W = 896, PROBE_H = 1024;
// The controlling display and where its session window goes.
constexpr int CTRL_W = 1600, CTRL_H = 1000;
constexpr int SESSION_X = 300, SESSION_Y = 150;
const std::string HOST_ADDR = "10.250.0.2";

void keep(const Picture& p, const std::string& name) {
  if (const char* d = std::getenv("VL_SHOTS")) p.save_png(std::string(d) + "/e2e-" + name + ".png");
}

std::chrono::milliseconds within(int ms) { return std::chrono::milliseconds(int(ms * SLOWER)); }

// A token bucket on a namespace's end of the link: what leaves through it
// goes at `rate`, as over a slow line. Taken off when it goes.
struct SlowLink {
  const NetNs& ns;
  int added;
  SlowLink(const NetNs& n, const std::string& rate)
      : ns(n), added(n.run({"tc", "qdisc", "add", "dev", "vl0", "root", "tbf", "rate", rate, "burst", "32kb",
                            "latency", "400ms"})) {}
  // Another rate, for what waits in the line already and what follows.
  void change(const std::string& rate) const {
    (void)ns.run({"tc", "qdisc", "change", "dev", "vl0", "root", "tbf", "rate", rate, "burst", "32kb", "latency",
                  "400ms"});
  }
  ~SlowLink() {
    if (added == 0) (void)ns.run({"tc", "qdisc", "del", "dev", "vl0", "root"});
  }
};

// What a namespace has taken in on its end of the link, in bytes.
uint64_t bytes_in(const NetNs& ns) {
  std::ifstream dev("/proc/" + std::to_string(ns.pid()) + "/net/dev");
  for (std::string line; std::getline(dev, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || line.substr(0, colon).find("vl0") == std::string::npos) continue;
    uint64_t received = 0;
    std::istringstream(line.substr(colon + 1)) >> received;
    return received;
  }
  return 0;
}

// A file of `n` random bytes.
void write_random(const fs::path& p, size_t n, uint32_t seed) {
  fs::create_directories(p.parent_path());
  std::mt19937_64 gen(seed);
  std::ofstream out(p, std::ios::binary);
  std::vector<uint64_t> block(1 << 16);
  for (size_t done = 0; done < n;) {
    for (auto& v : block) v = gen();
    const size_t k = std::min(n - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(k));
    done += k;
  }
}

bool partial_left(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find("vorlan-part") != std::string::npos ||
        e.path().filename().string().find(".vlpart") != std::string::npos)
      return true;
  return false;
}

// A namespace's established TCP connection that carried the most, as its
// kernel counts it (`ss`).
struct TcpFacts {
  bool found = false;
  uint64_t unread = 0;   // taken in, not yet read by the program
  uint64_t unacked = 0;  // written by the program, not yet acknowledged by the partner's kernel
  uint64_t room = 0;     // the size of its receive buffer
  uint64_t received = 0, acked = 0;
};
TcpFacts busiest_connection(const NetNs& ns) {
  std::string out;
  vl_test::run_command("nsenter --net=" + ns.path() + " ss -tmin state established 2>/dev/null", &out);
  auto number = [](const std::string& s, const std::string& key) -> uint64_t {
    const auto at = s.find(key);
    return at == std::string::npos ? 0 : std::strtoull(s.c_str() + at + key.size(), nullptr, 10);
  };
  TcpFacts best, one;
  std::istringstream in(out);
  std::string l;
  std::getline(in, l);  // the column titles
  while (std::getline(in, l)) {
    if (l.empty()) continue;
    if (l[0] != '\t' && l[0] != ' ') {  // a connection's first line: its queues and addresses
      one = TcpFacts{};
      one.found = true;
      std::istringstream(l) >> one.unread >> one.unacked;
      continue;
    }
    one.room = number(l, ",rb");
    one.received = number(l, "bytes_received:");
    one.acked = number(l, "bytes_acked:");
    if (one.found && one.received + one.acked >= best.received + best.acked) best = one;
  }
  return best;
}

// Shows a page of the main window through its entry in the sidebar;
// whether the entry reads as the page shown afterwards.
bool show_page(Program& p, const std::string& page) {
  const Box nav{0, 60, 212, 260};
  auto shown = [&] { return find_label(p.main_shot(), nav, page, Family::Bold, 14.f, TEXT).has_value(); };
  if (shown()) return true;
  const auto entry = find_label(p.main_shot(), nav, page, Family::Ui, 14.f, MUTED);
  if (!entry) return false;
  p.screen().click(p.main_window(), (entry->x0 + entry->x1) / 2, (entry->y0 + entry->y1) / 2);
  return eventually(shown, 3s);
}

// Where the window paints a picture of width × height in its central area
// (toolbar above, `panel` points of files panel at the right), fitted.
struct Placed {
  double x = 0, y = 0, w = 0, h = 0;
  int map_x(int wx, int width) const { return std::clamp(int((wx - x) / w * width), 0, width - 1); }
  int map_y(int wy, int height) const { return std::clamp(int((wy - y) / h * height), 0, height - 1); }
  // The window position whose pixel maps to the middle of remote pixel (rx, ry).
  int window_x(int rx, int width) const { return int(std::ceil(x + (rx + 0.5) * w / width)); }
  int window_y(int ry, int height) const { return int(std::ceil(y + (ry + 0.5) * h / height)); }
};
Placed fitted(int win_w, int win_h, int width, int height, int panel = 0) {
  const double aw = win_w - panel, ah = win_h - TOOLBAR;
  const double s = std::min({aw / width, ah / height, 1.0});
  Placed p;
  p.w = width * s;
  p.h = height * s;
  p.x = aw / 2 - p.w / 2;
  p.y = TOOLBAR + ah / 2 - p.h / 2;
  return p;
}

struct Opened {
  std::string host_code, ctrl_code;
  std::string waiting_code;  // on the controller's screen before the Accept
  double accept_to_picture_ms = -1;
  double psnr_db = 0;
};

class RemoteControl : public ::testing::Test {
 protected:
  struct World {
    vl_test::TempDir dir;
    XScreen controlled{HOST_W, HOST_H};
    XScreen controller{CTRL_W, CTRL_H};
    NetNs host_ns, ctrl_ns;
    Program host{controlled, host_ns, dir / "host", "desk-h"};
    Program ctrl{controller, ctrl_ns, dir / "ctrl", "desk-c"};
    std::unique_ptr<XProbe> probe;
    std::optional<SessionWindow> session;
    std::optional<Opened> opened;  // the first session's measurements
    std::string skip;              // why the session checks cannot run here
  };
  static inline std::unique_ptr<World> w_;

  static void SetUpTestSuite() {
    if (!namespaces_unavailable().empty()) return;
    w_ = std::make_unique<World>();
    World& w = *w_;
    // Two monitors side by side; the screen keeps them (-noreset).
    w.controlled.run({"xrandr", "--setmonitor", "left", "960/254x1080/286+0+0", "screen"});
    w.controlled.run({"xrandr", "--setmonitor", "right", "960/254x1080/286+960+0", "none"});
    if (!link(w.ctrl_ns, "10.250.0.1/30", "vl0", w.host_ns, HOST_ADDR + "/30", "vl0")) {
      w.skip = "the veth pair could not be made";
      return;
    }
    w.host.start();
    w.ctrl.start();
    if (!w.host.show_main(HOST_WINDOW_X, 0) || !w.ctrl.show_main(0, 0)) {
      w.skip = "a program window did not show:\n" + w.host.log() + w.ctrl.log();
      return;
    }
    setenv("DISPLAY", w.controlled.name().c_str(), 1);
    w.probe = std::make_unique<XProbe>(0, 0, PROBE_W, PROBE_H);
  }
  static void TearDownTestSuite() { w_.reset(); }

  void SetUp() override {
    if (!namespaces_unavailable().empty()) GTEST_SKIP() << namespaces_unavailable();
    ASSERT_TRUE(w_);
    if (!w_->skip.empty()) GTEST_SKIP() << w_->skip;
  }

  World& w() { return *w_; }
  Program& host() { return w_->host; }
  Program& ctrl() { return w_->ctrl; }
  XProbe& probe() { return *w_->probe; }

  // Ready: the ID is shown in accent in the first credential.
  static bool ready(Program& p) { return p.main_shot().count(Box{260, 190, 590, 235}, ACCENT) > 20; }

  // Opens a session from the controller to the host as the two people
  // would, and measures the way there.
  Opened open_session() {
    Opened o;
    World& wd = w();
    EXPECT_TRUE(eventually([&] { return ready(host()) && ready(ctrl()); }, 20s)) << "a program never became ready";
    auto creds = read_credentials(host());
    // The screen shows the same ID that the Copy link gave: the reader of
    // digits that checks the codes below reads right.
    if (creds) {
      EXPECT_EQ(id_on_screen(host()), creds->id);
    }
    Connected c = connect_people(ctrl(), host(), HOST_ADDR, SESSION_X, SESSION_Y);
    if (!c.window) {
      keep(ctrl().main_shot(), "no-session-window");
      if (c.unavailable) {
        wd.skip = "the session window is not built in this tree";
      } else {
        ADD_FAILURE() << c.failure;
      }
      return o;
    }
    wd.session.emplace(ctrl(), *c.window);
    if (!c.failure.empty()) {
      ADD_FAILURE() << c.failure;
      return o;
    }
    o.host_code = c.host_code;
    o.waiting_code = c.waiting_code;
    const auto accepted = c.accepted;
    // The picture: the left monitor, fitted into the window.
    const Placed at = fitted(1280, 800, MONITOR_W, HOST_H);
    const Box inner{int(std::ceil(at.x)) + 1, int(std::ceil(at.y)) + 1, int(at.x + at.w) - 1, int(at.y + at.h) - 1};
    eventually([&] {
      const Picture shown = wd.session->shot();
      if (!shown.ok()) return false;
      const Picture display = wd.controlled.root_shot().crop(Box{0, 0, MONITOR_W, HOST_H});
      o.psnr_db = psnr(shown.crop(inner), resample(display, at.x, at.y, at.w, at.h, inner));
      if (o.psnr_db < 30) return false;
      o.accept_to_picture_ms = ms_since(accepted);
      return true;
    }, 8s, 20ms);
    keep(wd.session->shot(), "first-picture");
    keep(host().main_shot(), "host-after-accept");
    if (o.accept_to_picture_ms < 0) std::cerr << "host log:\n" << host().log() << "controller log:\n" << ctrl().log();
    eventually([&] {
      o.ctrl_code = wd.session->code_in_toolbar();
      return o.ctrl_code.size() == 5;
    }, 3s);
    if (!wd.opened) wd.opened = o;
    return o;
  }

  // A live session to work in: the one open, or a new one.
  bool live() {
    World& wd = w();
    if (wd.session && !wd.controller.gone(wd.session->id()) && !wd.session->picture_box().empty() &&
        banner_shown(host()))
      return true;
    if (wd.session && !wd.controller.gone(wd.session->id())) {
      // A window left on its status page goes first.
      wd.controller.close_window(wd.session->id());
      eventually([&] { return wd.controller.gone(wd.session->id()); }, 3s);
    }
    wd.session.reset();
    open_session();
    if (!wd.skip.empty()) return false;
    return wd.session && !wd.session->picture_box().empty();
  }

  SessionWindow& session() { return *w_->session; }
};

// A folder of many small files sent from the main window's Connect card is
// one send: the person at the partner accepts once and every file arrives.
// It runs first, while neither screen has a session on it.
TEST_F(RemoteControl, AFolderSentFromTheMainWindowIsAcceptedOnce) {
  constexpr int FILES = 300;
  const fs::path folder = ctrl().dir() / "out" / "many";
  for (int i = 0; i < FILES; ++i) {
    fs::create_directories(folder / ("part" + std::to_string(i % 4)));
    std::ofstream(folder / ("part" + std::to_string(i % 4)) / ("note" + std::to_string(i) + ".txt"))
        << "note " << i << " " << std::string(size_t(i % 37), char('a' + i % 26)) << "\n";
  }
  ASSERT_TRUE(eventually([&] { return ready(host()) && ready(ctrl()); }, 20s)) << "a program never became ready";
  const auto creds = read_credentials(host());
  ASSERT_TRUE(creds) << "no ID or password from the Copy links";
  XScreen& c = w().controller;
  const Window main = ctrl().main_window();
  c.raise(main);
  fill_connect_card(ctrl(), *creds, HOST_ADDR);
  ctrl().will_pick({folder});
  std::optional<Box> choose;
  ASSERT_TRUE(eventually([&] {
    choose = find_label(ctrl().main_shot(), Box{240, 250, 980, 900}, "Choose folder", Family::Bold, 13.f, ACCENT);
    return choose.has_value();
  }, 3s) || (keep(ctrl().main_shot(), "no-choose-folder"), false)) << "no Choose folder link";
  c.click(main, (choose->x0 + choose->x1) / 2, (choose->y0 + choose->y1) / 2);
  // A queue that holds something lists it and offers to clear it.
  ASSERT_TRUE(eventually([&] {
    return find_label(ctrl().main_shot(), Box{240, 250, 980, 900}, "Clear all", Family::Bold, 13.f, ACCENT)
        .has_value();
  }, 5s) || (keep(ctrl().main_shot(), "folder-not-queued"), false)) << "the folder was not queued";
  keep(ctrl().main_shot(), "folder-queued");
  // The Send button is the action row's right half, beside Remote Control.
  const Box rc = remote_control_button(ctrl());
  ASSERT_FALSE(rc.empty());
  c.click(main, rc.x1 + 10 + (rc.x1 - rc.x0) / 2, (rc.y0 + rc.y1) / 2);

  const std::optional<Approval> ap = steady_approval_dialog(host());
  ASSERT_TRUE(ap || (keep(host().main_shot(), "no-folder-approval"), false)) << "the partner was never asked";
  keep(host().main_shot(), "folder-approval");
  host().screen().click(host().main_window(), (ap->accept.x0 + ap->accept.x1) / 2, (ap->accept.y0 + ap->accept.y1) / 2);
  // The pointer leaves the button: a dialog asking again must show its Accept unhovered to be seen.
  host().screen().move_pointer(host().main_window(), 120, 860);
  ASSERT_TRUE(eventually([&] { return !approval_dialog(host()); }, 5s)) << "the dialog stayed after Accept";

  // Every file arrives, and the partner is not asked again on the way.
  const fs::path got = host().receive_dir() / "many";
  auto arrived = [&] {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(got, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file() && it->path().extension() == ".txt") ++n;
    return n;
  };
  int asked_again = 0;
  eventually([&] {
    if (approval_dialog(host())) {
      ++asked_again;
      keep(host().main_shot(), "folder-asked-again");
      return true;
    }
    return arrived() == FILES;
  }, std::chrono::milliseconds(int(60000 * SLOWER)), 100ms);
  EXPECT_EQ(asked_again, 0) << "the partner was asked again after " << arrived() << " files";
  EXPECT_EQ(arrived(), FILES);
  keep(ctrl().main_shot(), "folder-sent");
  keep(host().main_shot(), "folder-received");
  for (int i = 0; i < FILES; i += 37) {
    const fs::path rel = fs::path("part" + std::to_string(i % 4)) / ("note" + std::to_string(i) + ".txt");
    EXPECT_EQ(vl_test::b3sum(got / rel), vl_test::b3sum(folder / rel)) << rel;
  }
  // A dialog left standing is declined, so the sessions after this start clean.
  if (auto left = approval_dialog(host()))
    host().screen().click(host().main_window(), (left->decline.x0 + left->decline.x1) / 2,
                          (left->decline.y0 + left->decline.y1) / 2);
  eventually([&] { return !approval_dialog(host()); }, 5s);
  fs::remove_all(got);
}

// The last bytes of a send from the main window wait in the socket buffers
// of a partner whose program is stopped (SIGSTOP): its computer acknowledges
// what arrives, its program reads and answers nothing. The sender says that
// the partner has the whole file and is checking it; Cancel then ends the
// queue card within seconds, saying what the partner is left with, and the
// partner, once its program goes on, ends with just that.
TEST_F(RemoteControl, CancelWhileAStoppedPartnerHoldsTheLastBytesSaysWhatItKeeps) {
  constexpr uint64_t SIZE = uint64_t(48) << 20;
  // What the stream carries besides the file (hello, offer, chunk headers,
  // trailer), at most: counted as still to come, it stops the partner a
  // little early rather than late.
  constexpr uint64_t FRAMING = 64 << 10;
  // What the sender says of a partner that has the whole file, and of what
  // a cancel left it with.
  constexpr std::string_view CHECKING = "The partner has the whole file and is checking it",
                             CANCELLED_KEPT = "Cancelled after the partner had the whole file — it may keep it",
                             CANCELLED_RESUMABLE = "Cancelled — partial data stays resumable";
  XScreen& c = w().controller;
  XScreen& h = w().controlled;
  const Window main = ctrl().main_window();
  auto click_on = [](XScreen& s, Window win, const Box& b) { s.click(win, (b.x0 + b.x1) / 2, (b.y0 + b.y1) / 2); };
  const fs::path src = ctrl().dir() / "out" / "held" / "held.bin";
  write_random(src, SIZE, 31);
  const std::string want = vl_test::b3sum(src);
  const fs::path got = host().receive_dir() / "held.bin";
  // The Connect card's queue of files to send, under the open address
  // field: its rows and links at the left, "Clear all" at the right.
  const Box queue{240, 450, 760, 760}, queue_end{700, 450, 980, 760};

  std::optional<SlowLink> line;
  bool stopped = false;
  // However the checks below end, the partner's program runs again, the
  // link is fast again, and both windows show the Connect page, with
  // nothing queued, that the checks after this one read.
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } restore{[&] {
    if (stopped) ::kill(host().pid(), SIGCONT);
    line.reset();
    if (show_page(ctrl(), "Connect")) {
      if (const auto clear = find_label(ctrl().main_shot(), queue_end, "Clear all", Family::Bold, 13.f, ACCENT))
        click_on(c, main, *clear);
    }
    show_page(host(), "Connect");
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(host().receive_dir(), ec))
      if (e.path().filename().string().rfind("held", 0) == 0) fs::remove_all(e.path(), ec);
    fs::remove_all(src.parent_path(), ec);
  }};

  ASSERT_TRUE(eventually([&] { return ready(host()) && ready(ctrl()); }, 20s)) << "a program never became ready";
  const auto creds = read_credentials(host());
  ASSERT_TRUE(creds) << "no ID or password from the Copy links";
  c.raise(main);
  fill_connect_card(ctrl(), *creds, HOST_ADDR);
  // The Send sends the whole queue: what an earlier send left in it goes first.
  if (const auto clear = find_label(ctrl().main_shot(), queue_end, "Clear all", Family::Bold, 13.f, ACCENT))
    click_on(c, main, *clear);
  ctrl().will_pick({src});
  std::optional<Box> choose;
  ASSERT_TRUE(eventually([&] {
    choose = find_label(ctrl().main_shot(), queue, "Choose files", Family::Bold, 13.f, ACCENT);
    return choose.has_value();
  }, 3s) || (keep(ctrl().main_shot(), "held-no-choose-files"), false)) << "no Choose files link";
  click_on(c, main, *choose);
  ASSERT_TRUE(eventually([&] {
    return find_label(ctrl().main_shot(), queue, "held.bin", Family::Ui, 13.5f, TEXT).has_value();
  }, 5s) || (keep(ctrl().main_shot(), "held-not-queued"), false)) << "the file was not queued";
  const Box rc = remote_control_button(ctrl());
  ASSERT_FALSE(rc.empty());

  // The line slows as the end of the file nears, so that what is left
  // always takes it a second and more: time enough, on a loaded machine, to
  // stop the partner's program before its last bytes arrive. The whole
  // file would take it eight seconds, for the steps between the Send and
  // the watch on what arrives.
  auto pace = [](uint64_t left, int seconds = 3) {
    return std::to_string(std::max<uint64_t>(left * 8 / uint64_t(seconds), 500'000)) + "bit";
  };
  line.emplace(w().ctrl_ns, pace(SIZE, 8));
  ASSERT_EQ(line->added, 0) << "the link could not be slowed";
  c.click(main, rc.x1 + 10 + (rc.x1 - rc.x0) / 2, (rc.y0 + rc.y1) / 2);
  const std::optional<Approval> ap = steady_approval_dialog(host());
  ASSERT_TRUE(ap || (keep(host().main_shot(), "held-no-approval"), false)) << "the partner was never asked";
  click_on(h, host().main_window(), ap->accept);
  h.move_pointer(host().main_window(), 120, 860);

  // The partner's program stops once what is still to come, with what waits
  // unread, fills well under half of the room its kernel has for it: the
  // rest then lands there, acknowledged, and waits.
  uint64_t paced_for = SIZE;
  TcpFacts at_partner, seen;
  const auto until = Clock::now() + std::chrono::milliseconds(int(60000 * SLOWER));
  while (!stopped && Clock::now() < until) {
    if (fs::exists(got)) break;  // too late: the file arrived whole
    at_partner = busiest_connection(w().host_ns);
    if (at_partner.received >= seen.received) seen = at_partner;
    const uint64_t left = SIZE + FRAMING - std::min(SIZE + FRAMING, at_partner.received);
    if (at_partner.received > 0 && left + at_partner.unread <= at_partner.room * 2 / 5) {
      stopped = ::kill(host().pid(), SIGSTOP) == 0;
      break;
    }
    if (left < paced_for / 2) {
      line->change(pace(left));
      paced_for = left;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (!stopped) {
    keep(ctrl().main_shot(), "held-never-stopped");
    keep(host().main_shot(), "held-never-stopped-partner");
  }
  ASSERT_TRUE(stopped) << "the partner's program was never stopped; its connection had taken in " << seen.received
                       << " bytes, " << seen.unread << " of them unread, with room for " << seen.room;
  ASSERT_FALSE(fs::exists(got)) << "the file arrived before the partner's program was stopped";
  line.reset();
  ASSERT_TRUE(show_page(ctrl(), "Transfers")) << "no Transfers page";

  // The partner's kernel has acknowledged all that the sender wrote, the
  // trailer among it, once the sender's connection holds nothing more: the
  // partner has the whole file then, and keeps it whatever the sender does.
  // Otherwise its buffers were too small for the rest, and a cancel leaves
  // it the part it has.
  TcpFacts at_sender;
  const bool whole_there = eventually([&] {
    at_sender = busiest_connection(w().ctrl_ns);
    return at_sender.acked >= SIZE && at_sender.unacked == 0;
  }, within(10000), 50ms);
  RecordProperty("partner_had_the_whole_file", whole_there ? "yes" : "no");
  if (!whole_there)
    std::cerr << "the partner's kernel took " << at_partner.room << " bytes at most; the sender still holds "
              << at_sender.unacked << "\n";

  // The queue card, its title first; the history's newest row, by its name.
  auto card_says = [&](const std::string& title) {
    return find_label(ctrl().main_shot(), Box{250, 95, 600, 135}, title, Family::Bold, 16.f, TEXT).has_value();
  };
  auto card_note = [&](const Picture& p, std::string_view text) {
    return find_label(p, Box{250, 140, 720, 195}, std::string(text), Family::Ui, 12.5f, HINT).has_value();
  };
  auto row_name = [&](Program& p) {
    return find_label(p.main_shot(), Box{290, 95, 640, 290}, "held.bin", Family::Bold, 14.f, TEXT);
  };
  // The row's line under its bar, and its state's pill.
  auto row_line = [](const Picture& p, const Box& name, std::string_view text, Rgb fg) {
    return find_label(p, Box{250, name.y1 + 30, 760, name.y1 + 75}, std::string(text), Family::Ui, 12.5f, fg);
  };
  auto row_pill = [](const Picture& p, const Box& name, const std::string& text, Rgb fg) {
    return find_label(p, Box{780, name.y0 - 12, 960, name.y1 + 12}, text, Family::Bold, 11.f, fg).has_value();
  };
  std::optional<Box> name;
  ASSERT_TRUE(eventually([&] { return (name = row_name(ctrl())).has_value(); }, 3s) ||
              (keep(ctrl().main_shot(), "held-no-row"), false))
      << "no row of held.bin on the sender's Transfers page";
  if (whole_there) {
    // Nothing moves while the partner checks: its bar is full, and its
    // details give no speed and no time left.
    EXPECT_TRUE(eventually([&] { return row_line(ctrl().main_shot(), *name, CHECKING, ACCENT).has_value(); },
                           within(5000)))
        << "the row does not say that the partner has the whole file";
    const Picture checking = ctrl().main_shot();
    keep(checking, "held-checking");
    EXPECT_TRUE(card_says("Sending"));
    // A pause asked for now holds nothing of this file: the card says what
    // the row says, not that the last chunk is on its way.
    const Box buttons{600, 95, 960, 165};
    const auto pause = find_label(checking, buttons, "Pause", Family::Ui, 14.f, TEXT);
    EXPECT_TRUE(pause) << "no Pause on the queue card";
    if (pause) {
      click_on(c, main, *pause);
      EXPECT_TRUE(eventually([&] {
        const Picture p = ctrl().main_shot();
        return find_label(p, buttons, "Resume", Family::Ui, 14.f, TEXT).has_value() &&
               find_label(p, Box{250, 140, 720, 195}, std::string(CHECKING), Family::Ui, 12.5f, ACCENT).has_value();
      }, within(3000)) || (keep(ctrl().main_shot(), "held-checking-paused-card"), false))
          << "the paused card does not say that the partner checks the file";
      keep(ctrl().main_shot(), "held-checking-paused");
    }
    EXPECT_TRUE(row_pill(checking, *name, "IN PROGRESS", ACCENT));
    const auto details = find_label(checking, Box{295, name->y1, 780, name->y1 + 22}, "Sent  ·  48.0 MB of 48.0 MB",
                                    Family::Ui, 12.5f, MUTED);
    EXPECT_TRUE(details) << "the row does not count the whole file as gone";
    if (details) {
      const Box after{details->x1 + 6, details->y0 - 2, 780, details->y1 + 3};
      EXPECT_EQ(after.w() * after.h() - checking.count_near(after, CARD, 6), 0)
          << "the row says more after its sizes (a speed or a time left)";
    }
  } else {
    const Picture sending = ctrl().main_shot();
    keep(sending, "held-owed");
    EXPECT_FALSE(row_line(sending, *name, CHECKING, ACCENT)) << "the partner still lacks some of the file";
  }

  // The person cancels: the card ends at once rather than wait for the
  // partner, whose program may stay stopped for as long as anyone likes.
  const auto cancel = find_label(ctrl().main_shot(), Box{600, 95, 960, 165}, "Cancel", Family::Ui, 14.f, TEXT);
  ASSERT_TRUE(cancel) << "no Cancel on the queue card";
  click_on(c, main, *cancel);
  const auto cancelled_at = Clock::now();
  double took = -1;
  eventually([&] {
    if (!card_says("Send cancelled")) return false;
    took = ms_since(cancelled_at);
    return true;
  }, within(5000), 50ms);
  const Picture after = ctrl().main_shot();
  keep(after, "held-cancelled");
  ASSERT_GE(took, 0) << "the queue card still does not say the send was cancelled";
  RecordProperty("cancel_to_card_ms", std::to_string(int(took)));
  name = row_name(ctrl());
  ASSERT_TRUE(name) << "no row of held.bin after the cancel";
  EXPECT_TRUE(row_pill(after, *name, "FAILED", RED));
  const std::string kept_row = "transfer cancelled: the receiver had the whole file already and may keep it";
  const bool says_kept = card_note(after, CANCELLED_KEPT);
  const bool says_resumable = card_note(after, CANCELLED_RESUMABLE);
  EXPECT_NE(says_kept, says_resumable) << "the card must say one thing about what the partner has";
  EXPECT_EQ(says_kept, whole_there) << "the card disagrees with what the partner's kernel acknowledged";
  if (says_kept) {
    EXPECT_TRUE(row_line(after, *name, kept_row, RED)) << "the row does not say the partner may keep the file";
  } else {
    EXPECT_TRUE(row_line(after, *name, "transfer cancelled", RED)) << "the row does not say the send was cancelled";
    EXPECT_FALSE(row_line(after, *name, kept_row, RED));
  }
  // The history says what the row says.
  std::string history_line;
  {
    std::ifstream in(ctrl().dir() / "home" / "vlx" / "transfer-history.jsonl");
    for (std::string l; std::getline(in, l);)
      if (l.find(R"("name":"held.bin")") != std::string::npos) history_line = l;
  }
  EXPECT_NE(history_line.find(R"("status":"failed")"), std::string::npos) << history_line;
  EXPECT_EQ(history_line.find("may keep it") != std::string::npos, says_kept) << history_line;

  // The partner's program goes on, and ends with what the sender said.
  ASSERT_EQ(::kill(host().pid(), SIGCONT), 0);
  stopped = false;
  ASSERT_TRUE(show_page(host(), "Transfers")) << "no Transfers page on the partner";
  if (says_kept) {
    EXPECT_TRUE(eventually([&] { return fs::exists(got) && !partial_left(host().receive_dir()); }, within(30000),
                           100ms))
        << "the partner did not keep the file";
    EXPECT_EQ(vl_test::b3sum(got), want);
    std::vector<std::string> copies;
    for (const auto& e : fs::directory_iterator(host().receive_dir()))
      if (e.path().filename().string().rfind("held", 0) == 0) copies.push_back(e.path().filename().string());
    EXPECT_EQ(copies, std::vector<std::string>{"held.bin"}) << "the partner should hold exactly one copy";
    std::optional<Box> theirs;
    EXPECT_TRUE(eventually([&] {
      theirs = row_name(host());
      return theirs && row_pill(host().main_shot(), *theirs, "VERIFIED", GREEN);
    }, within(5000))) << "the partner's row does not read VERIFIED";
  } else {
    // The partner's program reads what it holds, then finds the connection
    // reset, and keeps its part for a send that resumes.
    std::optional<Box> theirs;
    EXPECT_TRUE(eventually([&] {
      theirs = row_name(host());
      const Picture p = host().main_shot();
      return theirs && row_pill(p, *theirs, "PAUSED", AMBER) &&
             row_line(p, *theirs, "Connection dropped — connect again to resume from here", AMBER);
    }, within(10000))) << "the partner's row does not read as a send to resume";
    EXPECT_FALSE(fs::exists(got)) << "the partner placed a file the sender said it lacked";
    EXPECT_TRUE(partial_left(host().receive_dir())) << "the partner kept no part to resume from";
  }
  keep(host().main_shot(), "held-partner-goes-on");
  keep(ctrl().main_shot(), "held-sender-at-the-end");
}

// The controlling person gives up while the partner is still deciding:
// Cancel on the connecting screen closes the window and its connection, the
// partner's dialog goes with it, and nothing on the partner's screen then
// says that anyone is in control of it.
TEST_F(RemoteControl, CancelWhileThePartnerDecidesTakesTheirDialogAway) {
  ASSERT_TRUE(eventually([&] { return ready(host()) && ready(ctrl()); }, 20s)) << "a program never became ready";
  XScreen& c = w().controller;
  Connected asked;
  const auto dialog = ask_for_control(ctrl(), host(), HOST_ADDR, SESSION_X, SESSION_Y, asked);
  if (asked.unavailable) GTEST_SKIP() << "the session window is not built in this tree";
  ASSERT_TRUE(asked.window) << asked.failure;
  SessionWindow waiting(ctrl(), *asked.window);
  ASSERT_TRUE(dialog) << asked.failure;
  keep(host().main_shot(), "cancel-partner-asked");
  std::optional<Box> cancel;
  ASSERT_TRUE(eventually([&] { return (cancel = waiting.cancel_button()).has_value(); }, 3s) ||
              (keep(waiting.shot(), "cancel-no-button"), false))
      << "no Cancel on the connecting screen";
  keep(waiting.shot(), "cancel-connecting-screen");
  c.click(*asked.window, (cancel->x0 + cancel->x1) / 2, (cancel->y0 + cancel->y1) / 2);
  const auto t0 = Clock::now();
  EXPECT_TRUE(eventually([&] { return c.gone(*asked.window); }, 3s)) << "the session window stayed";
  double dialog_gone = -1;
  eventually([&] {
    if (approval_dialog(host())) return false;
    dialog_gone = ms_since(t0);
    return true;
  }, std::chrono::milliseconds(int(3000 * SLOWER)), 20ms);
  keep(host().main_shot(), "cancel-partner-after");
  ASSERT_GE(dialog_gone, 0) << "the partner's dialog stayed after Cancel";
  RecordProperty("cancel_to_dialog_gone_ms", std::to_string(int(dialog_gone)));
  // The toast says how the request ended, and never that the caller is in control.
  const Box toast{560, 640, 980, 900};
  EXPECT_TRUE(eventually([&] {
    return find_label(host().main_shot(), toast, "cancelled by the caller", Family::Ui, 12.5f, MUTED).has_value();
  }, 3s)) << "the toast does not say the request was cancelled";
  keep(host().main_shot(), "cancel-partner-toast");
  std::this_thread::sleep_for(std::chrono::milliseconds(int(500 * SLOWER)));
  const Picture after = host().main_shot();
  EXPECT_FALSE(find_label(after, toast, "is now controlling this computer", Family::Bold, 14.f));
  EXPECT_FALSE(banner_shown(host()));
  EXPECT_FALSE(approval_dialog(host()));
}

TEST_F(RemoteControl, AcceptedSessionShowsTheControlledScreenWithTheSameCodeOnBothSides) {
  if (!w().opened) live();
  if (!w().skip.empty()) GTEST_SKIP() << w().skip;
  ASSERT_TRUE(w().opened);
  const Opened& o = *w().opened;
  EXPECT_EQ(o.host_code.size(), 5u) << o.host_code;
  EXPECT_EQ(o.ctrl_code, o.host_code);
  // The controller could compare the code before the partner accepted.
  EXPECT_EQ(o.waiting_code, o.host_code);
  EXPECT_GE(o.psnr_db, 30.0);
  EXPECT_GE(o.accept_to_picture_ms, 0) << "no picture within 8 s";
  EXPECT_LE(o.accept_to_picture_ms, PICTURE_MS);
  // The controlled side shows whom it is controlled by.
  EXPECT_TRUE(banner_shown(host()));
  RecordProperty("accept_to_picture_ms", std::to_string(int(o.accept_to_picture_ms)));
}

// The session's picture is the left monitor, fitted into the 1280 × 800 window.
Placed left_monitor() { return fitted(1280, 800, MONITOR_W, HOST_H); }

// The window box showing remote pixels [rx0, rx1) × [ry0, ry1), shrunk so
// that no pixel of it blends with the neighbours.
Box window_box(const Placed& at, int rx0, int ry0, int rx1, int ry1, int width, int height) {
  const double sx = at.w / width, sy = at.h / height;
  return Box{int(std::ceil(at.x + rx0 * sx)) + 1, int(std::ceil(at.y + ry0 * sy)) + 1, int(at.x + rx1 * sx) - 1,
             int(at.y + ry1 * sy) - 1};
}

bool all_near(const Picture& p, Rgb c, int tol) {
  return p.ok() && p.count_near(Box{0, 0, p.width(), p.height()}, c, tol) == p.width() * p.height();
}

TEST_F(RemoteControl, ChangedBlockArrivesWithin500ms) {
  if (!live()) GTEST_SKIP() << w().skip;
  const Placed at = left_monitor();
  std::vector<double> took;
  const uint32_t colours[] = {0xFF2050, 0x20FF50, 0x2050FF, 0xFFFF20, 0x20FFFF};
  for (int i = 0; i < 5; ++i) {
    // A different block each time, inside the probe.
    const int bx = 2 + 2 * i, by = 3 + i;
    const Box where = window_box(at, bx * 64, by * 64, bx * 64 + 64, by * 64 + 64, MONITOR_W, HOST_H);
    probe().fill(bx * 64, by * 64, 64, 64, colours[i]);
    const auto t0 = Clock::now();
    const bool arrived = eventually([&] { return all_near(session().shot(where), rgb(colours[i]), 2); }, 3s, 5ms);
    EXPECT_TRUE(arrived) << "block " << bx << "," << by;
    if (arrived) took.push_back(ms_since(t0));
  }
  keep(session().shot(), "changed-blocks");
  ASSERT_FALSE(took.empty());
  std::sort(took.begin(), took.end());
  for (double t : took) EXPECT_LE(t, BLOCK_MS);
  RecordProperty("block_median_ms", std::to_string(int(took[took.size() / 2])));
  // The blocks as painted at first, for the checks after this one.
  for (int i = 0; i < 5; ++i) {
    const int bx = 2 + 2 * i, by = 3 + i;
    probe().fill(bx * 64, by * 64, 64, 64, XProbe::block_colour(bx, by));
  }
}

TEST_F(RemoteControl, PointerIsDrawnWhereItWasMoved) {
  if (!live()) GTEST_SKIP() << w().skip;
  const Placed at = left_monitor();
  probe().show_cursor(24, 0xFF00FF, 0, 0);
  const Window win = session().id();
  w().controller.focus(win);
  for (auto [rx, ry] : {std::pair{300, 400}, std::pair{640, 800}}) {
    const int wx = at.window_x(rx, MONITOR_W), wy = at.window_y(ry, HOST_H);
    w().controller.move_pointer(win, wx, wy);
    // The cursor's square, 24 remote pixels from the hot spot down and right.
    const Box square = window_box(at, rx + 2, ry + 2, rx + 22, ry + 22, MONITOR_W, HOST_H);
    EXPECT_TRUE(eventually([&] { return all_near(session().shot(square), rgb(0xFF00FF), 40); }, 3s))
        << "no pointer drawn at " << rx << "," << ry;
  }
  keep(session().shot(), "pointer");
  // Only at its last place: the first square shows the block again.
  const Box old = window_box(at, 302, 402, 322, 422, MONITOR_W, HOST_H);
  EXPECT_TRUE(eventually([&] { return all_near(session().shot(old), rgb(XProbe::pixel(310, 410)), 3); }, 3s));
  probe().hide_cursor();
}

// Keysyms of the key presses in the log, without the modifiers.
std::vector<unsigned long> typed(const std::vector<ProbeEvent>& ev) {
  std::vector<unsigned long> out;
  for (const auto& e : ev)
    if (e.kind == ProbeEvent::KeyDown && !IsModifierKey(e.keysym)) out.push_back(e.keysym);
  return out;
}

bool has(const std::vector<ProbeEvent>& ev, ProbeEvent::Kind k, unsigned button, int x, int y, int tol = 1) {
  for (const auto& e : ev)
    if (e.kind == k && e.button == button && std::abs(e.x - x) <= tol && std::abs(e.y - y) <= tol) return true;
  return false;
}

std::string describe(const std::vector<ProbeEvent>& ev) {
  std::string out;
  const char* names[] = {"KeyDown", "KeyUp", "ButtonDown", "ButtonUp", "Motion"};
  for (const auto& e : ev) {
    out += std::string(" ") + names[e.kind];
    if (e.kind <= ProbeEvent::KeyUp) {
      out += "(" + keysym_name(e.keysym) + ")";
    } else {
      out += "(" + std::to_string(e.button) + "@" + std::to_string(e.x) + "," + std::to_string(e.y) + ")";
    }
  }
  return out;
}

TEST_F(RemoteControl, ClicksMotionAndWheelReachTheProbeAtTheMappedPixels) {
  if (!live()) GTEST_SKIP() << w().skip;
  const Placed at = left_monitor();
  const Window win = session().id();
  XScreen& c = w().controller;
  c.focus(win);
  probe().focus();
  for (auto [rx, ry, button] : {std::tuple{100, 100, 1}, std::tuple{700, 900, 3}, std::tuple{850, 60, 2}}) {
    const int wx = at.window_x(rx, MONITOR_W), wy = at.window_y(ry, HOST_H);
    const int ex = at.map_x(wx, MONITOR_W), ey = at.map_y(wy, HOST_H);
    probe().clear_events();
    c.move_pointer(win, wx, wy);
    EXPECT_TRUE(probe().wait_for([&](const auto& ev) { return has(ev, ProbeEvent::Motion, 0, ex, ey); }))
        << "motion to " << ex << "," << ey << ":" << describe(probe().events());
    c.xdo({"click", std::to_string(button)});
    EXPECT_TRUE(probe().wait_for([&, button = button](const auto& ev) {
      return has(ev, ProbeEvent::ButtonDown, unsigned(button), ex, ey) &&
             has(ev, ProbeEvent::ButtonUp, unsigned(button), ex, ey);
    })) << "button " << button << " at " << ex << "," << ey << ":" << describe(probe().events());
  }
  // The wheel, one notch each way, where the pointer is.
  const int wx = at.window_x(400, MONITOR_W), wy = at.window_y(500, HOST_H);
  const int ex = at.map_x(wx, MONITOR_W), ey = at.map_y(wy, HOST_H);
  c.move_pointer(win, wx, wy);
  std::this_thread::sleep_for(200ms);
  probe().clear_events();
  c.xdo({"click", "4"});
  c.xdo({"click", "5"});
  EXPECT_TRUE(probe().wait_for([&](const auto& ev) {
    return has(ev, ProbeEvent::ButtonDown, 4, ex, ey) && has(ev, ProbeEvent::ButtonDown, 5, ex, ey);
  })) << describe(probe().events());
  std::string held;
  EXPECT_TRUE(eventually([&] { return w().controlled.nothing_pressed(&held); }, 2s)) << held;
}

TEST_F(RemoteControl, TypingReachesTheProbeWithTheRightKeysyms) {
  if (!live()) GTEST_SKIP() << w().skip;
  const Window win = session().id();
  XScreen& c = w().controller;
  const Placed at = left_monitor();
  c.move_pointer(win, at.window_x(200, MONITOR_W), at.window_y(200, HOST_H));
  c.focus(win);
  probe().focus();
  probe().clear_events();
  c.xdo({"type", "--delay", "60", "Hello1"});
  const std::vector<unsigned long> hello = {XK_H, XK_e, XK_l, XK_l, XK_o, XK_1};
  EXPECT_TRUE(probe().wait_for([&](const auto& ev) { return typed(ev).size() >= hello.size(); }, 5s));
  const auto ev = probe().events();
  EXPECT_EQ(typed(ev), hello) << describe(ev);
  // Shift went down before the H and up after it.
  bool shift_down = false, shift_up = false;
  for (const auto& e : ev) {
    if (e.kind == ProbeEvent::KeyDown && (e.keysym == XK_Shift_L || e.keysym == XK_Shift_R)) shift_down = true;
    if (e.kind == ProbeEvent::KeyUp && (e.keysym == XK_Shift_L || e.keysym == XK_Shift_R)) shift_up = shift_down;
  }
  EXPECT_TRUE(shift_down && shift_up) << describe(ev);

  // A word in Cyrillic: each letter arrives as its keysym, the legacy one or
  // the Unicode one.
  probe().clear_events();
  // As a person with a Russian layout has them: without the letters in the
  // keymap, xdotool lends itself a keycode per letter and takes it back 80 ms
  // later, and a window that reads the event after that (a sanitizer build
  // under load) finds no letter on that key.
  c.run({"xmodmap", "-e", "keycode any = Cyrillic_em", "-e", "keycode any = Cyrillic_i", "-e",
         "keycode any = Cyrillic_er"});
  c.xdo({"type", "--delay", "80", "мир"});
  const std::vector<std::pair<unsigned long, unsigned long>> mir = {
      {XK_Cyrillic_em, 0x100043C}, {XK_Cyrillic_i, 0x1000438}, {XK_Cyrillic_er, 0x1000440}};
  probe().wait_for([&](const auto& e) { return typed(e).size() >= mir.size(); }, 4s);
  const auto letters = typed(probe().events());
  bool same = letters.size() == mir.size();
  for (size_t i = 0; same && i < mir.size(); ++i) same = letters[i] == mir[i].first || letters[i] == mir[i].second;
  EXPECT_TRUE(same) << "typed мир, the probe got:" << describe(probe().events());
  std::string held;
  EXPECT_TRUE(eventually([&] { return w().controlled.nothing_pressed(&held); }, 2s)) << held;
}

TEST_F(RemoteControl, FocusLossWithShiftAndAButtonHeldReleasesBoth) {
  if (!live()) GTEST_SKIP() << w().skip;
  const Window win = session().id();
  XScreen& c = w().controller;
  const Placed at = left_monitor();
  c.focus(win);
  probe().focus();
  c.move_pointer(win, at.window_x(480, MONITOR_W), at.window_y(480, HOST_H));
  std::this_thread::sleep_for(200ms);
  probe().clear_events();
  c.xdo({"keydown", "shift"});
  c.xdo({"mousedown", "1"});
  auto count = [](const std::vector<ProbeEvent>& ev, ProbeEvent::Kind k, unsigned long keysym, unsigned button) {
    return std::count_if(ev.begin(), ev.end(), [&](const ProbeEvent& e) {
      return e.kind == k && (k <= ProbeEvent::KeyUp ? (e.keysym == keysym) : e.button == button);
    });
  };
  EXPECT_TRUE(probe().wait_for([&](const auto& ev) {
    return count(ev, ProbeEvent::KeyDown, XK_Shift_L, 0) + count(ev, ProbeEvent::KeyDown, XK_Shift_R, 0) > 0 &&
           count(ev, ProbeEvent::ButtonDown, 0, 1) == 1;
  })) << describe(probe().events());
  // The main window takes the keyboard: the session window lost it.
  c.focus(ctrl().main_window());
  EXPECT_TRUE(probe().wait_for([&](const auto& ev) {
    return count(ev, ProbeEvent::KeyUp, XK_Shift_L, 0) + count(ev, ProbeEvent::KeyUp, XK_Shift_R, 0) > 0 &&
           count(ev, ProbeEvent::ButtonUp, 0, 1) == 1;
  })) << describe(probe().events());
  std::string held;
  EXPECT_TRUE(eventually([&] { return w().controlled.nothing_pressed(&held); }, 2s)) << held;
  // Letting go on this side afterwards sends nothing more.
  c.xdo({"mouseup", "1"});
  c.xdo({"keyup", "shift"});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count(probe().events(), ProbeEvent::ButtonUp, 0, 1), 1) << describe(probe().events());
  c.focus(win);
}

// The toolbar's commands from its right edge: Disconnect, Files, Full
// screen, the size mode, Ctrl+Alt+Del, Win, and the monitor picker.
enum Tool { DISCONNECT, FILES, FULL_SCREEN, SIZE_MODE, CTRL_ALT_DEL, WIN, MONITOR };

Window owner_of_clipboard(XScreen& s) {
  return XGetSelectionOwner(s.dpy(), XInternAtom(s.dpy(), "CLIPBOARD", False));
}

TEST_F(RemoteControl, ClipboardTextCrossesEitherWayWithinASecondOnce) {
  if (!live()) GTEST_SKIP() << w().skip;
  XScreen& c = w().controller;
  XScreen& h = w().controlled;
  c.focus(session().id());
  std::this_thread::sleep_for(300ms);
  struct Case {
    XScreen& from;
    XScreen& to;
    std::string text, arrives;
  };
  // Line ends arrive as LF, the convention of the X11 clipboard; a lone CR stays.
  const Case cases[] = {{c, h, "from the controller\nline two", "from the controller\nline two"},
                        {h, c, "from the host\r\nend\rmid", "from the host\nend\rmid"},
                        {c, h, "Grüße, мир", "Grüße, мир"}};
  for (const auto& k : cases) {
    k.from.set_clipboard(k.text);
    const Window source = owner_of_clipboard(k.from);
    const auto t0 = Clock::now();
    double took = -1;
    eventually([&] {
      if (k.to.clipboard() != k.arrives) return false;
      took = ms_since(t0);
      return true;
    }, 3s, 20ms);
    EXPECT_GE(took, 0) << "never arrived: " << k.text << " (got '" << k.to.clipboard() << "')";
    EXPECT_LE(took, CLIPBOARD_MS) << k.text;
    // Once: the text does not come back to take the clipboard from its source.
    const Window arrived_owner = owner_of_clipboard(k.to);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(owner_of_clipboard(k.from), source) << k.text;
    EXPECT_EQ(owner_of_clipboard(k.to), arrived_owner) << k.text;
    EXPECT_EQ(k.from.clipboard(), k.text);
  }
}

TEST_F(RemoteControl, TheSecondScreenShowsThatMonitorAndClicksLandOffsetByItsOrigin) {
  if (!live()) GTEST_SKIP() << w().skip;
  XScreen& c = w().controller;
  const Window win = session().id();
  // Blocks of their own on the right monitor, over the program's window.
  setenv("DISPLAY", w().controlled.name().c_str(), 1);
  XProbe right(MONITOR_W, 0, MONITOR_W, HOST_H);
  c.focus(win);
  auto pick = [&](const std::string& label) {
    const auto tools = session().tool_buttons();
    if (tools.size() <= MONITOR) return false;
    const Box combo = tools[MONITOR];
    c.click(win, (combo.x0 + combo.x1) / 2, (combo.y0 + combo.y1) / 2);
    std::optional<Box> line;
    eventually([&] {
      const Picture p = session().shot();
      line = find_label(p, Box{combo.x0 - 40, combo.y1, combo.x1 + 40, combo.y1 + 120}, label, Family::Ui, 13.f);
      return line.has_value();
    }, 3s);
    if (!line) return false;
    c.click(win, (line->x0 + line->x1) / 2, (line->y0 + line->y1) / 2);
    return true;
  };
  ASSERT_TRUE(pick("Screen 2 · 960×1080")) << "no monitor picker with a second screen";
  const Placed at = left_monitor();  // the same size as the left one
  const Box inner{int(std::ceil(at.x)) + 1, int(std::ceil(at.y)) + 1, int(at.x + at.w) - 1, int(at.y + at.h) - 1};
  double db = 0;
  EXPECT_TRUE(eventually([&] {
    const Picture display = w().controlled.root_shot().crop(Box{MONITOR_W, 0, HOST_W, HOST_H});
    db = psnr(session().shot().crop(inner), resample(display, at.x, at.y, at.w, at.h, inner));
    return db >= 30;
  }, 5s)) << "PSNR " << db;
  keep(session().shot(), "second-screen");
  // A click on the second screen lands at the monitor's origin plus the
  // mapped pixel.
  right.focus();
  for (auto [rx, ry] : {std::pair{100, 200}, std::pair{800, 1000}}) {
    const int wx = at.window_x(rx, MONITOR_W), wy = at.window_y(ry, HOST_H);
    const int ex = MONITOR_W + at.map_x(wx, MONITOR_W), ey = at.map_y(wy, HOST_H);
    right.clear_events();
    c.click(win, wx, wy);
    EXPECT_TRUE(right.wait_for([&](const auto& ev) { return has(ev, ProbeEvent::ButtonDown, 1, ex, ey); }))
        << "click for " << ex << "," << ey << ":" << describe(right.events());
  }
  EXPECT_TRUE(pick("Screen 1 · 960×1080"));
  EXPECT_TRUE(eventually([&] {
    const Picture display = w().controlled.root_shot().crop(Box{0, 0, MONITOR_W, HOST_H});
    return psnr(session().shot().crop(inner), resample(display, at.x, at.y, at.w, at.h, inner)) >= 30;
  }, 5s));
  probe().focus();
}

TEST_F(RemoteControl, ActualSizeShowsTheScreenPixelForPixel) {
  if (!live()) GTEST_SKIP() << w().skip;
  XScreen& c = w().controller;
  const Window win = session().id();
  const auto tools = session().tool_buttons();
  ASSERT_GT(tools.size(), size_t(SIZE_MODE));
  c.click(win, (tools[SIZE_MODE].x0 + tools[SIZE_MODE].x1) / 2, 24);
  // The pointer in the middle of the picture's area shows the picture's
  // middle: window rows 48.. are screen rows 164..
  c.move_pointer(win, 640, TOOLBAR + (800 - TOOLBAR) / 2);
  const int left = (1280 - MONITOR_W) / 2, top = TOOLBAR - (HOST_H - (800 - TOOLBAR)) / 2;
  const Box shown{left, TOOLBAR, left + PROBE_W, 800};
  const Box screen{0, TOOLBAR - top, PROBE_W, 800 - top};
  Difference d;
  EXPECT_TRUE(eventually([&] {
    d = differ(session().shot().crop(shown), w().controlled.root_shot().crop(screen));
    return d.count == 0;
  }, 5s)) << d.count << " pixels differ, the first at " << d.x << "," << d.y;
  // With the pointer away from the window the picture stays centred.
  c.xdo({"mousemove", "5", "5"});
  std::this_thread::sleep_for(300ms);
  d = differ(session().shot().crop(shown), w().controlled.root_shot().crop(screen));
  EXPECT_EQ(d.count, 0) << "the picture moved when the pointer left the window; first difference at " << d.x << ","
                        << d.y;
  keep(session().shot(), "actual-size");
  c.click(win, (tools[SIZE_MODE].x0 + tools[SIZE_MODE].x1) / 2, 24);
  EXPECT_TRUE(eventually([&] { return session().picture_box().w() < 700; }, 3s)) << "back to fit";
}

// Two people over a line of 400 kbit/s each way, three uploads from the
// files panel on it: what the user types reaches the controlled computer
// within seconds, the picture keeps following the screen, the uploads still
// use the line, and they arrive whole once it is fast again. It runs before
// the checks that upload over the fast link: after those, the kernel's
// congestion control would first send a burst at their speed, and its loss
// on the slow line takes TCP seconds to repair, before any of this
// program's bytes that follow.
// What waits in front of a key is at most about a second of file data and
// what TCP has in flight; the line drops what overflows its queue, and
// TCP's repairs take a few seconds more (5-8 s seen here). Without the
// bound, the key waited behind megabytes: minutes.
constexpr double SLOW_LINE_MS = 20'000;
constexpr double SLOW_KEY_MEDIAN_MS = 5000 * SLOWER, SLOW_KEY_MOST_MS = 10'000 * SLOWER;
TEST_F(RemoteControl, TypingAndThePictureGoOnWhileUploadsFillASlowLine) {
  if (!live()) GTEST_SKIP() << w().skip;
  XScreen& c = w().controller;
  const Window win = session().id();
  const fs::path out = ctrl().dir() / "out" / "slow";
  const std::pair<const char*, size_t> files[] = {{"two.bin", 2'000'000}, {"three.bin", 3'000'000},
                                                  {"four.bin", 4'000'000}};
  std::vector<fs::path> picked;
  std::vector<std::string> want;
  for (const auto& [name, size] : files) {
    picked.push_back(out / name);
    write_random(picked.back(), size, 40 + picked.size());
    want.push_back(vl_test::b3sum(picked.back()));
  }
  std::optional<SlowLink> up(std::in_place, w().ctrl_ns, "400kbit"), down(std::in_place, w().host_ns, "400kbit");
  ASSERT_EQ(up->added, 0) << "the link could not be slowed";
  ASSERT_EQ(down->added, 0) << "the link could not be slowed";

  ctrl().will_pick(picked);
  auto send_button = [&] {
    return find_label(session().shot(), Box{1280 - 340, TOOLBAR, 1280, 300}, "Send files…", Family::Ui, 14.f);
  };
  std::optional<Box> send = send_button();
  const auto tools = session().tool_buttons();
  ASSERT_GT(tools.size(), size_t(FILES));
  const bool opened = !send;
  if (opened) {  // the files panel, unless an earlier check left it open
    c.click(win, (tools[FILES].x0 + tools[FILES].x1) / 2, 24);
    ASSERT_TRUE(eventually([&] {
      send = send_button();
      return send.has_value();
    }, within(3000))) << "no files panel";
  }
  c.click(win, (send->x0 + send->x1) / 2, (send->y0 + send->y1) / 2);
  ASSERT_TRUE(eventually([&] { return partial_left(host().receive_dir()); }, within(20000), 100ms))
      << "no upload started";
  // Long enough for the senders to queue all they may.
  std::this_thread::sleep_for(3s);
  const uint64_t in_before = bytes_in(w().host_ns);
  const auto slow_since = Clock::now();

  const Placed at = fitted(1280, 800, MONITOR_W, HOST_H, 340);
  c.move_pointer(win, at.window_x(200, MONITOR_W), at.window_y(200, HOST_H));
  c.focus(win);
  probe().focus();
  probe().clear_events();
  // One key every 2 s, as a person types now and then beside the files,
  // and how long each takes to reach the host's window.
  const std::vector<unsigned long> word = {XK_s, XK_l, XK_o, XK_w, XK_k, XK_e, XK_y, XK_s};
  const std::string letters = "slowkeys";
  std::vector<Clock::time_point> sent, got;
  const auto typing = Clock::now();
  while (got.size() < word.size() && Clock::now() < typing + 2s * word.size() + 20s) {
    if (sent.size() < word.size() && Clock::now() >= typing + 2s * sent.size()) {
      sent.push_back(Clock::now());
      c.xdo({"type", letters.substr(sent.size() - 1, 1)});
    }
    const size_t have = typed(probe().events()).size();
    while (got.size() < std::min(have, sent.size())) got.push_back(Clock::now());
    std::this_thread::sleep_for(10ms);
  }
  std::vector<double> waits;
  std::string shown;
  for (size_t i = 0; i < got.size(); ++i) {
    waits.push_back(std::chrono::duration<double, std::milli>(got[i] - sent[i]).count());
    shown += " " + std::to_string(int(waits.back()));
  }
  EXPECT_EQ(got.size(), word.size()) << "keys missing; those that came took" << shown << " ms";
  EXPECT_EQ(typed(probe().events()), word) << describe(probe().events());
  if (!waits.empty()) {
    std::sort(waits.begin(), waits.end());
    const double median = waits[(waits.size() - 1) / 2] / 2 + waits[waits.size() / 2] / 2;
    // The aim is a median of a second and none over two. On a quiet machine
    // the median is 1.3-1.6 s, and the first key, typed 3 s into the
    // uploads, takes about 4 s (up to 4.8 s seen); with the whole test
    // suite running beside it, keys took up to 6 s (median 3.3 s). The
    // line's own queue and TCP's repairs of its drops are beyond what this
    // program bounds, so these bounds only catch keys that wait behind
    // megabytes of file data (minutes); the bound on file data itself is
    // checked through a proxy whose timing is the test's own
    // (`SlowLink.KeysTypedSteadilyDuringThreeUploadsArriveWithinASecond`).
    EXPECT_LE(median, SLOW_KEY_MEDIAN_MS) << "keys took" << shown << " ms";
    EXPECT_LE(waits.back(), SLOW_KEY_MOST_MS) << "keys took" << shown << " ms";
    RecordProperty("slow_line_key_median_ms", std::to_string(int(median)));
    RecordProperty("slow_line_key_most_ms", std::to_string(int(waits.back())));
  }

  // Two changes of the screen one after the other: each reaches the window,
  // so the picture goes on rather than showing one last change.
  const int bx = 10, by = 12;
  std::vector<double> took;
  for (const uint32_t colour : {0xE040C0u, 0x40C0E0u}) {
    probe().fill(bx * 64, by * 64, 64, 64, colour);
    const auto t0 = Clock::now();
    const bool shown = eventually([&] {
      const Picture p = session().shot();
      return p.ok() && p.count_near(Box{0, TOOLBAR, p.width(), p.height()}, rgb(colour), 2) > 1000;
    }, 40s, 20ms);
    EXPECT_TRUE(shown) << "the change to " << std::hex << colour << " never showed";
    took.push_back(ms_since(t0));
    EXPECT_LE(took.back(), SLOW_LINE_MS) << "a change of the screen took " << took.back() << " ms";
  }
  keep(session().shot(), "slow-line");
  probe().fill(bx * 64, by * 64, 64, 64, XProbe::block_colour(bx, by));
  RecordProperty("slow_line_picture_ms", std::to_string(int(*std::max_element(took.begin(), took.end()))));

  // The uploads used the line meanwhile: at least half of what it takes,
  // with TCP's pauses to repair what the line dropped.
  const double secs = ms_since(slow_since) / 1000;
  const double took_in = double(bytes_in(w().host_ns) - in_before);
  EXPECT_GE(took_in, 50'000.0 / 2 * secs) << took_in << " bytes in " << secs << " s";
  RecordProperty("slow_line_carried_bytes_per_s", std::to_string(int(took_in / secs)));

  up.reset();
  down.reset();
  for (size_t i = 0; i < picked.size(); ++i) {
    const fs::path got = host().receive_dir() / picked[i].filename();
    EXPECT_TRUE(eventually([&] { return fs::exists(got) && !partial_left(host().receive_dir()); }, within(60000), 100ms))
        << got << " never arrived";
    EXPECT_EQ(vl_test::b3sum(got), want[i]) << got;
  }
  for (const auto& e : fs::directory_iterator(host().receive_dir())) fs::remove_all(e.path());
  fs::remove_all(out);
  if (opened) {
    c.click(win, (tools[FILES].x0 + tools[FILES].x1) / 2, 24);
    EXPECT_TRUE(eventually([&] { return !send_button(); }, within(3000))) << "the files panel stayed";
  }
  probe().focus();
}

TEST_F(RemoteControl, FilesPanelSends100MiBThatArriveWhole) {
  if (!live()) GTEST_SKIP() << w().skip;
  XScreen& c = w().controller;
  const Window win = session().id();
  const fs::path big = ctrl().dir() / "out" / "big.bin";
  write_random(big, size_t(100) << 20, 22);
  const std::string want = vl_test::b3sum(big);
  ctrl().will_pick({big});
  const auto tools = session().tool_buttons();
  ASSERT_GT(tools.size(), size_t(FILES));
  c.click(win, (tools[FILES].x0 + tools[FILES].x1) / 2, 24);
  std::optional<Box> send;
  ASSERT_TRUE(eventually([&] {
    send = find_label(session().shot(), Box{1280 - 340, TOOLBAR, 1280, 300}, "Send files…", Family::Ui, 14.f);
    return send.has_value();
  }, 3s)) << "no files panel";
  keep(session().shot(), "files-panel");
  for (const char* name : {"big.bin", "big (1).bin"}) {
    const auto t0 = Clock::now();
    c.click(win, (send->x0 + send->x1) / 2, (send->y0 + send->y1) / 2);
    const fs::path got = host().receive_dir() / name;
    EXPECT_TRUE(eventually([&] { return fs::exists(got) && !partial_left(host().receive_dir()); }, 60s, 100ms))
        << name << " never arrived";
    const double secs = ms_since(t0) / 1000;
    EXPECT_EQ(vl_test::b3sum(got), want) << name;
    RecordProperty(std::string("upload_MBps_") + (name[3] == '.' ? "first" : "second"),
                   std::to_string(int(100 / secs)));
  }
  keep(session().shot(), "files-sent");
  EXPECT_FALSE(partial_left(host().receive_dir()));
  fs::remove(big);
  for (const auto& e : fs::directory_iterator(host().receive_dir())) fs::remove_all(e.path());
}

TEST_F(RemoteControl, AFilePushedFromTheBannerArrivesInTheControllersFolder) {
  if (!live()) GTEST_SKIP() << w().skip;
  XScreen& h = w().controlled;
  const fs::path gift = host().dir() / "out" / "gift.pdf";
  write_random(gift, 3'000'000, 5);
  host().will_pick({gift});
  const Picture p = host().main_shot();
  const auto menu = find_label(p, Box{500, 0, 980, 40}, "Send files", Family::Bold, 13.f);
  ASSERT_TRUE(menu) << "no Send files in the banner";
  h.click(host().main_window(), (menu->x0 + menu->x1) / 2, (menu->y0 + menu->y1) / 2);
  std::optional<Box> files;
  ASSERT_TRUE(eventually([&] {
    files = find_label(host().main_shot(), Box{500, 30, 980, 160}, "Files…", Family::Ui, 14.f);
    return files.has_value();
  }, 3s) || (keep(host().main_shot(), "banner-menu"), false)) << "no menu under Send files";
  keep(host().main_shot(), "banner-menu");
  h.click(host().main_window(), (files->x0 + files->x1) / 2, (files->y0 + files->y1) / 2);
  const fs::path got = ctrl().receive_dir() / "gift.pdf";
  EXPECT_TRUE(eventually([&] { return fs::exists(got) && !partial_left(ctrl().receive_dir()); }, 20s))
      << "nothing arrived in " << ctrl().receive_dir();
  EXPECT_EQ(vl_test::b3sum(got), vl_test::b3sum(gift));
  keep(session().shot(), "pushed-from-banner");
  keep(host().main_shot(), "banner-sent");
  probe().focus();
}

// The list under the banner's block while files go to the controlling
// person: the first four rows with their Cancel, the count of the rest and
// "Clear finished". A cancelled file stops on both sides and leaves no part
// behind; clearing takes the finished rows away. The link is slowed for the
// while, so that the large file is still on its way when Cancel is pressed.
TEST_F(RemoteControl, TheBannersListCancelsAPushOnBothSidesAndClearsFinishedRows) {
  if (!live()) GTEST_SKIP() << w().skip;
  XScreen& h = w().controlled;
  const Window mw = host().main_window();
  auto click_on = [&](const Box& b) { h.click(mw, (b.x0 + b.x1) / 2, (b.y0 + b.y1) / 2); };
  // The banner ends in its separator line; under its first row (40 high)
  // stand the listed files on their row fill, then the line with the count
  // of the rest and "Clear finished" (a link, about 25 high) and a gap of 8.
  auto bottom = [](const Picture& p) {
    for (int y = 39; y < p.height(); ++y)
      if (p.at(0, y) == rgb(0x1F2B42)) return y + 1;
    return 40;
  };
  auto rows = [&](const Picture& p) {  // the listed rows, by their fill left of their contents
    int n = 0;
    for (int y = 40, end = bottom(p); y < end; ++y) n += p.at(20, y) == CARD && !(p.at(20, y - 1) == CARD);
    return n;
  };
  auto row_label = [&](const std::string& text, float size, Rgb fg) {
    const Picture p = host().main_shot();
    return find_label(p, Box{16, 40, 400, std::max(bottom(p) - 36, 41)}, text, Family::Ui, size, fg);
  };
  auto foot_label = [&](const std::string& text, Family f, float size, Rgb fg) {
    const Picture p = host().main_shot();
    const int end = bottom(p);
    return find_label(p, Box{0, std::max(end - 36, 40), 600, end - 1}, text, f, size, fg);
  };
  auto clear_finished = [&] {
    const auto clear = foot_label("Clear finished", Family::Bold, 13.f, ACCENT);
    if (clear) click_on(*clear);
    return clear.has_value();
  };
  // Rows that earlier pushes left go first.
  if (clear_finished()) {
    EXPECT_TRUE(eventually([&] { return rows(host().main_shot()) == 0; }, within(3000)));
  }

  const fs::path out = host().dir() / "out" / "list";
  const std::vector<std::string> small = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"};
  for (const auto& n : small) write_random(out / n, 1000, 7);
  write_random(out / "big.bin", size_t(24) << 20, 8);
  host().will_pick({out / "a.txt", out / "big.bin", out / "b.txt", out / "c.txt", out / "d.txt", out / "e.txt"});
  std::optional<SlowLink> slow(std::in_place, w().host_ns, "8mbit");
  ASSERT_EQ(slow->added, 0) << "the link could not be slowed";

  const auto menu = find_label(host().main_shot(), Box{500, 0, 980, 40}, "Send files", Family::Bold, 13.f);
  ASSERT_TRUE(menu) << "no Send files in the banner";
  click_on(*menu);
  std::optional<Box> files;
  ASSERT_TRUE(eventually([&] {
    files = find_label(host().main_shot(), Box{500, 30, 980, 160}, "Files…", Family::Ui, 14.f);
    return files.has_value();
  }, within(3000))) << "no menu under Send files";
  // The menu hangs under its button rather than over it.
  EXPECT_GE(files->y0, menu->y1);
  click_on(*files);

  // The list opens with the first four rows and counts the other two.
  EXPECT_TRUE(eventually([&] { return rows(host().main_shot()) == 4; }, within(5000))) << "no list of the pushed files";
  EXPECT_TRUE(eventually([&] { return partial_left(ctrl().receive_dir()); }, within(10000))) << "big.bin never started";
  keep(host().main_shot(), "banner-list");
  const auto big = row_label("big.bin", 13.f, TEXT);
  ASSERT_TRUE(big) << "no row of big.bin";
  EXPECT_TRUE(row_label("a.txt", 13.f, TEXT));
  EXPECT_TRUE(foot_label("and 2 more", Family::Ui, 12.f, HINT));

  // Cancel on the big file's row: its button's fill at the row's right end.
  const Box cancel = host().main_shot().bounds_of(Box{700, big->y0 - 10, 980, big->y1 + 10}, WIDGET);
  ASSERT_GT(cancel.w(), 30) << "no Cancel on big.bin's row";
  click_on(cancel);
  EXPECT_TRUE(eventually([&] { return row_label("Cancelled", 12.f, HINT).has_value(); }, within(5000)))
      << "the row does not say it was cancelled";
  EXPECT_TRUE(eventually([&] { return !partial_left(ctrl().receive_dir()); }, within(10000)))
      << "the controller kept the cancelled file's part";
  EXPECT_FALSE(fs::exists(ctrl().receive_dir() / "big.bin"));
  for (const auto& n : small)
    EXPECT_TRUE(eventually([&] { return fs::exists(ctrl().receive_dir() / n); }, within(10000)))
        << n << " never arrived";
  slow.reset();
  // Every row has finished once no row offers its Cancel any more.
  EXPECT_TRUE(eventually([&] {
    const Picture p = host().main_shot();
    return p.bounds_of(Box{16, 40, 964, bottom(p)}, WIDGET).w() < 30;
  }, within(10000))) << "a row is still running";
  keep(host().main_shot(), "banner-cancelled");

  // Every row has finished: "Clear finished" empties the list, and the block
  // is one row again.
  ASSERT_TRUE(clear_finished()) << "no Clear finished";
  EXPECT_TRUE(eventually([&] { return bottom(host().main_shot()) == 40; }, within(3000))) << "the finished rows stayed";
  keep(host().main_shot(), "banner-cleared");
  EXPECT_FALSE(fs::exists(ctrl().receive_dir() / "big.bin"));
  for (const auto& n : small) fs::remove(ctrl().receive_dir() / n);
  probe().focus();
}

TEST_F(RemoteControl, DisconnectEndsBothSidesWithin300msWithNothingLeftPressed) {
  if (!live()) GTEST_SKIP() << w().skip;
  const Window win = session().id();
  XScreen& c = w().controller;
  const Placed at = left_monitor();
  c.focus(win);
  probe().focus();
  c.move_pointer(win, at.window_x(520, MONITOR_W), at.window_y(520, HOST_H));
  probe().clear_events();
  // Shift is down on the controlled display when Disconnect is pressed.
  c.xdo({"keydown", "shift"});
  EXPECT_TRUE(probe().wait_for([](const auto& ev) {
    return std::any_of(ev.begin(), ev.end(), [](const ProbeEvent& e) { return e.kind == ProbeEvent::KeyDown; });
  })) << describe(probe().events());
  const auto button = session().disconnect_button();
  ASSERT_TRUE(button) << "no Disconnect in the toolbar";
  c.move_pointer(win, (button->x0 + button->x1) / 2, (button->y0 + button->y1) / 2);
  std::this_thread::sleep_for(200ms);
  const auto t0 = Clock::now();
  c.xdo({"click", "1"});
  double window_gone = -1, banner_gone = -1;
  eventually([&] {
    if (window_gone < 0 && c.gone(win)) window_gone = ms_since(t0);
    if (banner_gone < 0 && !banner_shown(host())) banner_gone = ms_since(t0);
    return window_gone >= 0 && banner_gone >= 0;
  }, 5s, 5ms);
  c.xdo({"keyup", "shift"});
  EXPECT_GE(window_gone, 0) << "the session window stayed";
  EXPECT_GE(banner_gone, 0) << "the controlled banner stayed";
  EXPECT_LE(window_gone, END_MS);
  EXPECT_LE(banner_gone, END_MS);
  RecordProperty("disconnect_window_ms", std::to_string(int(window_gone)));
  RecordProperty("disconnect_banner_ms", std::to_string(int(banner_gone)));
  std::string held;
  EXPECT_TRUE(w().controlled.nothing_pressed(&held)) << held;
  const auto ev = probe().events();
  EXPECT_TRUE(std::any_of(ev.begin(), ev.end(), [](const ProbeEvent& e) { return e.kind == ProbeEvent::KeyUp; }))
      << describe(ev);
  w().session.reset();
  EXPECT_TRUE(host().running());
  EXPECT_TRUE(ctrl().running());
}

TEST_F(RemoteControl, CleanCloseByTheHostShowsTheSessionHasEnded) {
  if (!live()) GTEST_SKIP() << w().skip;
  const auto button = banner_disconnect(host());
  ASSERT_TRUE(button) << "no Disconnect in the controlled banner";
  // Held down, the button keeps its red: the one place that ends the
  // session must not look like any other button while it is pressed.
  XScreen& x = w().controlled;
  x.move_pointer(host().main_window(), (button->x0 + button->x1) / 2, (button->y0 + button->y1) / 2);
  std::this_thread::sleep_for(200ms);
  x.xdo({"mousedown", "1"});
  std::this_thread::sleep_for(300ms);
  const auto held = banner_disconnect(host());
  keep(host().main_shot(), "banner-disconnect-held");
  x.xdo({"mouseup", "1"});
  EXPECT_TRUE(held) << "the held Disconnect lost its red";
  double score = 0;
  EXPECT_TRUE(eventually([&] { return session().status_says("Session ended", "The session has ended.", &score); },
                         5s))
      << "best match " << score;
  keep(session().shot(), "ended-by-host");
  EXPECT_FALSE(session().status_says("Session ended", "The connection was lost:"));
  EXPECT_TRUE(eventually([&] { return !banner_shown(host()); }, 3s));
  // Back closes the window.
  const Picture p = session().shot();
  const Box back = p.bounds_of(Box{0, TOOLBAR + 1, p.width(), p.height()}, ACCENT);
  ASSERT_FALSE(back.empty());
  w().controller.click(session().id(), (back.x0 + back.x1) / 2, (back.y0 + back.y1) / 2);
  EXPECT_TRUE(eventually([&] { return w().controller.gone(session().id()); }, 3s));
  w().session.reset();
}

TEST_F(RemoteControl, KillingTheControlledProgramShowsTheConnectionWasLost) {
  if (!live()) GTEST_SKIP() << w().skip;
  // The person keeps working when the other computer goes.
  XScreen& c = w().controller;
  c.focus(session().id());
  std::atomic<bool> moving{true};
  std::thread mover([&] {
    const Placed at = left_monitor();
    for (int i = 0; moving; ++i) {
      c.move_pointer(session().id(), at.window_x(100 + (i % 20) * 30, MONITOR_W), at.window_y(300, HOST_H));
      std::this_thread::sleep_for(15ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  host().kill_hard();
  std::this_thread::sleep_for(300ms);
  moving = false;
  mover.join();
  double score = 0;
  EXPECT_TRUE(eventually([&] { return session().status_says("Session ended", "The connection was lost:", &score); },
                         10s))
      << "best match " << score;
  keep(session().shot(), "connection-lost");
  EXPECT_FALSE(session().status_says("Session ended", "The session has ended."));
  EXPECT_TRUE(ctrl().running());
  w().controller.close_window(session().id());
  EXPECT_TRUE(eventually([&] { return w().controller.gone(session().id()); }, 3s));
  w().session.reset();
  // The controlled computer starts again for whatever comes next.
  host().start();
  ASSERT_TRUE(host().show_main(HOST_WINDOW_X, 0));
  probe().focus();
}

// One controller and five controlled computers, each in a namespace of its
// own and on a display of its own, all linked to the controller's namespace.
class FiveSessions : public ::testing::Test {
 protected:
  static constexpr int N = 5;
  struct World {
    vl_test::TempDir dir;
    XScreen controller{1600, 1600};
    std::vector<std::unique_ptr<XScreen>> screens;
    NetNs ctrl_ns;
    std::vector<std::unique_ptr<NetNs>> host_ns;
    std::unique_ptr<Program> ctrl;
    std::vector<std::unique_ptr<Program>> hosts;
  };

  void SetUp() override {
    if (!namespaces_unavailable().empty()) GTEST_SKIP() << namespaces_unavailable();
    w_ = std::make_unique<World>();
    World& w = *w_;
    w.ctrl = std::make_unique<Program>(w.controller, w.ctrl_ns, w.dir / "ctrl", "desk-c");
    for (int k = 1; k <= N; ++k) {
      w.screens.push_back(std::make_unique<XScreen>(1024, 960));
      w.host_ns.push_back(std::make_unique<NetNs>());
      const std::string net = "10.250." + std::to_string(k) + ".";
      ASSERT_TRUE(link(w.ctrl_ns, net + "1/30", "vl" + std::to_string(k), *w.host_ns.back(), net + "2/30", "vl0"));
      w.hosts.push_back(std::make_unique<Program>(*w.screens.back(), *w.host_ns.back(),
                                                  w.dir / ("host" + std::to_string(k)), "desk-" + std::to_string(k)));
    }
    w.ctrl->start();
    for (auto& h : w.hosts) h->start();
    ASSERT_TRUE(w.ctrl->show_main(0, 0));
    w.controller.xdo({"windowsize", std::to_string(w.ctrl->main_window()), "980", "1500"});
    for (auto& h : w.hosts) ASSERT_TRUE(h->show_main(0, 0));
  }

  std::unique_ptr<World> w_;
};

TEST_F(FiveSessions, FiveHostsAtOnceThenAllClosedAtOnceAndEveryProgramStaysUp) {
  World& w = *w_;
  std::vector<SessionWindow> sessions;
  for (int k = 0; k < N; ++k) {
    Program& host = *w.hosts[size_t(k)];
    ASSERT_TRUE(eventually([&] { return host.main_shot().count(Box{260, 190, 590, 235}, ACCENT) > 20; }, 20s));
    Connected c = connect_people(*w.ctrl, host, "10.250." + std::to_string(k + 1) + ".2", 300 - 40 * k,
                                 600 + 40 * k);
    if (c.unavailable) GTEST_SKIP() << "the session window is not built in this tree";
    if (!c.failure.empty()) {
      auto [ww, wh] = w.controller.size(w.ctrl->main_window());
      auto [wx, wy] = w.controller.origin(w.ctrl->main_window());
      std::cerr << "main window " << ww << "x" << wh << "+" << wx << "+" << wy << " shot " << w.ctrl->main_shot().ok() << " running " << w.ctrl->running() << "\n" << w.ctrl->log() << "\n";
      keep(w.controller.root_shot(), "five-failed");
    }
    ASSERT_TRUE(c.window && c.failure.empty()) << "session " << k + 1 << ": " << c.failure;
    sessions.emplace_back(*w.ctrl, *c.window);
    ASSERT_TRUE(eventually([&] { return !sessions.back().picture_box().empty(); }, 5s))
        << "session " << k + 1 << " shows no picture";
  }
  // All five live at once, each showing its own partner's screen.
  for (int k = 0; k < N; ++k) {
    w.controller.raise(sessions[size_t(k)].id());
    const Placed at = fitted(1280, 800, 1024, 960);
    const Box inner{int(std::ceil(at.x)) + 1, int(std::ceil(at.y)) + 1, int(at.x + at.w) - 1, int(at.y + at.h) - 1};
    double db = 0;
    EXPECT_TRUE(eventually([&] {
      db = psnr(sessions[size_t(k)].shot().crop(inner), resample(w.screens[size_t(k)]->root_shot(), at.x, at.y, at.w,
                                                                  at.h, inner));
      return db >= 30;
    }, 5s)) << "session " << k + 1 << ": PSNR " << db;
    EXPECT_TRUE(banner_shown(*w.hosts[size_t(k)])) << k + 1;
  }
  keep(w.controller.root_shot(), "five-sessions");
  // The person closes every window at once.
  for (auto& s : sessions) w.controller.close_window(s.id());
  EXPECT_TRUE(eventually([&] {
    return std::all_of(sessions.begin(), sessions.end(), [&](SessionWindow& s) { return w.controller.gone(s.id()); });
  }, 5s)) << "a session window stayed";
  for (int k = 0; k < N; ++k)
    EXPECT_TRUE(eventually([&] { return !banner_shown(*w.hosts[size_t(k)]); }, 5s)) << "host " << k + 1
                                                                                   << " still shows its banner";
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(w.ctrl->running()) << w.ctrl->log();
  for (int k = 0; k < N; ++k) EXPECT_TRUE(w.hosts[size_t(k)]->running()) << k + 1 << ": " << w.hosts[size_t(k)]->log();
  // The controller still works: its Connect card answers.
  w.controller.raise(w.ctrl->main_window());
  EXPECT_TRUE(eventually([&] { return !remote_control_button(*w.ctrl).empty(); }, 5s));
}

}  // namespace
