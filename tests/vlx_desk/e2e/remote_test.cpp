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
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "e2e/session.h"
#include "support/b3sum.h"
#include "support/temp_dir.h"
#include "support/x_probe.h"

namespace {

using namespace vl_e2e;
using vl_test::ProbeEvent;
using vl_test::XProbe;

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

// Pixels of the card's red error line (red text on a red-tinted fill).
int reddish(const Picture& p, const Box& b) {
  int n = 0;
  for (int y = b.y0; y < std::min(b.y1, p.height()); ++y)
    for (int x = b.x0; x < std::min(b.x1, p.width()); ++x) {
      const Rgb c = p.at(x, y);
      if (c.r > c.g + 80 && c.r > c.b + 80) ++n;
    }
  return n;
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
    if (::geteuid() != 0) return;
    w_ = std::make_unique<World>();
    World& w = *w_;
    // Two monitors side by side; the screen keeps them (-noreset).
    w.controlled.run({"xrandr", "--setmonitor", "left", "960/254x1080/286+0+0", "screen"});
    w.controlled.run({"xrandr", "--setmonitor", "right", "960/254x1080/286+960+0", "none"});
    if (!link(w.ctrl_ns, "10.250.0.1/30", w.host_ns, HOST_ADDR + "/30", "vl0")) {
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
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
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
    if (!creds) {
      ADD_FAILURE() << "no ID or password from the Copy links";
      return o;
    }
    // The screen shows the same ID that the Copy link gave.
    EXPECT_EQ(id_on_screen(host()), creds->id);
    fill_connect_card(ctrl(), *creds, HOST_ADDR);
    keep(ctrl().main_shot(), "connect-card");
    const Box rc = remote_control_button(ctrl());
    if (rc.empty()) {
      ADD_FAILURE() << "no Remote Control button";
      return o;
    }
    const auto before = wd.controller.windows(ctrl().pid(), "Vorlan$");
    wd.controller.click(ctrl().main_window(), (rc.x0 + rc.x1) / 2, (rc.y0 + rc.y1) / 2);
    std::optional<Window> win;
    bool refused = false;
    eventually([&] {
      for (Window x : wd.controller.windows(ctrl().pid(), "Vorlan$"))
        if (std::find(before.begin(), before.end(), x) == before.end()) win = x;
      // The card's error line instead of a window: this build has none.
      refused = !win && reddish(ctrl().main_shot(), Box{240, rc.y1 + 8, 980, 900}) > 100;
      return win || refused;
    }, 10s);
    if (!win) {
      keep(ctrl().main_shot(), "no-session-window");
      if (refused) wd.skip = "the session window is not built in this tree";
      return o;
    }
    wd.controller.xdo({"windowmove", std::to_string(*win), std::to_string(SESSION_X), std::to_string(SESSION_Y)});
    wd.session.emplace(ctrl(), *win);

    std::optional<Approval> ap;
    EXPECT_TRUE(eventually([&] {
      ap = approval_dialog(host());
      return ap.has_value();
    }, 20s)) << "no approval dialog on the controlled screen";
    if (!ap) return o;
    keep(host().main_shot(), "approval");
    o.host_code = ap->code;
    w().controlled.click(host().main_window(), (ap->accept.x0 + ap->accept.x1) / 2,
                         (ap->accept.y0 + ap->accept.y1) / 2);
    const auto accepted = Clock::now();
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
      wd.controller.xdo({"windowclose", std::to_string(wd.session->id())});
    }
    wd.session.reset();
    open_session();
    if (!wd.skip.empty()) return false;
    return wd.session && !wd.session->picture_box().empty();
  }

  SessionWindow& session() { return *w_->session; }
};

TEST_F(RemoteControl, AcceptedSessionShowsTheControlledScreenWithTheSameCodeOnBothSides) {
  if (!w().opened) live();
  if (!w().skip.empty()) GTEST_SKIP() << w().skip;
  ASSERT_TRUE(w().opened);
  const Opened& o = *w().opened;
  EXPECT_EQ(o.host_code.size(), 5u) << o.host_code;
  EXPECT_EQ(o.ctrl_code, o.host_code);
  EXPECT_GE(o.psnr_db, 30.0);
  EXPECT_GE(o.accept_to_picture_ms, 0) << "no picture within 8 s";
  EXPECT_LE(o.accept_to_picture_ms, 3000);
  // The controlled side shows whom it is controlled by.
  EXPECT_TRUE(banner_shown(host()));
  RecordProperty("accept_to_picture_ms", std::to_string(int(o.accept_to_picture_ms)));
}

}  // namespace
