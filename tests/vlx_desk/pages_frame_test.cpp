// The pages drawn headless, with clicks and keys driven by the test: nothing
// the toolkit checks fails, and the controls do what the pages promise.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <fstream>
#include <map>
#include <future>
#include <thread>

#include "headless.h"
#include "support/held_port.h"
#include "support/runtime.h"
#include "support/temp_dir.h"
#include "vl_core/identity.h"
#include "vlx_desk/app/pages.h"

using namespace vlx_desk;
using namespace vlx_desk::app;
using namespace std::chrono_literals;

namespace {

struct World {
  vl_test::TempDir dir;
  Bridge bridge{{}, dir / "vlx" / "transfer-history.jsonl"};
  Recent recent = Recent::load(dir / "vlx" / "settings.json");
  Settings settings{dir / "in", ""};
  Pages p;
  PageServices s;
  std::vector<std::filesystem::path> revealed, opened;

  World() {
    s.bridge = &bridge;
    s.recent = &recent;
    s.settings = &settings;
    s.identity_path = dir / "vlx" / "identity.json";
    s.hostname = [] { return std::string("Test PC"); };
    s.shell.reveal = [this](const std::filesystem::path& f) { revealed.push_back(f); };
    s.shell.open_file = [this](const std::filesystem::path& f) { opened.push_back(f); };
    s.shell.window_focused = [] { return true; };
  }

  void connect_page() {
    sessions_card(p, s);
    connect_card(p, s);
    queue_card(p);
    std::vector<Transfer> rows;
    {
      auto st = bridge.state().lock();
      rows.assign(st->transfers.begin(), st->transfers.begin() + std::min<size_t>(3, st->transfers.size()));
    }
    recent_activity(p, s, rows);
  }
  void transfers_page() {
    queue_card(p);
    std::vector<Transfer> rows = bridge.state().lock()->transfers;
    transfer_history(s, rows);
  }
  void overlays() {
    approval_or_toast(p, s);
    incoming_card(p, s, false);
  }
};

Transfer row(std::string name, TransferState::Kind k, bool received, uint64_t done, uint64_t total) {
  Transfer t;
  t.name = std::move(name);
  t.state.kind = k;
  if (k == TransferState::Failed) t.state.message = "disk full";
  t.received = received;
  t.done = done;
  t.total = total;
  t.rate = k == TransferState::InProgress ? 1000 : 0;
  if (k == TransferState::Verified) t.blake3 = std::string(64, 'c');
  return t;
}

}  // namespace

TEST(PagesFrame, EveryPageAndOverlayDraws) {
  vl_test::Headless ui;
  World w;
  {
    auto st = w.bridge.state().lock();
    for (int i = 0; i < 60; ++i)
      st->transfers.push_back(row("file" + std::to_string(i) + "\x1b.bin", TransferState::Kind(i % 4), i % 2,
                                  uint64_t(i) * 1000, 30000));
    st->last_code = "12345";
    st->start_job();
    st->last_error = "an ID is 9 digits; got 3 in \"123\"";
    Attempt a;
    a.name = "Peer\nName";
    a.code = "54321";
    a.at = Clock::now();
    st->attempt = a;
  }
  for (int i = 0; i < 12; ++i) w.p.queue.push_back(w.dir / ("q" + std::to_string(i)));
  w.p.queue_run = std::make_shared<QueueRun>(3);
  w.p.show_address = true;
  for (int f = 0; f < 3; ++f) ui.frame([&] { w.connect_page(); }, [&] { w.overlays(); });
  EXPECT_TRUE(vl_test::Headless::window("##attempt-toast"));
  w.p.download_mode = true;
  for (int f = 0; f < 2; ++f) ui.frame([&] { w.transfers_page(); }, [&] { w.overlays(); });
  for (int f = 0; f < 2; ++f) ui.frame([&] { w.connect_page(); });
}

