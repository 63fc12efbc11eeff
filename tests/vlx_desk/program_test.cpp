// The real program under Xvfb, each copy in a network namespace of its own
// (the agent listens on the fixed port 7847) with its folders in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "support/temp_dir.h"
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

}  // namespace
