// The real program under Xvfb in a network namespace of its own, with the
// other computer (tests/vlx_desk/peer.cpp) beside it on 127.0.0.1: typing an
// ID and a password, picking files through a stand-in zenity, sending them,
// and answering an incoming request on the dimmed approval dialog.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "support/b3sum.h"
#include "support/temp_dir.h"
#include "connect_card_shot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vl_test::eventually;
using vl_test::keep;
using vl_test::Shot;
namespace connect_card = vl_test::connect_card;

using namespace vl_test::theme_colours;
const std::string PROGRAM = std::string(VL_BINARY_DIR) + "/src/vlx_desk/vorlan";
const std::string PEER = std::string(VL_BINARY_DIR) + "/tests/vlx_desk/vlx_desk_peer";

void write_random(const fs::path& p, size_t n, uint32_t seed) {
  fs::create_directories(p.parent_path());
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  std::ofstream(p, std::ios::binary) << s;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DeskPages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start";
    for (const char* d : {"home", "bin", "run", "peer"}) fs::create_directories(dir_ / d);
    ::chmod((dir_ / "run").c_str(), 0700);
    // The picker: prints the files the test chose, one per line.
    std::ofstream(dir_ / "bin" / "zenity") << "#!/bin/sh\ncat \"$FAKE_PICK\"\n";
    ::chmod((dir_ / "bin" / "zenity").c_str(), 0755);
  }

  // The program in a namespace of its own, the peer's agent beside it.
  vl_test::Child start(bool ask = false) {
    const std::vector<std::string> env = {
        "PATH=" + (dir_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
        "HOME=" + (dir_ / "home").string(),
        "DISPLAY=" + x_.display(),
        "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
        "FAKE_PICK=" + (dir_ / "pick.txt").string(),
        std::string("XAUTHORITY=") + (std::getenv("XAUTHORITY") ? std::getenv("XAUTHORITY") : "")};
    const std::string script =
        "ip link set lo up && \"$1\" agent \"$2\" $3 > \"$2/peer.out\" 2>&1 & exec \"$0\"";
    return vl_test::Child(
        {"unshare", "-n", "sh", "-c", script, PROGRAM, PEER, (dir_ / "peer").string(), ask ? "ask" : ""}, env,
        (dir_ / "program.log").string());
  }

  // The main window, tall enough that the connect card's buttons need no scrolling.
  Window ready_window(pid_t pid) {
    Window w = user_.find({"search", "--onlyvisible", "--pid", std::to_string(pid)});
    if (!w) return 0;
    user_.size_and_focus(w, 980, 900);
    if (!eventually([&] { return user_.shot(w).at(420, 392) == FIELD; })) return 0;
    return w;
  }

  // The ready window with the peer's particulars typed into its connect card.
  Window window_with_partner_typed(pid_t pid) {
    Window w = ready_window(pid);
    if (!w) return 0;
    const auto partner = connect_card::partner_of(dir_ / "peer" / "peer.out");
    if (!partner) return 0;
    connect_card::type_partner(user_, w, *partner);
    return w;
  }

  vl_test::XServer x_{1280, 1000};
  vl_test::XUser user_{x_};
  vl_test::TempDir dir_;
};