TEST(PagesFrame, AcceptOnTheDimmedDialogAdmitsTheCaller) {
  vl_test::Runtime rt;
  vl_test::Headless ui;
  World w;
  auto handler = w.bridge.approval_handler();
  vl_session::ApprovalPrompt prompt{"Ann", {{"a.txt", 5}, {"b.txt", 7}}, "aaaa-bbbb-cccc", "12345",
                                    vl_session::Purpose::Transfer, vl_session::TransferDirection::Upload};
  auto ask = handler(prompt);
  std::promise<bool> answer;
  asio::co_spawn(rt.io(), [&]() -> asio::awaitable<void> { answer.set_value(co_await std::move(ask)); },
                 asio::detached);
  for (int i = 0; i < 200 && w.bridge.state().lock()->approvals.empty(); ++i) {
    std::this_thread::sleep_for(5ms);
    w.bridge.drain();
  }
  bool clicked_behind = false;
  auto page = [&] {
    if (ImGui::Button("behind", ImVec2(200, 60))) clicked_behind = true;
  };
  auto over = [&] { w.overlays(); };
  ui.frame(page, over);
  ImGuiWindow* dialog = vl_test::Headless::window("##approval-dialog");
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(vl_test::Headless::window("##approval-backdrop"));
  // A click on the dimmed backdrop reaches nothing behind it.
  ui.click(ImVec2(30, 30), page, over);
  EXPECT_FALSE(clicked_behind);
  auto fut = answer.get_future();
  EXPECT_EQ(fut.wait_for(0ms), std::future_status::timeout);

  // Accept is the right half of the dialog's last row.
  dialog = vl_test::Headless::window("##approval-dialog");
  ASSERT_TRUE(dialog);
  const ImRect r = dialog->Rect();
  auto accept = ui.find(ImVec2(r.Max.x - 24 - 40, r.Max.y - 30), ImVec2(r.Max.x - 24 - 40, r.Max.y - 100), 3,
                        ImGuiMouseCursor_Hand, page, over);
  ASSERT_TRUE(accept);
  ui.click(*accept, page, over);
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  EXPECT_TRUE(w.bridge.state().lock()->approvals.empty());
  ui.frame(page, over);
  EXPECT_FALSE(vl_test::Headless::window("##approval-dialog"));
}

// The Connect card alone, drawn twice so that its layout has settled; its
// window and the partner field (the card's first text input).
struct CardOnScreen {
  std::function<void()> page;
  ImGuiWindow* card = nullptr;
  std::optional<ImVec2> field;
};
CardOnScreen card_on_screen(vl_test::Headless& ui, World& w) {
  CardOnScreen c;
  c.page = [&w] {
    theme::card_in("##connect", "Connect to a partner", "Enter the ID and password shown on their screen.",
                   [&] { connect_card(w.p, w.s); });
  };
  ui.frame(c.page);
  ui.frame(c.page);
  for (ImGuiWindow* win : ImGui::GetCurrentContext()->Windows)
    if (std::string(win->Name).find("##connect") != std::string::npos) c.card = win;
  if (!c.card) return c;
  c.field = ui.find(ImVec2(c.card->Pos.x + 60, c.card->Pos.y + 20), ImVec2(c.card->Pos.x + 60, c.card->Pos.y + 200),
                    4, ImGuiMouseCursor_TextInput, c.page);
  return c;
}

TEST(PagesFrame, RecentPartnerChosenFromThePopupWithoutLosingTheField) {
  vl_test::Headless ui;
  World w;
  w.recent.partners = {{"123 456 789", std::string("Office"), std::string("10.0.0.5"), 0},
                       {"555 555 555", std::nullopt, std::nullopt, 0}};
  auto [page, card, field] = card_on_screen(ui, w);
  ASSERT_TRUE(card && field);
  ui.click(*field, page);
  ImGuiWindow* popup = vl_test::Headless::window("##recent-partners");
  ASSERT_TRUE(popup);
  // The field keeps the keyboard: typing filters the list.
  ui.type("55");
  ui.frame(page);
  ui.frame(page);
  EXPECT_EQ(w.p.partner_id, "55");
  ui.key(ImGuiKey_Enter);
  ui.frame(page);
  ui.frame(page);
  EXPECT_EQ(w.p.partner_id, "555 555 555");
  EXPECT_EQ(w.p.address, "");
  EXPECT_FALSE(w.p.recent_popup.open);
  EXPECT_FALSE(vl_test::Headless::window("##recent-partners"));

  // The chevron lists everyone; a click on a row chooses it: the field loses
  // the focus to the click, and the pop-up stays open long enough to take it.
  auto chevron = ui.find(ImVec2(field->x, field->y), ImVec2(card->Pos.x + card->Size.x / 2, field->y), 4,
                         ImGuiMouseCursor_Hand, page);
  ASSERT_TRUE(chevron);
  ui.click(*chevron, page);
  ui.frame(page);
  popup = vl_test::Headless::window("##recent-partners");
  ASSERT_TRUE(popup);
  const ImRect pr = popup->Rect();
  ui.click(ImVec2(pr.Min.x + 40, pr.Min.y + 30), page);  // the first row: 123 456 789
  ui.frame(page);
  EXPECT_EQ(w.p.partner_id, "123 456 789");
  EXPECT_EQ(w.p.address, "10.0.0.5");
  EXPECT_TRUE(w.p.show_address);
}

