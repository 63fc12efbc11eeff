// The real program under Xvfb, each copy in a network namespace of its own
// (the agent listens on the fixed port 7847) with its folders in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "support/temp_dir.h"
#include "support/x_drag_source.h"
#include "vl_core/files.h"
#include "theme_colours.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vl_test::eventually;
using vl_test::keep;
using vl_test::Rgb;
using vl_test::Shot;

using namespace vl_test::theme_colours;
const std::string TITLE = "Remote Access & File Transfer";
const std::string PROGRAM = std::string(VL_BINARY_DIR) + "/src/vlx_desk/vorlan";

class Desk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start";
    home_ = dir_ / "home";
    fs::create_directories(home_);
    fs::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
  }

  std::vector<std::string> env() const {
    std::vector<std::string> e = {"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                                  "HOME=" + home_.string(),
                                  "DISPLAY=" + x_.display(),
                                  "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                  "XDG_DATA_HOME=" + (dir_ / "data").string(),
                                  "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
                                  "XDG_RUNTIME_DIR=" + (dir_ / "run").string()};
    if (const char* xa = std::getenv("XAUTHORITY")) e.push_back(std::string("XAUTHORITY=") + xa);
    return e;
  }

  // A copy in a namespace of its own, or in the namespace of `beside`.
  vl_test::Child start(std::optional<pid_t> beside = std::nullopt) {
    const std::string log = (dir_ / "program.log").string();
    if (beside)
      return vl_test::Child({"setpriv", "--pdeathsig", "KILL", "nsenter",
                             "--net=/proc/" + std::to_string(*beside) + "/ns/net", PROGRAM},
                            env(), log);
    return vl_test::Child(
        {"setpriv", "--pdeathsig", "KILL", "unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\"", PROGRAM},
        env(), log);
  }

  std::vector<std::string> xdo(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"xdotool"};
    full.insert(full.end(), args.begin(), args.end());
    std::string out = vl_test::run_capture(full, {"DISPLAY=" + x_.display()});
    std::vector<std::string> lines;
    size_t s = 0;
    while (s < out.size()) {
      auto nl = out.find('\n', s);
      if (nl == std::string::npos) nl = out.size();
      if (nl > s) lines.push_back(out.substr(s, nl - s));
      s = nl + 1;
    }
    return lines;
  }

  // The window of a copy, once it shows.
  std::optional<Window> window_of(pid_t pid) {
    std::optional<Window> found;
    eventually([&] {
      for (const auto& w : xdo({"search", "--onlyvisible", "--pid", std::to_string(pid)})) {
        found = Window(std::stoul(w));
        return true;
      }
      return false;
    }, 60s);  // a sanitizer build under load builds its font atlas slowly
    return found;
  }

  Shot shot(Window w) {
    XSync(x_.dpy(), False);
    return Shot(x_.dpy(), w);
  }

  void click(Window w, int x, int y) {
    xdo({"mousemove", "--window", std::to_string(w), std::to_string(x), std::to_string(y)});
    std::this_thread::sleep_for(100ms);
    xdo({"click", "1"});
  }

  // The status block's dot at the bottom of the sidebar has this colour.
  bool status_dot(Window w, Rgb c) { return shot(w).count(14, 500, 60, 700, c) > 0; }

  vl_test::XServer x_;
  vl_test::TempDir dir_;
  fs::path home_;
};

TEST_F(Desk, WindowShowsWithItsTitleAndStartUpWritesNothingOfItsOwn) {
  auto app = start();
  auto w = window_of(app.pid());
  ASSERT_TRUE(w) << "no window";
  EXPECT_EQ(xdo({"getwindowname", std::to_string(*w)}), std::vector<std::string>{TITLE});
  // Ready: the ID is shown in accent in the first credential.
  ASSERT_TRUE(eventually([&] { return shot(*w).count(260, 190, 590, 235, ACCENT) > 20; }));
  Shot s = shot(*w);
  keep(s, "start");
  EXPECT_EQ(s.width(), 980);
  EXPECT_EQ(s.height(), 700);
  EXPECT_EQ(s.at(100, 400), SIDEBAR);
  EXPECT_EQ(s.at(300, 200), FIELD);  // the ID's field
  for (const char* f : {"settings.json", "recent-partners.json", "transfer-history.jsonl"})
    EXPECT_FALSE(fs::exists(home_ / "vlx" / f)) << f;
  EXPECT_FALSE(fs::exists(dir_ / "vlx"));
  EXPECT_TRUE(app.running());
}

