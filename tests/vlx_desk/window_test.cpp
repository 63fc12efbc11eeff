// The window host and the main window object against a real X server.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <imgui_internal.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "fake_shell.h"
#include "support/runtime.h"
#include "support/temp_dir.h"
#include "vl_core/files.h"
#include "vl_remote/clipboard.h"
#include "vlx_desk/app/desk_app.h"
#include "vlx_desk/app/transfer_tasks.h"
#include "vlx_desk/app/view.h"
#include "vlx_desk/clipboard.h"
#include "host_on_x.h"


namespace vlx_desk {
namespace {

namespace fs = std::filesystem;
using vl_test::Rgb;

class OnX : public HostOnX {
 protected:
  // Bright text pixels inside a window's rectangle.
  int bright(Window w, int x0, int y0, int x1, int y1) {
    XSync(x_.dpy(), False);
    vl_test::Shot s(x_.dpy(), w);
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        if (s.at(x, y).r > 150 && s.at(x, y).g > 150) ++n;
    return n;
  }
  Window x_window_of_title(const std::string& title) {
    auto out = vl_test::run_capture({"xdotool", "search", "--name", "^" + title + "$"}, {"DISPLAY=" + x_.display()});
    return out.empty() ? 0 : Window(std::stoul(out));
  }
};

TEST_F(OnX, FurtherWindowsShareTheAtlasAndLeaveTheMainWindowWhole) {
  ImGui::SetCurrentContext(host_->main_context());
  theme::install_fonts(host_->atlas());
  bool second = true;
  int second_frames = 0;
  auto frame = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 200));
    ImGui::Begin("##m", nullptr, ImGuiWindowFlags_NoDecoration);
    theme::text("Main window text", theme::Family::Bold, 24.f, theme::TEXT);
    ImGui::End();
    if (second) {
      WindowSpec spec;
      spec.title = "placeholder";
      spec.width = 300;
      spec.height = 200;
      host_->show_window(7, spec, [&] {
        ++second_frames;
        ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(300, 100), theme::u32(theme::RED));
        ImGui::SetNextWindowPos(ImVec2(0, 120));
        ImGui::Begin("##p", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize);
        theme::text("Placeholder", theme::Family::Bold, 24.f, theme::TEXT);
        ImGui::End();
      });
    }
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(host_->step(frame, false));
  EXPECT_EQ(host_->window_count(), 2u);
  EXPECT_GT(second_frames, 0);
  const Window xw2 = x_window_of_title("placeholder");
  ASSERT_NE(xw2, 0u);
  XSync(x_.dpy(), False);
  {
    vl_test::Shot s(x_.dpy(), xw2);
    EXPECT_EQ(s.at(150, 50), vl_test::rgb(0xEB6F6F));
  }
  EXPECT_GT(bright(xw2, 0, 120, 300, 200), 50) << "the further window draws no text";

  // Not shown in a main frame: closed after it. The main window still has its font.
  second = false;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(host_->step(frame, false));
  EXPECT_EQ(host_->window_count(), 1u);
  const Window xw1 = x_window_of_title("main");
  ASSERT_NE(xw1, 0u);
  EXPECT_GT(bright(xw1, 0, 0, 400, 60), 50) << "main window lost its text";
}

// News for the main window from another thread paints it at once, however
// far away the paint it asked for is; without news the loop keeps its pace.
TEST_F(OnX, AWakeFromAnotherThreadPaintsTheMainWindowAtOnce) {
  int frames = 0;
  auto frame = [&] {
    ++frames;
    host_->repaint_after(3.0);
  };
  // The paints that follow the window's opening go first.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(host_->step(frame, false));
  frames = 1;
  std::thread waker([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    WindowHost::wake_main();
  });
  const auto t0 = std::chrono::steady_clock::now();
  while (frames < 2 && std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(1500))
    ASSERT_TRUE(host_->step(frame, true));
  waker.join();
  EXPECT_EQ(frames, 2) << "the wake did not paint the main window";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
}