// Escape closes the recent-partners pop-up and leaves the typing alone, in
// the partner field as in the password field (the toolkit's own text field
// would put back what it held when it took the focus).
TEST(PagesFrame, EscapeClosesThePopupAndKeepsWhatWasTyped) {
  vl_test::Headless ui;
  World w;
  w.recent.partners = {{"123 456 789", std::string("Office"), std::string("10.0.0.5"), 0}};
  w.p.password = "1111";
  auto [page, card, id_field] = card_on_screen(ui, w);
  ASSERT_TRUE(card && id_field);
  ui.click(*id_field, page);
  ASSERT_TRUE(vl_test::Headless::window("##recent-partners"));
  ui.type("98 7");
  ui.frame(page);
  ui.frame(page);
  ASSERT_EQ(w.p.partner_id, "98 7");
  ui.key(ImGuiKey_Escape);
  ui.frame(page);
  ui.frame(page);
  EXPECT_EQ(w.p.partner_id, "98 7");
  EXPECT_FALSE(w.p.recent_popup.open);
  EXPECT_FALSE(vl_test::Headless::window("##recent-partners"));
  ui.frame(page);
  EXPECT_EQ(w.p.partner_id, "98 7");

  // The password field sits to the right of the partner field.
  auto pw_field = ui.find(ImVec2(card->Pos.x + card->Size.x - 40, id_field->y),
                          ImVec2(card->Pos.x + card->Size.x / 2, id_field->y), 4, ImGuiMouseCursor_TextInput, page);
  ASSERT_TRUE(pw_field);
  ui.click(*pw_field, page);
  ui.type("-2222");
  ui.frame(page);
  ASSERT_EQ(w.p.password, "1111-2222");
  ui.key(ImGuiKey_Escape);
  ui.frame(page);
  ui.frame(page);
  EXPECT_EQ(w.p.password, "1111-2222");
  EXPECT_EQ(w.p.partner_id, "98 7");
}

// Clicks the first link of the incoming card's last row ("Open" or "Open folder").
bool click_card_action(vl_test::Headless& ui, World& w) {
  auto page = [] {};
  auto over = [&] { w.overlays(); };
  ui.frame(page, over);
  ui.frame(page, over);  // an auto-sized layer takes its size from the frame before
  ImGuiWindow* card = vl_test::Headless::window("##incoming-card");
  if (!card) return false;
  const ImRect r = card->Rect();
  auto link = ui.find(ImVec2(r.Min.x + 20, r.Max.y - 14), ImVec2(r.Min.x + 20, r.Max.y - 40), 2,
                      ImGuiMouseCursor_Hand, page, over);
  if (!link) return false;
  ui.click(*link, page, over);
  return true;
}

TEST(PagesFrame, IncomingCardOpensSafelyAndCloses) {
  vl_test::Headless ui;
  World w;
  std::filesystem::create_directories(w.dir / "in");
  const auto script = w.dir / "in" / "run.sh";
  std::ofstream(script) << "#!/bin/sh\n";
  {
    auto st = w.bridge.state().lock();
    auto t = row("run.sh", TransferState::Verified, true, 10, 10);
    t.path = script;
    t.finished = Clock::now();
    st->transfers.push_back(t);
  }
  ASSERT_TRUE(click_card_action(ui, w));
  EXPECT_TRUE(w.opened.empty());  // a script is never handed to its program
  ASSERT_EQ(w.revealed.size(), 1u);
  EXPECT_EQ(w.revealed[0], script);
  EXPECT_TRUE(w.p.arrivals_cleared);
  ui.frame([] {}, [&] { w.overlays(); });
  EXPECT_FALSE(vl_test::Headless::window("##incoming-card"));
}

TEST(PagesFrame, OpenFolderOpensTheFolderTheAgentSavesInto) {
  vl_test::Headless ui;
  World w;
  const auto agent_dir = w.dir / "agent-saves-here";
  {
    auto st = w.bridge.state().lock();
    st->receive_dir = agent_dir;  // the folder the running agent took at start
    for (const char* n : {"a.txt", "b.txt"}) {
      auto t = row(n, TransferState::Verified, true, 10, 10);
      t.path = agent_dir / n;
      t.finished = Clock::now();
      st->transfers.push_back(t);
    }
  }
  w.settings.receive_dir = w.dir / "changed-but-not-taken";
  ASSERT_TRUE(click_card_action(ui, w));
  ASSERT_EQ(w.revealed.size(), 1u);
  EXPECT_EQ(w.revealed[0], agent_dir);
  EXPECT_TRUE(std::filesystem::is_directory(agent_dir));  // made again when missing
}

namespace {

struct CountingSession : RemoteSession {
  std::string who;
  explicit CountingSession(uint32_t id) : who(vl_core::DeviceId::display(id)) {}
  uint64_t uid() const override { return 7; }
  const std::string& partner() const override { return who; }
  SessionStatus status() const override { return SessionStatus::Connecting; }
  void release_all() override {}
  void disconnect() override {}
};

// The card inside its frame, as the Connect page draws it.
void card(World& w) {
  theme::card_in("##connect", "Connect to a partner", "Enter the ID and password shown on their screen.",
                 [&] { connect_card(w.p, w.s); });
}

}  // namespace

