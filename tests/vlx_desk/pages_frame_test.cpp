// The pages drawn headless, with clicks and keys driven by the test: nothing
// the toolkit checks fails, and the controls do what the pages promise.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <fstream>
#include <future>

#include "headless.h"
#include "support/runtime.h"
#include "support/temp_dir.h"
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
    st->busy = true;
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

TEST(PagesFrame, RecentPartnerChosenFromThePopupWithoutLosingTheField) {
  vl_test::Headless ui;
  World w;
  w.recent.partners = {{"123 456 789", std::string("Office"), std::string("10.0.0.5"), 0},
                       {"555 555 555", std::nullopt, std::nullopt, 0}};
  auto page = [&] {
    theme::card_in("##connect", "Connect to a partner", "Enter the ID and password shown on their screen.",
                   [&] { connect_card(w.p, w.s); });
  };
  ui.frame(page);
  ui.frame(page);
  // The field is the card's first text input.
  ImGuiWindow* card = nullptr;
  for (ImGuiWindow* win : ImGui::GetCurrentContext()->Windows)
    if (std::string(win->Name).find("##connect") != std::string::npos) card = win;
  ASSERT_TRUE(card);
  auto field = ui.find(ImVec2(card->Pos.x + 60, card->Pos.y + 20), ImVec2(card->Pos.x + 60, card->Pos.y + 200), 4,
                       ImGuiMouseCursor_TextInput, page);
  ASSERT_TRUE(field);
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
  auto page = [] {};
  auto over = [&] { w.overlays(); };
  ui.frame(page, over);
  ui.frame(page, over);  // an auto-sized layer takes its size from the frame before
  ImGuiWindow* card = vl_test::Headless::window("##incoming-card");
  ASSERT_TRUE(card);
  // "Open" is the first link of the last row.
  const ImRect r = card->Rect();
  auto open = ui.find(ImVec2(r.Min.x + 20, r.Max.y - 14), ImVec2(r.Min.x + 20, r.Max.y - 40), 2,
                      ImGuiMouseCursor_Hand, page, over);
  ASSERT_TRUE(open);
  ui.click(*open, page, over);
  EXPECT_TRUE(w.opened.empty());  // a script is never handed to its program
  ASSERT_EQ(w.revealed.size(), 1u);
  EXPECT_EQ(w.revealed[0], script);
  EXPECT_TRUE(w.p.arrivals_cleared);
  ui.frame(page, over);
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
  auto page = [] {};
  auto over = [&] { w.overlays(); };
  ui.frame(page, over);
  ui.frame(page, over);
  ImGuiWindow* card = vl_test::Headless::window("##incoming-card");
  ASSERT_TRUE(card);
  const ImRect r = card->Rect();
  auto open = ui.find(ImVec2(r.Min.x + 20, r.Max.y - 14), ImVec2(r.Min.x + 20, r.Max.y - 40), 2,
                      ImGuiMouseCursor_Hand, page, over);
  ASSERT_TRUE(open);
  ui.click(*open, page, over);
  ASSERT_EQ(w.revealed.size(), 1u);
  EXPECT_EQ(w.revealed[0], agent_dir);
  EXPECT_TRUE(std::filesystem::is_directory(agent_dir));  // made again when missing
}
