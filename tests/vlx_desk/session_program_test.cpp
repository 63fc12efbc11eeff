// Remote control in the real program under Xvfb, with two displays: the other
// computer (tests/vlx_desk/peer.cpp, its agent hosting the session) shows a
// probe window on display A that paints known blocks and logs its input; the
// program on display B connects to it from the connect card, and its session
// window is looked at and driven with xdotool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <X11/keysym.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "support/b3sum.h"
#include "support/temp_dir.h"
#include "support/x_drag_source.h"
#include "support/x_probe.h"
#include "connect_card_shot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vl_test::eventually;
using vl_test::keep;
using vl_test::ProbeEvent;
using vl_test::Rgb;
using vl_test::rgb;
using vl_test::Shot;
namespace connect_card = vl_test::connect_card;

using namespace vl_test::theme_colours;
const Rgb SCREEN_FILL = rgb(0x050709);
const std::string PROGRAM = std::string(VL_BINARY_DIR) + "/src/vlx_desk/vorlan";
const std::string PEER = std::string(VL_BINARY_DIR) + "/tests/vlx_desk/vlx_desk_peer";

// The host's screen, and where the session window shows it: a picture
// smaller than the window's central panel (1280 × 752 under the 48-point
// toolbar) is shown at actual size, centred.
constexpr int HOST_W = 800, HOST_H = 600;
constexpr int PIC_X = (1280 - HOST_W) / 2, PIC_Y = 48 + (752 - HOST_H) / 2;

// Places in the session window (fonts and layout are the program's own).
constexpr int DISCONNECT_X = 1213, FILES_X = 1130, TOOLBAR_Y = 24;
constexpr int SEND_FILES_X = 1030, SEND_FILES_Y = 139;
constexpr int PICKER_X = 640;  // the monitor picker, left of the other commands
const Rgb SELECTION = rgb(0x0B4A73);  // the current line of an open list

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

size_t count(const std::vector<ProbeEvent>& ev, ProbeEvent::Kind kind, unsigned long keysym_or_button) {
  size_t n = 0;
  for (const auto& e : ev)
    if (e.kind == kind && (kind == ProbeEvent::ButtonDown || kind == ProbeEvent::ButtonUp
                               ? e.button == keysym_or_button
                               : e.keysym == keysym_or_button))
      ++n;
  return n;
}

class SessionProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ASSERT_FALSE(host_.display().empty() || viewer_.display().empty()) << "Xvfb did not start";
    for (const char* d : {"home", "bin", "run", "peer", "pick"}) fs::create_directories(dir_ / d);
    ::chmod((dir_ / "run").c_str(), 0700);
    // The picker: prints the files the test chose, one per line.
    std::ofstream(dir_ / "bin" / "zenity") << "#!/bin/sh\ncat \"$FAKE_PICK\"\n";
    ::chmod((dir_ / "bin" / "zenity").c_str(), 0755);
    // The probe covers the host's whole screen and holds its keyboard focus.
    setenv("DISPLAY", host_.display().c_str(), 1);
    probe_ = std::make_unique<vl_test::XProbe>(0, 0, HOST_W, HOST_H);
    setenv("DISPLAY", viewer_.display().c_str(), 1);
  }

  std::string xauthority() const { return std::getenv("XAUTHORITY") ? std::getenv("XAUTHORITY") : ""; }

  // The program on display B in a namespace of its own, the peer's agent
  // beside it on display A.
  vl_test::Child start(bool ask = false) {
    const std::vector<std::string> env = {
        "PATH=" + (dir_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
        "HOME=" + (dir_ / "home").string(),
        "DISPLAY=" + viewer_.display(),
        "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
        "FAKE_PICK=" + (dir_ / "pick.txt").string(),
        "XAUTHORITY=" + xauthority()};
    const std::string script =
        "ip link set lo up && DISPLAY=\"$3\" \"$1\" agent \"$2\" $4 > \"$2/peer.out\" 2>&1 & exec \"$0\"";
    return vl_test::Child({"unshare", "-n", "sh", "-c", script, PROGRAM, PEER, (dir_ / "peer").string(),
                           host_.display(), ask ? "ask" : ""},
                          env, (dir_ / "program.log").string());
  }

  std::string peer_out() { return read_all(dir_ / "peer" / "peer.out"); }
  size_t peer_lines(const std::string& what) {
    const std::string out = peer_out();
    size_t n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
  }

  // The main window, tall enough for the connect card without scrolling.
  Window main_window(pid_t pid) {
    Window w = user_.find({"search", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^Remote Access"});
    if (!w) return 0;
    user_.size_and_focus(w, 980, 900);
    if (!eventually([&] { return user_.shot(w).at(420, 392) == FIELD; })) return 0;
    return w;
  }

  // The main window with the peer's particulars typed into its connect card.
  Window main_window_with_partner_typed(pid_t pid) {
    Window w = main_window(pid);
    if (!w) return 0;
    const auto partner = connect_card::partner_of(dir_ / "peer" / "peer.out");
    if (!partner) return 0;
    connect_card::type_partner(user_, w, *partner);
    return w;
  }

  // Types the peer's ID, password and address and presses Remote Control;
  // the session's window once the host's screen shows in it.
  Window remote_control(Window main, bool first = true) {
    const auto partner = connect_card::partner_of(dir_ / "peer" / "peer.out");
    if (!partner) return 0;
    if (first) connect_card::type_partner(user_, main, *partner);
    const size_t started = peer_lines("CONTROL STARTED");
    user_.click(main, 425, first ? 680 : remote_y_);  // Remote Control
    if (!eventually([&] { return peer_lines("CONTROL STARTED") > started; }, 15s)) return 0;
    Window s = user_.find({"search", "--onlyvisible", "--name", " · Vorlan$"});
    if (!s || !eventually([&] { return host_blocks_shown(user_.shot(s)) == blocks(); }, 15s)) return 0;
    return s;
  }

  // Probe blocks whose centres show in the session window in their colour.
  static int blocks() { return (HOST_W / 64) * (HOST_H / 64 + (HOST_H % 64 > 32 ? 1 : 0)); }
  static int host_blocks_shown(const Shot& s) {
    int n = 0;
    for (int by = 0; by * 64 + 32 < HOST_H; ++by)
      for (int bx = 0; bx * 64 + 32 < HOST_W; ++bx)
        if (near(s.at(PIC_X + bx * 64 + 32, PIC_Y + by * 64 + 32), rgb(vl_test::XProbe::block_colour(bx, by)), 6)) ++n;
    return n;
  }

  // The text of a display's clipboard, and who owns it.
  std::string clipboard(const std::string& display) {
    return vl_test::run_capture({"timeout", "3", "xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"},
                               {"DISPLAY=" + display});
  }
  Window clipboard_owner(vl_test::XServer& x) {
    XSync(x.dpy(), False);
    return XGetSelectionOwner(x.dpy(), XInternAtom(x.dpy(), "CLIPBOARD", False));
  }
  // xclip owning a display's clipboard with `text` until it is stopped.
  vl_test::Child own_clipboard(const std::string& display, const std::string& text, const std::string& name) {
    const fs::path f = dir_ / (name + ".txt");
    std::ofstream(f) << text;
    return vl_test::Child({"sh", "-c", "exec xclip -quiet -selection clipboard -i < \"$0\"", f.string()},
                          {"DISPLAY=" + display, "PATH=/usr/bin:/bin", "XAUTHORITY=" + xauthority()},
                          (dir_ / "xclip.log").string());
  }

  vl_test::XServer host_{HOST_W, HOST_H};
  vl_test::XServer viewer_{1400, 1000};
  vl_test::XUser user_{viewer_};
  std::unique_ptr<vl_test::XProbe> probe_;
  vl_test::TempDir dir_;
  int remote_y_ = 680;
  int sessions_disconnect_x_ = 866, sessions_disconnect_y_ = 374;
};

TEST_F(SessionProgram, WindowShowsTheHostsScreenAndItsInputReachesTheHost) {
  auto app = start();
  Window main = main_window(app.pid());
  ASSERT_NE(main, 0u);
  Window s = remote_control(main);
  ASSERT_NE(s, 0u) << read_all(dir_ / "program.log") << peer_out();
  Shot pic = user_.shot(s);
  keep(pic, "session-picture");
  EXPECT_EQ(pic.width(), 1280);
  EXPECT_EQ(pic.height(), 800);
  // Around the picture the central panel's own fill; the toolbar's dot is green.
  EXPECT_EQ(pic.at(PIC_X - 20, PIC_Y + 100), SCREEN_FILL);
  EXPECT_GT(pic.count(8, 14, 30, 34, GREEN), 5);

  // A click on the picture lands on the host's pixel under it.
  user_.focus(s);
  probe_->clear_events();
  user_.click(s, PIC_X + 100, PIC_Y + 150);
  ASSERT_TRUE(probe_->wait_for([](const std::vector<ProbeEvent>& ev) {
    for (const auto& e : ev)
      if (e.kind == ProbeEvent::ButtonUp && e.button == 1) return true;
    return false;
  })) << "no click on the host";
  for (const auto& e : probe_->events())
    if (e.kind == ProbeEvent::ButtonDown) {
      EXPECT_EQ(std::make_pair(e.x, e.y), std::make_pair(100, 150));
    }
  // Keys typed in the window are the host's keys.
  probe_->clear_events();
  user_.xdo({"key", "--delay", "40", "a", "shift+b", "ctrl+c"});
  ASSERT_TRUE(probe_->wait_for([](const std::vector<ProbeEvent>& ev) {
    return count(ev, ProbeEvent::KeyUp, XK_c) + count(ev, ProbeEvent::KeyUp, XK_C) > 0;
  })) << "no keys on the host";
  const auto keys = probe_->events();
  EXPECT_EQ(count(keys, ProbeEvent::KeyDown, XK_a), 1u);
  EXPECT_EQ(count(keys, ProbeEvent::KeyDown, XK_B), 1u);
  // Ctrl+C goes as its keys, once.
  EXPECT_EQ(count(keys, ProbeEvent::KeyDown, XK_c) + count(keys, ProbeEvent::KeyDown, XK_C), 1u);

  // Held Shift, a held letter and a held button are let go on the host when
  // the window loses the keyboard focus, once each.
  probe_->clear_events();
  user_.xdo({"mousemove", "--window", std::to_string(s), std::to_string(PIC_X + 300), std::to_string(PIC_Y + 200)});
  std::this_thread::sleep_for(150ms);
  user_.xdo({"keydown", "shift"});
  user_.xdo({"keydown", "x"});
  user_.xdo({"mousedown", "1"});
  ASSERT_TRUE(probe_->wait_for([](const std::vector<ProbeEvent>& ev) {
    return count(ev, ProbeEvent::ButtonDown, 1) == 1 && count(ev, ProbeEvent::KeyDown, XK_X) > 0;
  })) << "held keys never reached the host";
  user_.focus(main);
  ASSERT_TRUE(probe_->wait_for([](const std::vector<ProbeEvent>& ev) {
    return count(ev, ProbeEvent::ButtonUp, 1) == 1 && count(ev, ProbeEvent::KeyUp, XK_Shift_L) == 1;
  })) << "focus loss left keys or buttons held on the host";
  user_.xdo({"keyup", "x"});
  user_.xdo({"keyup", "shift"});
  user_.xdo({"mouseup", "1"});
  std::this_thread::sleep_for(700ms);
  const auto after = probe_->events();
  EXPECT_EQ(count(after, ProbeEvent::ButtonUp, 1), 1u);
  EXPECT_EQ(count(after, ProbeEvent::KeyUp, XK_Shift_L), 1u);
  EXPECT_EQ(count(after, ProbeEvent::KeyUp, XK_x) + count(after, ProbeEvent::KeyUp, XK_X), 1u);
  // The picture follows the host's screen.
  probe_->fill(0, 0, 128, 128, 0x00FF00);
  ASSERT_TRUE(eventually([&] { return near(user_.shot(s).at(PIC_X + 40, PIC_Y + 40), rgb(0x00FF00), 6); }, 5s));
  keep(user_.shot(s), "session-after-input");
}

TEST_F(SessionProgram, ClipboardTextCrossesBothWaysOnce) {
  auto app = start();
  Window main = main_window(app.pid());
  ASSERT_NE(main, 0u);
  Window s = remote_control(main);
  ASSERT_NE(s, 0u) << read_all(dir_ / "program.log") << peer_out();
  user_.focus(s);

  // Copied on this side: the host's clipboard gets it, and this side's
  // clipboard stays with the program that copied (nothing comes back).
  const std::string mine = "from the controlling side: ünïcode ✓";
  const Window before_b = clipboard_owner(viewer_);
  auto copy_b = own_clipboard(viewer_.display(), mine, "b");
  ASSERT_TRUE(eventually([&] { return clipboard_owner(viewer_) != before_b; }, 5s));
  const Window xclip_b = clipboard_owner(viewer_);
  ASSERT_TRUE(eventually([&] { return clipboard(host_.display()) == mine; }, 10s)) << clipboard(host_.display());
  const Window host_owner = clipboard_owner(host_);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(clipboard_owner(viewer_), xclip_b);
  EXPECT_EQ(clipboard_owner(host_), host_owner);

  // Copied on the host: it arrives here, and the host's clipboard stays with
  // its own copier.
  const std::string theirs = "from the host\nsecond line";
  auto copy_a = own_clipboard(host_.display(), theirs, "a");
  ASSERT_TRUE(eventually([&] { return clipboard_owner(host_) != host_owner; }, 5s));
  const Window xclip_a = clipboard_owner(host_);
  ASSERT_TRUE(eventually([&] {
    const auto t = clipboard(viewer_.display());
    return t == theirs || t == "from the host\r\nsecond line";
  }, 10s)) << clipboard(viewer_.display());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(clipboard_owner(host_), xclip_a);
  EXPECT_NE(clipboard_owner(viewer_), xclip_b);
}

TEST_F(SessionProgram, FilesPanelSendsAFileThatArrivesVerified) {
  std::mt19937 gen(7);
  std::string data(2'500'000, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  std::ofstream(dir_ / "pick" / "report.bin", std::ios::binary) << data;
  std::ofstream(dir_ / "pick.txt") << (dir_ / "pick" / "report.bin").string() << "\n";
  auto app = start();
  Window main = main_window(app.pid());
  ASSERT_NE(main, 0u);
  Window s = remote_control(main);
  ASSERT_NE(s, 0u) << read_all(dir_ / "program.log") << peer_out();
  user_.focus(s);
  user_.click(s, FILES_X, TOOLBAR_Y);  // "Files"
  // The panel on the right, with its two send buttons.
  ASSERT_TRUE(eventually([&] { return user_.shot(s).at(1270, 400) == rgb(0x070D1B); }, 5s));
  keep(user_.shot(s), "session-files-open");
  user_.click(s, SEND_FILES_X, SEND_FILES_Y);  // "Send files…"
  const fs::path got = dir_ / "peer" / "report.bin";
  ASSERT_TRUE(eventually([&] { return fs::exists(got) && fs::file_size(got) == data.size(); }, 20s))
      << read_all(dir_ / "program.log");
  EXPECT_EQ(vl_test::b3sum(got), vl_test::b3sum(dir_ / "pick" / "report.bin"));
  // Its row reads "Delivered · 2.4 MB" in green.
  auto greenish = [](const Shot& sh) {
    int n = 0;
    for (int y = 300; y < 500; ++y)
      for (int x = 954; x < 1266; ++x) {
        const Rgb p = sh.at(x, y);
        if (p.g > p.r + 60 && p.g > p.b + 30) ++n;
      }
    return n;
  };
  const bool delivered = eventually([&] { return greenish(user_.shot(s)) > 40; }, 10s);
  keep(user_.shot(s), "session-files-sent");
  EXPECT_TRUE(delivered);
}

// A file manager drags a file over a live session window: the window dims
// under an accent frame that says where the files go while it hovers, shows
// the partner's screen again when the drag leaves, and a drop sends the file.
TEST_F(SessionProgram, FilesDraggedOverTheSessionWindowShowTheOverlayAndADropSendsThem) {
  std::ofstream(dir_ / "pick" / "notes.txt") << "dragged across";
  auto app = start();
  Window main = main_window(app.pid());
  ASSERT_NE(main, 0u);
  Window s = remote_control(main);
  ASSERT_NE(s, 0u) << read_all(dir_ / "program.log") << peer_out();
  // The frame 18 points in from the window's edges, its left side in accent.
  auto frame_ink = [](const Shot& sh) {
    int n = 0;
    for (int y = 100; y < 700; ++y)
      for (int x = 16; x < 22; ++x) {
        const Rgb p = sh.at(x, y);
        n += p.b > 150 && p.g > 100 && p.r < 90;
      }
    return n;
  };
  // The title, bright text on the dimmed picture around the window's centre.
  auto title_ink = [](const Shot& sh) {
    int n = 0;
    for (int y = 370; y < 402; ++y)
      for (int x = 400; x < 880; ++x) {
        const Rgb p = sh.at(x, y);
        n += p.r > 200 && p.g > 200 && p.b > 200;
      }
    return n;
  };
  const Shot before = user_.shot(s);
  EXPECT_EQ(frame_ink(before), 0);

  vl_test::XDragSource src(viewer_.display());
  ASSERT_TRUE(src.enter(s, 640, 400)) << "the window did not answer the drag";
  EXPECT_TRUE(src.accepted());
  ASSERT_TRUE(eventually([&] { return frame_ink(user_.shot(s)) > 400; }, 10s)) << "no overlay while hovering";
  const Shot over = user_.shot(s);
  keep(over, "session-drag-over");
  EXPECT_GT(title_ink(over), 150);
  // The picture is dimmed to a third: its blocks no longer show in their colours.
  EXPECT_LT(host_blocks_shown(over), blocks() / 4);
  const Rgb block = over.at(PIC_X + 32, PIC_Y + 32), bright = rgb(vl_test::XProbe::block_colour(0, 0));
  EXPECT_TRUE(near(block, Rgb{uint8_t(bright.r * 85 / 255), uint8_t(bright.g * 85 / 255), uint8_t(bright.b * 85 / 255)},
                   4));

  src.leave();
  ASSERT_TRUE(eventually([&] { return host_blocks_shown(user_.shot(s)) == blocks(); }, 10s))
      << "the overlay stayed after the drag left";
  keep(user_.shot(s), "session-drag-left");
  EXPECT_EQ(frame_ink(user_.shot(s)), 0);

  // Dropped, the file goes to the partner and the overlay goes away.
  vl_test::XDragSource again(viewer_.display());
  ASSERT_TRUE(again.enter(s, 640, 400));
  ASSERT_TRUE(eventually([&] { return frame_ink(user_.shot(s)) > 400; }, 10s));
  ASSERT_TRUE(again.drop({fs::canonical(dir_ / "pick" / "notes.txt").string()}));
  const fs::path got = dir_ / "peer" / "notes.txt";
  ASSERT_TRUE(eventually([&] { return fs::exists(got) && read_all(got) == "dragged across"; }, 20s))
      << read_all(dir_ / "program.log");
  EXPECT_TRUE(eventually([&] { return frame_ink(user_.shot(s)) == 0; }, 10s));
  keep(user_.shot(s), "session-drag-dropped");
}

// While the partner decides about Remote Control, the main window shows the
// code to compare with their dialog, under the card of open sessions: in
// sight without scrolling at a tall size, at the size the window opens at and
// at the smallest it allows.
TEST_F(SessionProgram, TheVerificationCodeIsInSightWhileThePartnerDecides) {
  auto app = start(true);
  Window main = main_window_with_partner_typed(app.pid());
  ASSERT_NE(main, 0u);

  ASSERT_TRUE(connect_card::press(user_, main, connect_card::remote_control_columns));
  ASSERT_TRUE(eventually([&] { return peer_lines("ASKED") == 1; }, 15s)) << read_all(dir_ / "program.log");
  ASSERT_NE(user_.find({"search", "--onlyvisible", "--name", " · Vorlan$"}), 0u);
  // The session's window opened over the main window.
  user_.xdo({"windowraise", std::to_string(main)});
  for (auto [width, height] : {std::pair{980, 900}, std::pair{980, 700}, std::pair{760, 560}}) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    user_.size_and_focus(main, width, height);
    const bool whole = eventually([&] { return connect_card::whole_strip(user_.shot(main)); }, 5s);
    keep(user_.shot(main), "session-code-" + size);
    EXPECT_TRUE(whole) << size;
  }
}

// Escape while the monitor list is open closes the list; the partner gets
// no Escape. With the list closed, Escape is the partner's again.
TEST_F(SessionProgram, EscapeClosesTheMonitorListInsteadOfReachingThePartner) {
  // Monitors of the host beside its whole screen: the picker lists them.
  for (const auto& m : {std::string("*left 400/0x600/0+0+0"), std::string("right 400/0x600/0+400+0")}) {
    std::vector<std::string> cmd = {"xrandr", "--setmonitor"};
    std::istringstream parts(m);
    for (std::string w; parts >> w;) cmd.push_back(w);
    cmd.push_back("none");
    vl_test::run_capture(cmd, {"DISPLAY=" + host_.display()});
  }
  auto app = start();
  Window main = main_window_with_partner_typed(app.pid());
  ASSERT_NE(main, 0u);
  user_.click(main, 425, 680);  // Remote Control
  ASSERT_TRUE(eventually([&] { return peer_lines("CONTROL STARTED") == 1; }, 15s)) << peer_out();
  Window s = user_.find({"search", "--onlyvisible", "--name", " · Vorlan$"});
  ASSERT_NE(s, 0u);
  // The picker shows once the host has said it has two screens.
  auto list_lines = [](const Shot& sh) { return sh.count(PICKER_X - 60, TOOLBAR_Y + 20, PICKER_X + 60, TOOLBAR_Y + 90, SELECTION); };
  auto text_ink = [](const Shot& sh, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        const Rgb p = sh.at(x, y);
        n += p.r > 150 && p.g > 150 && p.b > 150;
      }
    return n;
  };
  const bool picker = eventually([&] { return text_ink(user_.shot(s), PICKER_X - 60, 10, PICKER_X + 60, 38) > 20; }, 15s);
  keep(user_.shot(s), "session-picker");
  ASSERT_TRUE(picker) << "no monitor picker";
  user_.focus(s);
  user_.click(s, PICKER_X, TOOLBAR_Y);
  ASSERT_TRUE(eventually([&] { return list_lines(user_.shot(s)) > 100; }, 5s)) << "the monitor list did not open";
  keep(user_.shot(s), "session-picker-open");
  probe_->clear_events();
  user_.xdo({"key", "Escape"});
  const bool closed = eventually([&] { return list_lines(user_.shot(s)) == 0; }, 5s);
  keep(user_.shot(s), "session-picker-escaped");
  EXPECT_TRUE(closed) << "Escape left the monitor list open";
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(count(probe_->events(), ProbeEvent::KeyDown, XK_Escape), 0u);
  EXPECT_EQ(count(probe_->events(), ProbeEvent::KeyUp, XK_Escape), 0u);

  // The list closed, Escape reaches the partner.
  user_.xdo({"key", "Escape"});
  EXPECT_TRUE(probe_->wait_for([](const std::vector<ProbeEvent>& ev) {
    return count(ev, ProbeEvent::KeyDown, XK_Escape) == 1 && count(ev, ProbeEvent::KeyUp, XK_Escape) == 1;
  })) << "Escape never reached the partner";
}

TEST_F(SessionProgram, DisconnectClosingAndTheSessionsListEndBothSides) {
  auto app = start();
  Window main = main_window(app.pid());
  ASSERT_NE(main, 0u);

  // The toolbar's Disconnect.
  Window s = remote_control(main);
  ASSERT_NE(s, 0u) << read_all(dir_ / "program.log") << peer_out();
  user_.click(s, DISCONNECT_X, TOOLBAR_Y);
  EXPECT_TRUE(eventually([&] { return peer_lines("CONTROL ENDED") == 1; }, 10s)) << peer_out();
  EXPECT_TRUE(eventually([&] { return user_.xdo({"search", "--onlyvisible", "--name", " · Vorlan$"}).empty(); }, 5s));

  // The window system's close.
  s = remote_control(main, false);
  ASSERT_NE(s, 0u) << read_all(dir_ / "program.log") << peer_out();
  vl_test::ask_to_close(viewer_.dpy(), s);
  EXPECT_TRUE(eventually([&] { return peer_lines("CONTROL ENDED") == 2; }, 10s)) << peer_out();
  EXPECT_TRUE(eventually([&] { return user_.xdo({"search", "--onlyvisible", "--name", " · Vorlan$"}).empty(); }, 5s));

  // Disconnect in the main window's list of open sessions.
  s = remote_control(main, false);
  ASSERT_NE(s, 0u) << read_all(dir_ / "program.log") << peer_out();
  user_.xdo({"windowraise", std::to_string(main)});
  user_.focus(main);
  std::this_thread::sleep_for(500ms);
  keep(user_.shot(main), "sessions-card");
  user_.click(main, sessions_disconnect_x_, sessions_disconnect_y_);
  EXPECT_TRUE(eventually([&] { return peer_lines("CONTROL ENDED") == 3; }, 10s)) << peer_out();
  EXPECT_TRUE(eventually([&] { return user_.xdo({"search", "--onlyvisible", "--name", " · Vorlan$"}).empty(); }, 5s));
  EXPECT_TRUE(app.running());
}

}  // namespace