TEST(PagesFrame, ActionRowRemoteControlTabsAndEnter) {
  vl_test::Headless ui;
  World w;
  auto page = [&] { card(w); };
  ui.frame(page);
  ui.frame(page);
  ImGuiWindow* c = nullptr;
  for (ImGuiWindow* win : ImGui::GetCurrentContext()->Windows)
    if (std::string(win->Name).find("##connect") != std::string::npos) c = win;
  ASSERT_TRUE(c);
  const ImRect r = c->Rect();
  auto last_error = [&] { return w.bridge.state().lock()->last_error; };

  // Enter as the password field loses the focus: Send is disabled (nothing queued), so nothing starts.
  w.p.partner_id = "123456789";
  auto fields = ui.find(ImVec2(r.Max.x - 60, r.Min.y + 20), ImVec2(r.Max.x - 60, r.Min.y + 200), 4,
                        ImGuiMouseCursor_TextInput, page);
  ASSERT_TRUE(fields);
  ui.click(*fields, page);
  ui.type("1234-5678");
  ui.frame(page);
  ui.key(ImGuiKey_Enter);
  ui.frame(page);
  ui.frame(page);
  EXPECT_EQ(w.p.password, "1234-5678");
  EXPECT_FALSE(w.bridge.state().lock()->busy);
  EXPECT_FALSE(w.p.pending_attempt);

  // With a file queued the same Enter starts the send (towards nobody: the
  // search asks only a silent port on 127.0.0.1).
  const vl_test::HeldPort silent(vl_test::HeldPort::Kind::Udp);
  vl_test::Runtime rt;
  w.s.runtime = rt.io().get_executor();
  w.s.around.lan_destinations = {silent.udp()};
  w.s.around.lan_window = std::chrono::milliseconds(100);
  w.s.around.known_devices = w.dir / "vlx" / "known_devices.json";
  std::ofstream(w.dir / "one.txt") << "1";
  w.p.queue = {w.dir / "one.txt"};
  ui.frame(page);
  ui.click(*fields, page);
  ui.key(ImGuiKey_Enter);
  ui.frame(page);
  ui.frame(page);
  EXPECT_TRUE(w.p.queue_run);
  EXPECT_TRUE(w.p.pending_attempt);
  for (int i = 0; i < 400 && w.p.queue_run->running.load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(w.p.queue_run->running.load());
  w.bridge.drain();
  EXPECT_FALSE(w.bridge.state().lock()->busy);  // the failure ended it
  ASSERT_FALSE(w.bridge.state().lock()->transfers.empty());
  EXPECT_EQ(w.bridge.state().lock()->transfers.front().state.kind, TransferState::Failed);
  w.p.queue.clear();
  w.p.queue_run.reset();
  ui.frame(page);
  ui.frame(page);

  // Remote Control is the left primary button of the action row; with a
  // partner ID it cannot parse it says why.
  w.p.partner_id = "12";
  ui.frame(page);
  auto remote = ui.find(ImVec2(r.Min.x + 60, r.Max.y - 30), ImVec2(r.Min.x + 60, r.Max.y - 90), 3,
                        ImGuiMouseCursor_Hand, page);
  ASSERT_TRUE(remote);
  ui.click(*remote, page);
  ASSERT_TRUE(last_error());

  // Switching to the Download tab clears the error line.
  auto download_tab = ui.find(ImVec2(r.Max.x - 120, r.Min.y + 120), ImVec2(r.Max.x - 120, r.Max.y - 60), 3,
                              ImGuiMouseCursor_Hand, page);
  ASSERT_TRUE(download_tab);
  ui.click(*download_tab, page);
  EXPECT_TRUE(w.p.download_mode);
  EXPECT_FALSE(last_error());

  // With a session starter, Remote Control opens a session and records the attempt.
  std::vector<vl_session::connect::Target> targets;
  w.s.start_session = [&](const vl_session::connect::Target& t, vl_session::EventSink) {
    targets.push_back(t);
    return std::make_unique<CountingSession>(t.id.value);
  };
  w.p.download_mode = false;
  w.p.partner_id = "123456789";
  w.p.password = " pass word ";
  ui.frame(page);
  ui.frame(page);
  remote = ui.find(ImVec2(c->Rect().Min.x + 60, c->Rect().Max.y - 30),
                   ImVec2(c->Rect().Min.x + 60, c->Rect().Max.y - 90), 3, ImGuiMouseCursor_Hand, page);
  ASSERT_TRUE(remote);
  ui.click(*remote, page);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].password, " pass word ");  // exactly as typed
  EXPECT_EQ(targets[0].display_name, "Test PC");
  EXPECT_EQ(w.p.sessions.size(), 1u);
  ASSERT_TRUE(w.p.pending_attempt);
  EXPECT_EQ(w.p.pending_attempt->id, "123 456 789");
  // A second click brings the live session's window forward instead.
  int focused = 0;
  w.s.focus_session = [&](const OpenSession&) { ++focused; };
  ui.click(*remote, page);
  EXPECT_EQ(targets.size(), 1u);
  EXPECT_EQ(focused, 1);
}