TEST_F(OnX, ClipboardPasteNeverWaitsForASilentOwner) {
  // A clipboard owner that never answers: an X client that takes the
  // selection and then ignores every request.
  Display* silent = XOpenDisplay(x_.display().c_str());
  ASSERT_TRUE(silent);
  Window w = XCreateSimpleWindow(silent, DefaultRootWindow(silent), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(silent, XInternAtom(silent, "CLIPBOARD", False), w, CurrentTime);
  XSync(silent, False);
  ImGui::SetCurrentContext(host_->main_context());
  theme::install_fonts(host_->atlas());
  auto frame = [] {
    const auto t0 = std::chrono::steady_clock::now();
    (void)ImGui::GetClipboardText();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  };
  ASSERT_TRUE(host_->step(frame, false));
  // The background read gives up within its own limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  XCloseDisplay(silent);
}

// Paste reads what other programs offer, whatever the type and the size:
// xclip offers one type, a partner's text set by a session comes in chunks.
TEST_F(OnX, ClipboardPasteReadsLatin1AndLargeTexts) {
  ImGui::SetCurrentContext(host_->main_context());
  theme::install_fonts(host_->atlas());
  auto pasted_soon = [&](const std::string& want) {
    std::string pasted;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pasted != want && std::chrono::steady_clock::now() < until) {
      EXPECT_TRUE(host_->step([&] { pasted = ImGui::GetClipboardText(); }, false));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pasted;
  };
  vl_test::TempDir dir;
  std::ofstream(dir / "in", std::ios::binary) << "caf\xE9 cr\xE8me";
  ASSERT_EQ(vl_test::run_command("xclip -selection clipboard -t STRING -i " + (dir / "in").string() +
                                 " >/dev/null 2>&1"),
            0);
  EXPECT_EQ(pasted_soon("café crème"), "café crème");

  std::string large(600 * 1024, 'x');
  large.replace(4321, 2, "é");
  auto session = vl_remote::clipboard::platform();
  ASSERT_TRUE(session && session->set_text(large));
  EXPECT_TRUE(pasted_soon(large) == large) << "a text in chunks";

  // Each paste starts a read, which opens a connection of its own, and
  // Xlib ends the process when the server goes while a connection is being
  // opened. So the reader must be done before the fixture ends the server:
  // once it has read a last text asked for once, it opens nothing more.
  ASSERT_TRUE(session->set_text("last"));
  auto& reader = ClipboardReader::shared();
  reader.refresh();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (reader.text() != "last" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(reader.text(), "last");
}

TEST_F(OnX, KeyTapsFasterThanFramesAreAllSeen) {
  ImGui::SetCurrentContext(host_->main_context());
  theme::install_fonts(host_->atlas());
  int downs = 0, backs = 0;
  std::string field;
  bool focus = true;
  auto frame = [&] {
    downs += ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_DownArrow), false);
    backs += ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Backspace), false);
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 200));
    ImGui::Begin("##m", nullptr, ImGuiWindowFlags_NoDecoration);
    if (std::exchange(focus, false)) ImGui::SetKeyboardFocusHere();
    char buf[64] = {};
    std::snprintf(buf, sizeof buf, "%s", field.c_str());
    ImGui::InputText("##field", buf, sizeof buf);
    field = buf;
    ImGui::End();
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(host_->step(frame, false));
  const Window w = x_window_of_title("main");
  ASSERT_NE(w, 0u);
  const std::string id = std::to_string(w);
  vl_test::run_capture({"xdotool", "windowfocus", "--sync", id}, {"DISPLAY=" + x_.display()});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(host_->step(frame, false));
  // Every tap reaches the X server before the window looks again: all of
  // them arrive between two frames. (Taps of one key less than 20 ms apart
  // GLFW takes for the server's own key repeat, as a person cannot type them.)
  std::vector<std::string> taps = {"xdotool", "key", "--delay", "40", "Down", "Down", "a", "b", "BackSpace", "c"};
  for (int i = 0; i < 10; ++i) taps.push_back("BackSpace");
  for (const char* k : {"x", "y"}) taps.push_back(k);
  vl_test::run_capture(taps, {"DISPLAY=" + x_.display()});
  XSync(x_.dpy(), False);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(host_->step(frame, false));
  EXPECT_EQ(downs, 2);
  EXPECT_EQ(backs, 11);
  EXPECT_EQ(field, "xy");  // "ab", one Backspace, "c", ten Backspaces (on "ac", the rest on nothing), "xy"

  // A click right after a Backspace, away from the field: the Backspace
  // still reaches the field first.
  vl_test::run_capture({"xdotool", "key", "BackSpace", "mousemove", "--window", id, "350", "180", "click", "1"},
                       {"DISPLAY=" + x_.display()});
  XSync(x_.dpy(), False);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(host_->step(frame, false));
  EXPECT_EQ(field, "x");
  EXPECT_FALSE(ImGui::IsAnyItemActive()) << "the click did not take the field's focus";
}