TEST_F(Desk, SecondCopyShowsTheSingleInstanceNoticeAndOffline) {
  fs::create_directories(home_ / "vlx");
  std::ofstream(home_ / "vlx" / "settings.json") << R"({"receive_dir":")" + (home_ / "in").string() + R"(","relay":""})";
  auto first = start();
  auto w1 = window_of(first.pid());
  ASSERT_TRUE(w1);
  ASSERT_TRUE(eventually([&] { return status_dot(*w1, GREEN); })) << "first copy never ready";

  auto second = start(first.pid());
  auto w2 = window_of(second.pid());
  ASSERT_TRUE(w2);
  ASSERT_TRUE(eventually([&] { return status_dot(*w2, RED); })) << "second copy not offline";
  // The red notice under the credentials: red text on a red-tinted fill. It
  // may come a paint after the status dot.
  auto reddish = [](const Shot& s) {
    int n = 0;
    for (int y = 250; y < 300; ++y)
      for (int x = 260; x < 930; ++x) {
        const Rgb p = s.at(x, y);
        if (p.r > p.g + 80 && p.r > p.b + 80) ++n;
      }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return reddish(shot(*w2)) > 200; }));
  Shot s = shot(*w2);
  keep(s, "second");
  EXPECT_GT(reddish(s), 200);
  // No ID: the placeholder instead of accent digits.
  EXPECT_EQ(s.count(260, 190, 590, 235, ACCENT), 0);
  // The first copy is untouched; it shows again once the second is gone.
  EXPECT_TRUE(first.running());
  second.stop();
  EXPECT_TRUE(eventually([&] { return status_dot(*w1, GREEN); }));
}

TEST_F(Desk, SettingsEntryShowsTheSettingsPage) {
  auto app = start();
  auto w = window_of(app.pid());
  ASSERT_TRUE(w);
  ASSERT_TRUE(eventually([&] { return shot(*w).at(300, 200) == FIELD; }));
  Shot before = shot(*w);
  EXPECT_EQ(before.at(15, 103), ACCENT);  // Connect's accent bar
  EXPECT_EQ(before.at(100, 199), SIDEBAR);
  click(*w, 100, 199);
  ASSERT_TRUE(eventually([&] { return shot(*w).at(15, 199) == ACCENT; })) << "Settings not selected";
  Shot after = shot(*w);
  keep(after, "settings");
  EXPECT_EQ(after.at(15, 103), SIDEBAR);  // the bar left Connect
  EXPECT_EQ(after.at(100, 190), WIDGET);  // the current entry's fill
  // The Receiving card's fill where the Connect page had the ID's field.
  EXPECT_EQ(after.at(300, 200), CARD);
  EXPECT_EQ(after.at(250, 100), CARD);
}

TEST_F(Desk, CopyPutsTheIdOnTheClipboard) {
  auto app = start();
  auto w = window_of(app.pid());
  ASSERT_TRUE(w);
  ASSERT_TRUE(eventually([&] { return shot(*w).count(260, 190, 590, 235, ACCENT) > 20; }));
  click(*w, 551, 183);
  std::string clip;
  ASSERT_TRUE(eventually([&] {
    clip = vl_test::run_capture({"xclip", "-o", "-selection", "clipboard"}, {"DISPLAY=" + x_.display()});
    return !clip.empty();
  }, 5s));
  EXPECT_TRUE(std::regex_match(clip, std::regex("[1-9][0-9]{8}"))) << clip;
  // "Copied" in green replaces the link.
  EXPECT_TRUE(eventually([&] { return shot(*w).count(500, 170, 590, 196, GREEN) > 5; }));
  keep(shot(*w), "copied");
}