TEST(PagesFrame, TooltipsArePaddedAndLeaveTheActionRowInSight) {
  vl_test::Headless ui(ImVec2(980, 700));
  World w;
  auto page = [&] { card(w); };
  ui.frame(page);
  ui.frame(page);
  ImGuiWindow* c = nullptr;
  for (ImGuiWindow* win : ImGui::GetCurrentContext()->Windows)
    if (std::string(win->Name).find("##connect") != std::string::npos) c = win;
  ASSERT_TRUE(c);
  const ImRect r = c->Rect();
  // Remote Control, disabled without an ID, still explains itself on hover.
  auto remote = ui.find(ImVec2(r.Min.x + 60, r.Max.y - 30), ImVec2(r.Min.x + 60, r.Max.y - 90), 3,
                        ImGuiMouseCursor_Hand, page);
  ASSERT_TRUE(remote);
  // The row's top and bottom: where the pointing hand ends.
  auto top = ui.find(*remote, ImVec2(remote->x, remote->y - 60), 1, ImGuiMouseCursor_Arrow, page);
  auto bottom = ui.find(*remote, ImVec2(remote->x, remote->y + 60), 1, ImGuiMouseCursor_Arrow, page);
  ASSERT_TRUE(top && bottom);
  ui.move(*remote);
  ui.frame(page);
  ui.frame(page);
  ImGuiWindow* tip = vl_test::Headless::window("##Tooltip_00");
  ASSERT_TRUE(tip);
  EXPECT_GE(tip->WindowPadding.x, 8.f);
  EXPECT_GE(tip->WindowPadding.y, 4.f);
  const ImRect t = tip->Rect();
  EXPECT_TRUE(t.Max.y <= top->y || t.Min.y >= bottom->y)
      << "the tooltip (" << t.Min.y << " to " << t.Max.y << ") covers the buttons (" << top->y << " to " << bottom->y
      << ")";
}

// A peer whose Vorlan takes no files gets the note that says so, with its
// hover text; once the session ends (the viewer's Disconnect raises the stop
// flag and the peer no longer takes files), the banner, shown until the end
// is reported, says nothing of the peer's version.
TEST(PagesFrame, ControlledBannerBlamesNoVersionForASessionThatEnds) {
  vl_test::Headless ui;
  World w;
  auto [sender, outbox] = vl_session::files::host_sender();  // never accepts files
  auto stop = std::make_shared<std::atomic<bool>>(false);
  w.bridge.state().lock()->controllers.push_back(
      ControlledBy{"Ann", Clock::now(), stop, sender, 42, vl_session::Grants{true, true, true, false, false}});
  auto page = [] {};
  auto banner = [&] { controlled_banner(w.p, w.s); };
  ui.frame(page, banner);
  ui.frame(page, banner);
  ImGuiWindow* b = vl_test::Headless::window("##controlled-banner");
  ASSERT_TRUE(b);
  using theme::Family;
  // The middle of the note, left of Disconnect and its gap.
  const float label = theme::text_size("Can't send files", Family::Proportional, 12.5f).x;
  const ImVec2 at(b->Rect().Max.x - 16 - (theme::text_size("Disconnect", Family::Bold, 13.f).x + 28) - 8 - label / 2,
                  b->Rect().Min.y + 20);
  auto tip_at = [&] {
    ui.move(at);
    ui.frame(page, banner);
    ui.frame(page, banner);
    return vl_test::Headless::window("##Tooltip_00") != nullptr;
  };
  EXPECT_TRUE(tip_at()) << "the note of a peer that takes no files explains itself";
  stop->store(true);
  EXPECT_FALSE(tip_at()) << "an ending session blames the peer's version";
}