class DeskOnX : public OnX {
 protected:
  void SetUp() override {
    OnX::SetUp();
    if (HasFatalFailure()) return;
    auto shell = std::make_unique<RecordingShell>();
    shell_ = shell.get();
    bridge_ = std::make_shared<Bridge>(std::vector<Transfer>{}, dir_ / "vlx" / "transfer-history.jsonl");
    desk_ = std::make_unique<app::DeskApp>(*host_, bridge_, std::make_shared<Runtime>(1), dir_ / "identity.json",
                                           dir_ / "vlx" / "settings.json", Settings{"/in", "r:1"}, std::move(shell));
  }
  void TearDown() override {
    desk_.reset();
    OnX::TearDown();
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(host_->step([&] { desk_->update(); }, false));
  }

  // The pixels of the approval dialog while it asks about a caller of this name.
  std::vector<Rgb> dialog_for(vl_test::Runtime& rt, const std::string& name) {
    auto ask = bridge_->approval_handler()(vl_session::ApprovalPrompt{
        name, {}, "aaaa-bbbb-cccc", "12345", vl_session::Purpose::Transfer, vl_session::TransferDirection::Upload});
    asio::co_spawn(rt.io(), [a = std::move(ask)]() mutable -> asio::awaitable<void> { (void)co_await std::move(a); },
                   asio::detached);
    std::vector<Rgb> px;
    for (int i = 0; i < 200 && px.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      frames(1);
      ImGuiWindow* d = ImGui::FindWindowByName("##approval-dialog");
      if (!d || !d->Active) continue;
      frames(2);
      d = ImGui::FindWindowByName("##approval-dialog");
      XSync(x_.dpy(), False);
      vl_test::Shot s(x_.dpy(), x_window_of_title("main"));
      vl_test::keep(s, "dialog-" + std::to_string(name.size()));
      for (int y = int(d->Pos.y); y < int(d->Pos.y + d->Size.y); ++y)
        for (int x = int(d->Pos.x); x < int(d->Pos.x + d->Size.x); ++x) px.push_back(s.at(x, y));
    }
    // Answered: the next name gets the dialog to itself.
    auto approvals = bridge_->state().lock()->approvals;
    for (const auto& a : approvals) bridge_->answer_approval(*a.approval_id, false);
    frames(2);
    return px;
  }

  vl_test::TempDir dir_;
  RecordingShell* shell_ = nullptr;
  std::shared_ptr<Bridge> bridge_;
  std::unique_ptr<app::DeskApp> desk_;
};

TEST_F(DeskOnX, EveryPageDrawsInAnyState) {
  auto sink = bridge_->sink();
  for (int i = 0; i < 250; ++i) sink(Event::Note{"line " + std::to_string(i) + " \x1b[31m"});
  sink(Event::Ready{123456789, "1234-5678", "ab12-cd34-ef56", "0.0.0.0:7847", "/in"});
  sink(Event::DiscoveryUnavailable{"port in use"});
  sink(Event::RelayStatus{"r:1", "refused", false});
  bridge_->state().lock()->agent_error = "Not accepting connections: boom";
  for (auto p : {app::Page::Connect, app::Page::Transfers, app::Page::Settings}) {
    desk_->page = p;
    frames(3);
  }
  EXPECT_EQ(bridge_->state().lock()->log.size(), 200u);
}