// A file manager drags a file over the main window: the drop zone of the
// Connect card says "Release to add" in the accent colour on a tinted fill
// with an accent outline while it hovers, goes back when the drag leaves,
// and a drop still queues the file.
TEST_F(Desk, FilesDraggedOverTheWindowLightTheDropZoneAndADropQueuesThem) {
  std::ofstream(dir_ / "report.txt") << "dropped";
  auto app = start();
  auto w = window_of(app.pid());
  ASSERT_TRUE(w);
  xdo({"windowsize", std::to_string(*w), "980", "900"});
  ASSERT_TRUE(eventually([&] { return shot(*w).at(420, 392) == FIELD; }));
  // The zone at 980 × 900: its top edge at y 511, its hint centred on x 596
  // in the band y 528 .. 550, its fill around (300, 590).
  // Text and thin lines are smoothed: a pixel counts as ink of a colour
  // when it leans clearly towards it from the dark fill.
  auto accent_ink = [](Rgb c) { return c.b > 150 && c.g > 100 && c.r < 90; };
  auto text_ink = [](Rgb c) { return c.r > 150 && c.g > 150 && c.b > 150; };
  struct Zone {
    int outline = 0;          // accent ink on the top edge
    int accent = 0;           // accent ink in the hint's band
    int text = 0;             // text ink there
    int left = 0, right = 0;  // the accent ink's extent there
    Rgb fill;
  };
  auto zone = [&] {
    const Shot s = shot(*w);
    Zone z;
    z.left = 920;
    for (int y = 509; y < 514; ++y)
      for (int x = 262; x < 930; ++x) z.outline += accent_ink(s.at(x, y));
    for (int y = 528; y < 550; ++y)
      for (int x = 270; x < 920; ++x) {
        const Rgb c = s.at(x, y);
        z.text += text_ink(c);
        if (accent_ink(c)) {
          ++z.accent;
          z.left = std::min(z.left, x);
          z.right = std::max(z.right, x);
        }
      }
    z.fill = s.at(300, 590);
    return z;
  };
  keep(shot(*w), "drag-before");
  const Zone before = zone();
  EXPECT_EQ(before.outline, 0);
  EXPECT_EQ(before.accent, 0);
  EXPECT_GT(before.text, 40) << before.text;  // "Drop files or folders here"
  EXPECT_EQ(before.fill, FIELD);

  vl_test::XDragSource src(x_.display());
  ASSERT_TRUE(src.enter(*w, 600, 580)) << "the window did not answer the drag";
  EXPECT_TRUE(src.accepted());
  Zone over;
  ASSERT_TRUE(eventually([&] { return (over = zone()).accent > 20; }, 10s)) << "no accent hint while hovering";
  keep(shot(*w), "drag-over");
  EXPECT_GT(over.outline, 200) << over.outline;
  EXPECT_EQ(over.text, 0);
  EXPECT_NE(over.fill, FIELD);
  EXPECT_GT(over.fill.b, FIELD.b);  // the accent's tint
  // "Release to add" at 14 points: about 90 pixels wide, centred on the zone
  // ("Drop files or folders here" is about 150).
  EXPECT_NEAR(over.right - over.left, 90, 12) << over.left << " " << over.right;
  EXPECT_NEAR((over.left + over.right) / 2, 596, 6);
  // Moving keeps it.
  ASSERT_TRUE(src.move(300, 560));
  EXPECT_GT(zone().accent, 20);

  src.leave();
  Zone left;
  ASSERT_TRUE(eventually([&] { return (left = zone()).accent == 0; }, 10s)) << "the hint stayed after the drag left";
  keep(shot(*w), "drag-left");
  EXPECT_EQ(left.outline, 0);
  EXPECT_GT(left.text, 20);
  EXPECT_EQ(left.fill, FIELD);

  // A drop still goes through the toolkit: the file is queued, nothing hovers.
  vl_test::XDragSource again(x_.display());
  ASSERT_TRUE(again.enter(*w, 600, 580));
  ASSERT_TRUE(eventually([&] { return zone().accent > 20; }, 10s));
  ASSERT_TRUE(again.drop({fs::canonical(dir_ / "report.txt").string()})) << "the window did not finish the drop";
  ASSERT_TRUE(eventually([&] {
    const Shot s = shot(*w);
    int n = 0;
    for (int y = 550; y < 572; ++y)
      for (int x = 850; x < 915; ++x) n += accent_ink(s.at(x, y));
    return n > 20;
  }, 10s))
      << "the dropped file was not queued (no \"Clear all\")";
  keep(shot(*w), "drag-dropped");
  EXPECT_EQ(zone().outline, 0);
}

}  // namespace