TEST(PagesFrame, ControlledBannerDisconnectsAndSendsPickedFiles) {
  vl_test::Headless ui;
  World w;
  auto [sender, outbox] = vl_session::files::host_sender();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    auto st = w.bridge.state().lock();
    st->controllers.push_back(ControlledBy{"Ann", Clock::now() - std::chrono::seconds(125 * 60 + 3), stop, sender,
                                           42, vl_session::Grants{true, true, true, false, false}});
  }
  std::filesystem::create_directories(w.dir / "push" / "sub");
  std::ofstream(w.dir / "push" / "a.txt") << "a";
  std::ofstream(w.dir / "push" / "sub" / "b.txt") << "b";
  std::filesystem::create_directories(w.dir / "empty");
  std::vector<std::filesystem::path> pick = {w.dir / "push"};
  w.s.shell.pick_folder = [&]() -> std::optional<std::filesystem::path> { return pick.front(); };
  float height = 0;
  auto page = [] {};
  auto banner = [&] { height = controlled_banner(w.p, w.s); };
  ui.frame(page, banner);
  ui.frame(page, banner);
  EXPECT_GT(height, 30.f);
  ImGuiWindow* b = vl_test::Headless::window("##controlled-banner");
  ASSERT_TRUE(b);

  // Not accepting files yet: a label instead of the menu; Disconnect only raises the stop flag.
  outbox.state()->set_accepts(true);
  ui.frame(page, banner);
  ui.click(ImVec2(b->Rect().Max.x - 16 - 60, b->Rect().Min.y + 20), page, banner);  // Disconnect
  EXPECT_TRUE(stop->load());

  // "Send files" → "A folder…": every file of the folder goes to the peer, and the list opens.
  ImGuiID send_popup = 0;
  for (float x = b->Rect().Max.x - 130; x > b->Rect().Max.x - 260 && !send_popup; x -= 6) {
    ui.click(ImVec2(x, b->Rect().Min.y + 20), page, banner);
    if (ImGui::GetCurrentContext()->OpenPopupStack.Size > 0) send_popup = 1;
  }
  ASSERT_TRUE(send_popup);
  ui.frame(page, banner);
  ui.frame(page, banner);
  ImGuiWindow* popup = ImGui::GetCurrentContext()->OpenPopupStack.back().Window;
  ASSERT_TRUE(popup);
  const ImRect pr = popup->Rect();
  // The menu hangs under its button (5 to 35 below the banner's top), not over it.
  EXPECT_GE(pr.Min.y, b->Rect().Min.y + 35) << "the menu covers its own button";
  std::vector<std::string> names;
  // The session's intake, called under the table's lock: each file gets its
  // waiting row, so the list that opens after the send has rows to show.
  outbox.attach([&, st = outbox.state()](vl_session::files::HostMsg m) {
    if (auto* s = std::get_if<vl_session::files::HostMsg::Send>(&m.v)) {
      names.push_back(s->job.name);
      st->rows.add(vl_session::files::FileTransfer{vl_session::files::RowState::waiting(), s->job.name, s->job.id, 1,
                                                   0, true});
    }
    return true;
  });
  ui.click(ImVec2(pr.Min.x + 30, pr.Max.y - 8 - 7), page, banner);  // the second entry: "A folder…"
  // The folder is walked off the GUI thread; its files go out on a later frame.
  for (int i = 0; i < 500 && w.p.banner_plan; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ui.frame(page, banner);
  }
  EXPECT_FALSE(w.p.banner_plan);
  EXPECT_EQ(names, (std::vector<std::string>{"push/a.txt", "push/sub/b.txt"}));
  EXPECT_FALSE(w.p.banner_note);
  EXPECT_EQ(w.p.banner_open.count(42), 1u);

  // "Files…", the first entry, lies over the banner's open list and takes the click.
  int files_picked = 0;
  w.s.shell.pick_files = [&]() -> std::optional<std::vector<std::filesystem::path>> {
    ++files_picked;
    return std::vector<std::filesystem::path>{w.dir / "push" / "a.txt"};
  };
  b = vl_test::Headless::window("##controlled-banner");
  ASSERT_TRUE(b);
  for (float x = b->Rect().Max.x - 130; x > b->Rect().Max.x - 260; x -= 6) {
    ui.click(ImVec2(x, b->Rect().Min.y + 20), page, banner);
    if (ImGui::GetCurrentContext()->OpenPopupStack.Size > 0) break;
  }
  ASSERT_EQ(ImGui::GetCurrentContext()->OpenPopupStack.Size, 1);
  ui.frame(page, banner);
  ui.frame(page, banner);
  popup = ImGui::GetCurrentContext()->OpenPopupStack.back().Window;
  ASSERT_TRUE(popup);
  const ImRect first = popup->Rect();
  EXPECT_GE(first.Min.y, b->Rect().Min.y + 35) << "the menu covers its own button";
  ASSERT_LT(first.Min.y + 8 + 7, b->Rect().Max.y) << "the entry does not lie over the banner: nothing to test";
  names.clear();
  ui.click(ImVec2(first.Min.x + 30, first.Min.y + 8 + 7), page, banner);
  EXPECT_EQ(files_picked, 1);
  for (int i = 0; i < 500 && w.p.banner_plan; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ui.frame(page, banner);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt"}));

  // The controller leaves: the banner and its open list go.
  w.bridge.state().lock()->controllers.clear();
  ui.frame(page, banner);
  EXPECT_EQ(height, 0.f);
}