// The end of a send as the Transfers page shows it: a relayed send whose
// relay took everything says no more than that it waits for the answer, in
// the accent colour and without a speed; a send cancelled after every byte
// had left says so in full within its card; the queue card of a run whose
// connection was lost after every byte had gone says so under its bar.
TEST_F(DeskOnX, TheEndOfASendSaysOnlyWhatIsKnown) {
  constexpr uint64_t SIZE = 2 << 20;
  auto sink = bridge_->sink();
  sink(Event::Ready{123456789, "1234-5678", "ab12-cd34-ef56", "0.0.0.0:7847", "/in"});
  sink(Event::TransferStarted{"cancelled.bin", SIZE, false});
  sink(Event::TransferProgress{"cancelled.bin", SIZE * 3 / 4, SIZE, 50'000});
  sink(Event::TransferFailed{"cancelled.bin",
                             "transfer cancelled: every byte had left this computer, not all of it acknowledged yet, "
                             "and the receiver may still get and keep the file",
                             false, SIZE});
  sink(Event::TransferStarted{"relayed.bin", SIZE, false});
  sink(Event::TransferProgress{"relayed.bin", SIZE, SIZE, 0, Clock::now(), Event::Pause::Running,
                               Event::Stage::Awaiting});
  auto run = std::make_shared<app::QueueRun>(1);
  run->control.set_delivered(vl_session::session::Delivered::AllLeft);
  run->control.set_lost_after_all();
  run->running = false;
  desk_->pages.queue_run = run;
  desk_->page = app::Page::Transfers;
  frames(3);
  const Window w = x_window_of_title("main");
  XSync(x_.dpy(), False);
  vl_test::Shot s(x_.dpy(), w);
  vl_test::keep(s, "end-of-a-send");
  // Lines of text of a colour, left of the pills and right of the arrows'
  // tiles: its glyphs' cores, where the colour is drawn whole. A bar is a
  // line of that colour across the card, and no text.
  auto near = [](Rgb a, Rgb b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) < 40; };
  auto rows_with = [&](Rgb c) {
    std::vector<int> ys;
    for (int y = 0; y < s.height(); ++y) {
      int n = 0;
      for (int x = 300; x < 820; ++x) n += near(s.at(x, y), c);
      if (n > 0 && n < 400) ys.push_back(y);
    }
    return ys;
  };
  const auto accent = rows_with(vl_test::rgb(0x00B2FF)), red = rows_with(vl_test::rgb(0xEB6F6F));
  ASSERT_FALSE(accent.empty()) << "no accent text: the relayed row does not say what it waits for";
  ASSERT_FALSE(red.empty()) << "no red text: the cancelled row does not say why it ended";
  // The failure's whole text stays inside the card: its rightmost red pixel
  // left of the card's edge, which is the last column of the card's fill on
  // that line.
  const Rgb card = vl_test::rgb(0x111B2E);
  for (int y : red) {
    int right_red = -1, right_card = -1;
    for (int x = 0; x < s.width(); ++x) {
      if (near(s.at(x, y), vl_test::rgb(0xEB6F6F))) right_red = x;
      if (s.at(x, y) == card) right_card = x;
    }
    EXPECT_LT(right_red, right_card) << "the failure's text runs out of its card on line " << y;
  }
  const auto state = bridge_->state().lock()->transfers;
  ASSERT_EQ(state.size(), 2u);
  for (const auto& t : state) {
    if (t.name != "relayed.bin") continue;
    EXPECT_EQ(app::row_facts(t, Clock::now()).rate, 0u) << "a send waiting for its answer shows a speed";
    EXPECT_EQ(app::row_look(t).lines.at(0).text, app::AWAITING_TEXT);
  }
  const auto card_view = app::queue_card_view(run.get());
  EXPECT_EQ(card_view.note, app::LOST_AFTER_SENT_TEXT);
}

TEST_F(DeskOnX, SettingsChangesAreSavedWithTheirNotes) {
  const auto path = dir_ / "vlx" / "settings.json";
  // A cancelled picker changes nothing.
  desk_->change_receive_folder();
  EXPECT_FALSE(desk_->folder_note);
  EXPECT_FALSE(fs::exists(path));

  shell_->folder_answers.push_back(fs::path("/new/in"));
  desk_->change_receive_folder();
  EXPECT_EQ(desk_->folder_note, "Saved. Restart the app to start using the new folder.");
  EXPECT_EQ(Settings::read(path), (Settings{"/new/in", "r:1"}));

  desk_->relay_text = "  relay.example.com:7850 ";
  desk_->save_relay();
  EXPECT_EQ(desk_->relay_text, "  relay.example.com:7850 ");  // the field keeps what was typed
  EXPECT_EQ(desk_->settings.relay, "relay.example.com:7850");
  EXPECT_EQ(Settings::read(path).relay, "relay.example.com:7850");
  EXPECT_EQ(desk_->server_note,
            "Saved. Connections you make use it now; restart the app so others can reach this computer through it.");

  // A folder that cannot be written: the new value stays in memory, with the error.
  std::ofstream(dir_ / "blocker") << "x";
  desk_->settings_path = dir_ / "blocker" / "settings.json";
  desk_->relay_text = "";
  desk_->save_relay();
  EXPECT_EQ(desk_->settings.relay, "");
  ASSERT_TRUE(desk_->server_note);
  EXPECT_EQ(desk_->server_note->rfind("Could not save setting: ", 0), 0u);
}

TEST_F(DeskOnX, NamesInAnyScriptAreTellApart) {
  vl_test::Runtime rt;
  ImGui::SetCurrentContext(host_->main_context());
  // Same lengths, so that a "?" for every letter would draw both alike.
  const std::pair<const char*, const char*> apart[] = {
      {"Анна Петрова", "Мария Петрова"},
      {"Иван Орлов", "Олег Орлов"},
      {"Μαρία", "Ελένη"},
      {"Łukasz Żak", "Łukasz Żuk"},
  };
  for (const auto& [a, b] : apart) {
    const auto pa = dialog_for(rt, a), pb = dialog_for(rt, b);
    ASSERT_FALSE(pa.empty()) << a;
    ASSERT_EQ(pa.size(), pb.size());
    EXPECT_TRUE(pa != pb) << a << " and " << b << " look the same";
  }
  // A character no font holds is one replacement mark, unlike "?".
  const auto cjk = dialog_for(rt, "王"), mark = dialog_for(rt, "\xEF\xBF\xBD"),
             question = dialog_for(rt, "?");
  ASSERT_FALSE(cjk.empty());
  EXPECT_TRUE(cjk == mark) << "a character no font holds is not the replacement mark";
  EXPECT_TRUE(cjk != question) << "a character no font holds is drawn as \"?\"";
}

TEST_F(DeskOnX, BannerNameEndsBeforeTheLabelOnItsRight) {
  auto [sender, outbox] = vl_session::files::host_sender();  // a peer that takes no files: the label shows
  const std::string name = "Анна Петрова из отдела продаж и маркетинга, филиал Санкт-Петербург";
  bridge_->state().lock()->controllers.push_back(ControlledBy{name, Clock::now(), std::make_shared<std::atomic<bool>>(),
                                                              sender, 42, vl_session::Grants{true, true, true, false,
                                                                                             false}});
  frames(3);
  ImGui::SetCurrentContext(host_->main_context());
  ImGuiWindow* b = ImGui::FindWindowByName("##controlled-banner");
  ASSERT_TRUE(b && b->Active);
  using theme::Family;
  const int right = int(b->Pos.x + b->Size.x - 16 - (theme::text_size("Disconnect", Family::Bold, 13.f).x + 28) - 8);
  const int label = right - int(theme::text_size("Can't send files", Family::Proportional, 12.5f).x);
  const int top = int(b->Pos.y);
  const Window w = x_window_of_title("main");
  if (const char* dir = std::getenv("VL_SHOTS")) {
    XSync(x_.dpy(), False);
    vl_test::Shot(x_.dpy(), w).save_png(std::string(dir) + "/banner-long-name.png");
  }
  // The name's bright letters end 12 points before the dim label; the label is there.
  EXPECT_GT(bright(w, int(b->Pos.x), top + 8, label - 12, top + 32), 200);
  EXPECT_EQ(bright(w, label - 12, top + 8, right, top + 32), 0) << "the name runs under \"Can't send files\"";
  // The panel's separator line: the banner's last row, across the window.
  XSync(x_.dpy(), False);
  vl_test::Shot s(x_.dpy(), w);
  const int bottom = top + int(b->Size.y);
  for (int x : {0, 300, s.width() - 1}) {
    EXPECT_EQ(s.at(x, bottom - 1), vl_test::rgb(0x1F2B42)) << x;
    EXPECT_GT(s.at(x, bottom - 2).r, s.at(x, bottom - 2).b) << "not the banner's tint above the line at " << x;
  }
}

TEST_F(DeskOnX, SidebarLineStatusDetailAndDropZoneRow) {
  auto sink = bridge_->sink();
  sink(Event::Ready{123456789, "1234-5678", "ab12-cd34-ef56", "0.0.0.0:7847", "/in"});
  sink(Event::RelayStatus{"r:1", "refused", false});  // "Can't reach the connection server", the longest detail
  frames(3);
  const Window w = x_window_of_title("main");
  XSync(x_.dpy(), False);
  vl_test::Shot s(x_.dpy(), w);
  if (const char* dir = std::getenv("VL_SHOTS")) s.save_png(std::string(dir) + "/shell.png");
  const Rgb sidebar = vl_test::rgb(0x070D1B);
  // The separator line: the sidebar's last column.
  EXPECT_EQ(s.at(211, 400), vl_test::rgb(0x1F2B42));
  EXPECT_EQ(s.at(210, 400), sidebar);
  // The status detail keeps to its block's inner margin of 12 (the block spans 14 to 198).
  const Rgb card = vl_test::rgb(0x111B2E);
  int block_top = -1, block_bottom = -1;
  for (int y = s.height() - 160; y < s.height(); ++y)
    if (s.at(100, y) == card && s.at(16, y) == card) {
      if (block_top < 0) block_top = y;
      block_bottom = y;
    }
  ASSERT_GT(block_bottom - block_top, 30) << "no status block";
  // (Its two right-most columns hold the rounded corners.)
  EXPECT_EQ(s.count(187, block_top, 196, block_bottom, card), 9 * (block_bottom - block_top))
      << "the detail runs past its block's margin";
  EXPECT_EQ(s.count(199, block_top, 211, block_bottom, sidebar), 12 * (block_bottom - block_top));
  // The detail's two lines are of even length: its last word does not stand
  // alone on the second. Each band of rows with ink is one line of text.
  std::vector<std::pair<int, int>> lines;  // the ink's left and right end on each line
  bool in_line = false;
  for (int y = block_top; y <= block_bottom; ++y) {
    int left = 10000, right = -1;
    for (int x = 26; x < 187; ++x)
      if (!(s.at(x, y) == card)) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
    if (right < 0) {
      in_line = false;
      continue;
    }
    if (!in_line) lines.emplace_back(left, right);
    in_line = true;
    lines.back() = {std::min(lines.back().first, left), std::max(lines.back().second, right)};
  }
  ASSERT_EQ(lines.size(), 3u) << "not a title and two lines of detail";
  const int first = lines[1].second - lines[1].first, last = lines[2].second - lines[2].first;
  EXPECT_GT(last * 2, first) << "the detail's last line (" << last << " wide) is far shorter than its first (" << first
                             << ")";
  // "or" stands on the same line as the two links beside it.
  int links_top = 10000, links_bottom = -1, or_bottom = -1;
  for (int y = 450; y < 650; ++y)
    for (int x = 480; x < 720; ++x)
      if (s.at(x, y).b > 200 && s.at(x, y).r < 60) {
        links_top = std::min(links_top, y);
        links_bottom = std::max(links_bottom, y);
      }
  ASSERT_GE(links_bottom, 0) << "no links found";
  for (int y = links_top - 20; y < links_bottom + 20; ++y)
    for (int x = 430; x < 480; ++x)
      if (s.at(x, y).r > 60) or_bottom = std::max(or_bottom, y);
  ASSERT_GE(or_bottom, 0) << "no \"or\" found";
  EXPECT_NEAR(or_bottom, links_bottom, 1);
}

TEST_F(DeskOnX, OverlaysCastAShadow) {
  frames(2);
  const Window w = x_window_of_title("main");
  auto at = [&](int x, int y) {
    XSync(x_.dpy(), False);
    return vl_test::Shot(x_.dpy(), w).at(x, y);
  };
  // Under the toast's bottom edge, before and after it shows.
  const int x = 980 - 20 - 150, y = 700 - 20 + 4;
  const Rgb before = at(x, y);
  Attempt a;
  a.name = "Ann";
  a.code = "12345";
  a.at = Clock::now();
  bridge_->state().lock()->attempt = a;
  frames(3);
  ImGui::SetCurrentContext(host_->main_context());
  ImGuiWindow* toast = ImGui::FindWindowByName("##attempt-toast");
  ASSERT_TRUE(toast && toast->Active);
  ASSERT_LT(toast->Pos.y + toast->Size.y, float(y));
  const Rgb after = at(x, y);
  EXPECT_LT(after.r + after.g + after.b + 6, before.r + before.g + before.b) << "no shadow under the toast";
}

}  // namespace
}  // namespace vlx_desk