TEST_F(DeskPages, TypedPartnerGetsPickedFilesAndTheTransfersPageListsThem) {
  write_random(dir_ / "pick" / "photo.bin", 3'000'000, 1);
  write_random(dir_ / "pick" / "docs" / "a.pdf", 50'000, 2);
  std::ofstream(dir_ / "pick.txt") << (dir_ / "pick" / "photo.bin").string() << "\n"
                                   << (dir_ / "pick" / "docs").string() << "\n";
  auto app = start();
  Window w = window_with_partner_typed(app.pid());
  ASSERT_NE(w, 0u);
  user_.click(w, 527, 603);  // "Choose files"
  // Two queued entries: the folder and the file, with "Clear all" under them.
  ASSERT_TRUE(eventually([&] { return user_.shot(w).count(840, 612, 910, 640, ACCENT) > 10; }, 5s));
  keep(user_.shot(w), "pages-queued");
  user_.click(w, 758, 684);  // "Send 2 items"
  ASSERT_TRUE(eventually([&] {
    return fs::exists(dir_ / "peer" / "photo.bin") && fs::exists(dir_ / "peer" / "docs" / "a.pdf");
  }, 20s)) << read_all(dir_ / "program.log");
  EXPECT_EQ(vl_test::b3sum(dir_ / "peer" / "photo.bin"), vl_test::b3sum(dir_ / "pick" / "photo.bin"));
  EXPECT_EQ(vl_test::b3sum(dir_ / "peer" / "docs" / "a.pdf"), vl_test::b3sum(dir_ / "pick" / "docs" / "a.pdf"));
  // The partner is remembered: the ID field has its chevron now.
  EXPECT_TRUE(eventually([&] { return fs::exists(dir_ / "home" / "vlx" / "recent-partners.json"); }));

  user_.click(w, 85, 151);  // Transfers
  // Two sent rows, each with its green "VERIFIED" pill.
  ASSERT_TRUE(eventually([&] {
    Shot s = user_.shot(w);
    return s.count(860, 115, 935, 145, GREEN) > 10 && s.count(860, 182, 935, 212, GREEN) > 10;
  }, 5s));
  keep(user_.shot(w), "pages-transfers");
}

TEST_F(DeskPages, IncomingRequestDimsTheWindowAndAcceptAdmitsTheCaller) {
  write_random(dir_ / "gift.bin", 200'000, 3);
  auto app = start();
  Window w = ready_window(app.pid());
  ASSERT_NE(w, 0u);
  // The program's own ID and password, through its Copy links.
  auto copied = [&](int x, int y, const std::regex& form) {
    user_.click(w, x, y);
    std::string clip;
    eventually([&] {
      clip = vl_test::run_capture({"xclip", "-o", "-selection", "clipboard"}, {"DISPLAY=" + x_.display()});
      return std::regex_match(clip, form);
    }, 5s);
    return clip;
  };
  const std::string id = copied(546, 183, std::regex("[1-9][0-9]{8}"));
  const std::string password = copied(881, 183, std::regex("[0-9]{4}-[0-9]{4}"));
  ASSERT_TRUE(std::regex_match(id, std::regex("[1-9][0-9]{8}"))) << id;
  ASSERT_TRUE(std::regex_match(password, std::regex("[0-9]{4}-[0-9]{4}"))) << password;

  vl_test::Child caller({"nsenter", "--net=/proc/" + std::to_string(app.pid()) + "/ns/net", PEER, "send", id,
                         password, "127.0.0.1:7847", (dir_ / "gift.bin").string()},
                        {}, (dir_ / "caller.log").string());
  // The backdrop dims the sidebar; the dialog's Accept button is accent blue.
  ASSERT_TRUE(eventually([&] {
    Shot s = user_.shot(w);
    return s.at(100, 400) != SIDEBAR && s.count(500, 575, 690, 610, ACCENT) > 500;
  }, 10s));
  keep(user_.shot(w), "pages-approval");
  user_.click(w, 82, 199);  // "Settings" under the backdrop: nothing happens
  user_.click(w, 595, 593);  // Accept (the dialog is centred in the 900-point window)
  const fs::path got = dir_ / "home" / "Downloads" / "Vorlan" / "gift.bin";
  ASSERT_TRUE(eventually([&] { return fs::exists(got); }, 15s)) << read_all(dir_ / "caller.log");
  EXPECT_EQ(vl_test::b3sum(got), vl_test::b3sum(dir_ / "gift.bin"));
  EXPECT_TRUE(eventually([&] { return read_all(dir_ / "caller.log").find("ok") != std::string::npos; }));
  // The dialog is gone and the click on the backdrop left the Connect page current.
  ASSERT_TRUE(eventually([&] { return user_.shot(w).at(100, 400) == SIDEBAR; }, 5s));
  EXPECT_EQ(user_.shot(w).at(15, 103), ACCENT);
  keep(user_.shot(w), "pages-accepted");
}

// The person sending compares the code on their screen with the partner's
// dialog while the partner decides: the strip is in sight without scrolling,
// at the window's first size and at the smallest it allows.
TEST_F(DeskPages, TheVerificationCodeIsInSightWhileThePartnerDecides) {
  write_random(dir_ / "pick" / "photo.bin", 300'000, 4);
  std::ofstream(dir_ / "pick.txt") << (dir_ / "pick" / "photo.bin").string() << "\n";
  auto app = start(true);
  Window w = window_with_partner_typed(app.pid());
  ASSERT_NE(w, 0u);
  user_.click(w, 527, 603);  // "Choose files"
  ASSERT_TRUE(eventually([&] { return user_.shot(w).count(270, 555, 300, 580, ACCENT) > 10; }, 5s));

  user_.size_and_focus(w, 980, 700);  // the size the window opens at
  ASSERT_TRUE(connect_card::press(user_, w, connect_card::second_button_columns));  // Send
  ASSERT_TRUE(eventually([&] { return read_all(dir_ / "peer" / "peer.out").find("ASKED") != std::string::npos; }))
      << read_all(dir_ / "program.log");
  const bool at_first_size = eventually([&] { return connect_card::whole_strip(user_.shot(w)); }, 5s);
  keep(user_.shot(w), "pages-code-980x700");
  EXPECT_TRUE(at_first_size);

  user_.size_and_focus(w, 760, 560);  // the smallest the window allows
  const bool at_smallest = eventually([&] { return connect_card::whole_strip(user_.shot(w)); }, 5s);
  keep(user_.shot(w), "pages-code-760x560");
  EXPECT_TRUE(at_smallest);
}

}  // namespace