// The open list of files pushed to a peer: the table's first four rows, a
// Cancel on each running one that reaches the session, and "Clear finished"
// that empties the table of its finished rows.
TEST(PagesFrame, ControlledBannerListsPushedFilesAndCancelsAndClearsThem) {
  using vl_session::files::FileTransfer;
  using vl_session::files::RowState;
  vl_test::Headless ui;
  World w;
  auto [sender, outbox] = vl_session::files::host_sender();
  outbox.state()->set_accepts(true);
  std::vector<uint64_t> cancelled;
  outbox.attach([&](vl_session::files::HostMsg m) {
    if (auto* c = std::get_if<vl_session::files::HostMsg::Cancel>(&m.v)) cancelled.push_back(c->id);
    return true;
  });
  outbox.state()->with([](vl_session::files::Rows& rows) {
    rows.add(FileTransfer{RowState::done(), "a.txt", 1, 10, 10, true});
    rows.add(FileTransfer{RowState::active(), "big.bin", 2, 1000, 300, true});
    for (uint64_t id = 3; id <= 6; ++id) rows.add(FileTransfer{RowState::waiting(), "w" + std::to_string(id), id, 10, 0, true});
  });
  {
    auto st = w.bridge.state().lock();
    st->controllers.push_back(ControlledBy{"Ann", Clock::now(), std::make_shared<std::atomic<bool>>(false), sender, 42,
                                           vl_session::Grants{true, true, true, false, false}});
  }
  float height = 0;
  auto page = [] {};
  auto banner = [&] { height = controlled_banner(w.p, w.s); };
  ui.frame(page, banner);
  ui.frame(page, banner);
  theme::needs_another_frame() = false;
  ui.frame(page, banner);
  EXPECT_FALSE(theme::needs_another_frame()) << "the closed banner asks for frames without end";
  const float closed = height;
  // The list opens: the banner grows on the very next frame, which it asks
  // for, and asks no further once its height follows its contents.
  w.p.banner_open.insert(42);
  theme::needs_another_frame() = false;
  ui.frame(page, banner);
  EXPECT_TRUE(theme::needs_another_frame()) << "the banner waits for the clock to show its list";
  ui.frame(page, banner);
  EXPECT_GT(height, closed + 4 * 40) << "the open list shows no rows";
  theme::needs_another_frame() = false;
  ui.frame(page, banner);
  EXPECT_FALSE(theme::needs_another_frame()) << "the banner asks for frames without end";
  ImGuiWindow* b = vl_test::Headless::window("##controlled-banner");
  ASSERT_TRUE(b);

  // Walk down the column of the rows' Cancel buttons (each row's right end,
  // inside its own margin of 10) and note which row each one belongs to.
  const int session = 42;
  auto cancel_id = [&](int row) {
    return ImHashStr("Cancel", 0, ImHashData(&row, sizeof row, ImHashData(&session, sizeof session, b->ID)));
  };
  std::map<int, float> found;  // row index → a point inside its Cancel
  const float x = b->Rect().Max.x - 16 - 10 - 20;
  for (float y = b->Rect().Min.y + 40; y < b->Rect().Max.y; y += 2) {
    ui.move(ImVec2(x, y));
    ui.frame(page, banner);
    for (int row = 0; row < 6; ++row)
      if (ImGui::GetCurrentContext()->HoveredId == cancel_id(row) && !found.count(row)) found[row] = y;
  }
  // The finished first row has none; rows past the fourth are not drawn.
  EXPECT_EQ(found.size(), 3u);
  EXPECT_FALSE(found.count(0));
  EXPECT_FALSE(found.count(4));
  ASSERT_TRUE(found.count(1));
  ui.click(ImVec2(x, found[1]), page, banner);
  EXPECT_EQ(cancelled, std::vector<uint64_t>{2});

  // "Clear finished" stands after "and 2 more", under the rows.
  const float more = theme::text_size("and 2 more", theme::Family::Proportional, 12.f).x;
  auto clear = ui.find(ImVec2(b->Rect().Min.x + 16 + more + 8 + 20, b->Rect().Min.y + 40),
                       ImVec2(b->Rect().Min.x + 16 + more + 8 + 20, b->Rect().Max.y), 2, ImGuiMouseCursor_Hand, page,
                       banner);
  ASSERT_TRUE(clear) << "no Clear finished";
  EXPECT_GT(clear->y, found[3]);
  ui.click(*clear, page, banner);
  const auto left = sender.transfers();
  ASSERT_EQ(left.size(), 5u);
  EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const FileTransfer& r) { return r.state.is_final(); }));
  EXPECT_EQ(left.front().name, "big.bin");
}

// The banner's selections are expanded by the files panel's walk.
TEST(PagesFrame, PlanSendNotes) {
  using vlx_desk::files_panel::plan_send;
  vl_test::TempDir dir;
  std::filesystem::create_directories(dir / "empty" / "inner");
  auto none = plan_send({dir / "empty"});
  EXPECT_TRUE(none.files.empty());
  EXPECT_EQ(none.note, std::optional<std::string>("There was nothing to send in that."));
  std::filesystem::create_directories(dir / "many");
  for (int i = 0; i < 10001; ++i) std::ofstream(dir / "many" / ("f" + std::to_string(100000 + i)));
  auto many = plan_send({dir / "many"});
  EXPECT_EQ(many.files.size(), 10000u);
  EXPECT_EQ(many.note, std::optional<std::string>("Only the first 10000 files were queued."));
  EXPECT_EQ(many.files.front().name, "many/f100000");
  // Exactly the limit: every file is queued, so nothing was left out to say so.
  std::filesystem::remove(dir / "many" / "f110000");
  auto exact = plan_send({dir / "many"});
  EXPECT_EQ(exact.files.size(), 10000u);
  EXPECT_EQ(exact.note, std::nullopt);
  // The walk is the panel's: names sorted by their bytes, links inside not followed.
  std::filesystem::create_directories(dir / "order" / "sub");
  for (const char* n : {"b.txt", "B.txt", "sub/c.txt"}) std::ofstream(dir / "order" / n) << "x";
  std::filesystem::create_symlink(dir / "order" / "b.txt", dir / "order" / "a-link");
  std::vector<std::string> names;
  for (const auto& f : plan_send({dir / "order"}).files) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"order/B.txt", "order/b.txt", "order/sub/c.txt"}));
}

TEST(PagesFrame, AttentionOncePerArrivalAndOnlyWhenUnfocused) {
  vl_test::Headless ui;
  World w;
  bool focused = true;
  int asked = 0;
  w.s.shell.window_focused = [&] { return focused; };
  w.s.shell.request_attention = [&] { ++asked; };
  auto arrive = [&](const char* name) {
    auto st = w.bridge.state().lock();
    auto t = row(name, TransferState::Verified, true, 1, 1);
    t.finished = Clock::now();
    st->transfers.insert(st->transfers.begin(), t);
  };
  auto page = [] {};
  auto over = [&] { incoming_card(w.p, w.s, false); };
  arrive("a.txt");
  ui.frame(page, over);
  EXPECT_EQ(asked, 0);  // focused at that moment
  focused = false;
  ui.frame(page, over);
  EXPECT_EQ(asked, 0);  // and never later for the same arrival
  std::this_thread::sleep_for(2ms);
  arrive("b.txt");
  ui.frame(page, over);
  ui.frame(page, over);
  EXPECT_EQ(asked, 1);  // a new arrival while unfocused asks once
}

// The dialog sizes itself over its first frames. The window paints only when
// asked, so every frame whose layout is not yet the settled one must ask for
// the next: otherwise the unsettled picture stays on screen until some input
// or the idle pace, and a click aimed at Accept lands elsewhere.
TEST(PagesFrame, TheApprovalDialogAsksForFramesUntilItStandsStill) {
  vl_test::Runtime rt;
  vl_test::Headless ui;
  World w;
  auto handler = w.bridge.approval_handler();
  for (auto purpose : {vl_session::Purpose::Control, vl_session::Purpose::Transfer}) {
    auto ask = handler(vl_session::ApprovalPrompt{"Ann", {}, "aaaa-bbbb-cccc", "12345", purpose,
                                                  vl_session::TransferDirection::Upload});
    asio::co_spawn(rt.io(), [a = std::move(ask)]() mutable -> asio::awaitable<void> { (void)co_await std::move(a); },
                   asio::detached);
    for (int i = 0; i < 200 && w.bridge.state().lock()->approvals.empty(); ++i) {
      std::this_thread::sleep_for(5ms);
      w.bridge.drain();
    }
    ASSERT_FALSE(w.bridge.state().lock()->approvals.empty());
    std::vector<ImRect> rects;
    std::vector<bool> asked;
    for (int f = 0; f < 6; ++f) {
      theme::needs_another_frame() = false;
      ui.frame([] {}, [&] { w.overlays(); });
      ImGuiWindow* dialog = vl_test::Headless::window("##approval-dialog");
      rects.push_back(dialog ? dialog->Rect() : ImRect());
      asked.push_back(theme::needs_another_frame());
    }
    for (size_t f = 0; f + 1 < rects.size(); ++f) {
      const bool moved = rects[f].Min.x != rects[f + 1].Min.x || rects[f].Min.y != rects[f + 1].Min.y ||
                         rects[f].Max.x != rects[f + 1].Max.x || rects[f].Max.y != rects[f + 1].Max.y;
      EXPECT_TRUE(!moved || asked[f]) << "frame " << f << " of a " << (purpose == vl_session::Purpose::Control ? "control" : "transfer")
                                      << " request changed in the next frame without asking for it";
    }
    // Answered, the next request starts afresh.
    const uint64_t id = *w.bridge.state().lock()->approvals.front().approval_id;
    w.bridge.answer_approval(id, false);
    for (int f = 0; f < 3; ++f) ui.frame([] {}, [&] { w.overlays(); });
  }
}
