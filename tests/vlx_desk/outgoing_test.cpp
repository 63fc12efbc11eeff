#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"
#include "vlx_desk/app/outgoing.h"

using namespace vlx_desk::app;
using vl_session::Event;

TEST(Outgoing, OptionalAddresses) {
  struct Row {
    const char* in;
    const char* want;  // endpoint text, "" for none, or the error
  } rows[] = {
      {"", ""},
      {"   ", ""},
      {"192.168.1.25", "192.168.1.25:7847"},
      {" 192.168.1.25:9000 ", "192.168.1.25:9000"},
      {"[::1]:8000", "[::1]:8000"},
      {"::1", "Not a valid address: ::1"},
      {"office-pc", "Not a valid address: office-pc"},
      {"10.0.0.1:99999", "Not a valid address: 10.0.0.1:99999"},
      {"10.0.0.1:", "Not a valid address: 10.0.0.1:"},
      {"1.2.3:80", "Not a valid address: 1.2.3:80"},
  };
  for (const auto& r : rows) {
    auto got = parse_optional_addr(r.in);
    std::string text;
    if (!got) {
      text = got.error();
    } else if (*got) {
      std::ostringstream s;
      s << **got;
      text = s.str();
    }
    EXPECT_EQ(text, r.want) << r.in;
  }
}

TEST(Outgoing, RemoteControlChecksInOrder) {
  auto none = [](uint32_t) { return false; };
  auto live_123 = [](uint32_t id) { return id == 123456789; };
  struct Row {
    std::string id, addr;
    size_t open;
    bool live;
    std::string want;  // error text, "focus" or "start"
  } rows[] = {
      {"123 456 789", "", 0, false, "start"},
      {"123-456-789", "", 0, false, "start"},
      {"12345", "", 0, false, "an ID is 9 digits; got 5 in \"12345\""},
      {"012345678", "", 0, false, "an ID cannot start with 0"},
      {"12345", "bad host", 0, false, "an ID is 9 digits; got 5 in \"12345\""},  // ID first
      {"123456789", "bad host", 5, true, "Not a valid address: bad host"},        // address before focus
      {"123456789", "", 5, true, "focus"},
      {"123456789", "", 5, false, "5 sessions are already open. Close one to start another."},
      {"987654321", "", 4, true, "start"},
  };
  for (const auto& r : rows) {
    auto plan = r.live ? check_remote_control(r.id, r.addr, r.open, live_123)
                       : check_remote_control(r.id, r.addr, r.open, none);
    std::string got = std::holds_alternative<std::string>(plan)    ? std::get<std::string>(plan)
                      : std::holds_alternative<FocusSession>(plan) ? "focus"
                                                                   : "start";
    EXPECT_EQ(got, r.want) << r.id << " / " << r.addr;
  }
  auto start = check_remote_control(" 123 456 789 ", "10.1.2.3", 0, none);
  ASSERT_TRUE(std::holds_alternative<StartSession>(start));
  EXPECT_EQ(std::get<StartSession>(start).id, 123456789u);
  EXPECT_EQ(std::get<StartSession>(start).addr->port(), 7847);
}

TEST(Outgoing, SendAndDownloadChecksInOrder) {
  vl_test::TempDir dir;
  std::filesystem::create_directories(dir / "empty/inner");
  std::ofstream(dir / "a.txt") << "a";
  const std::vector<std::filesystem::path> files = {dir / "a.txt"};
  const std::vector<std::filesystem::path> empty = {dir / "empty"};
  const std::vector<std::filesystem::path> missing = {dir / "gone.txt"};

  struct Row {
    std::string id;
    const std::vector<std::filesystem::path>* queue;
    std::string addr;
    std::string want;
  } rows[] = {
      {"123456789", &files, "", ""},
      {"1234", &missing, "x", "an ID is 9 digits; got 4 in \"1234\""},
      {"123456789", &missing, "x", "cannot read " + (dir / "gone.txt").string()},
      {"123456789", &empty, "x", "No files selected"},
      {"123456789", &files, "x", "Not a valid address: x"},
  };
  for (const auto& r : rows) {
    auto plan = check_send(r.id, *r.queue, r.addr);
    EXPECT_EQ(plan ? "" : plan.error(), r.want) << r.id;
  }
  auto ok = check_send("123456789", files, "127.0.0.1:5");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->files.size(), 1u);
  EXPECT_EQ(ok->files[0].rel, "a.txt");

  struct DRow {
    std::string id, remote, addr, want;
  } drows[] = {
      {"123456789", "logs/a.log", "", ""},
      {"1", "", "x", "an ID is 9 digits; got 1 in \"1\""},
      {"123456789", "   ", "x", "Enter a remote file path"},
      {"123456789", "a", "x", "Not a valid address: x"},
  };
  for (const auto& r : drows) {
    auto plan = check_download(r.id, r.remote, " out ", r.addr);
    EXPECT_EQ(plan ? "" : plan.error(), r.want) << r.remote;
  }
  auto d = check_download("123456789", "  logs/a.log ", "  out dir ", "");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->remote_path, "logs/a.log");
  EXPECT_EQ(d->folder, std::filesystem::path("out dir"));
}

TEST(Outgoing, ActionRowStatesAndLabels) {
  struct Row {
    ActionInputs in;
    bool remote, blocked;
    std::string label;
    bool second;
  } rows[] = {
      {{.partner_id = "1", .queue_entries = 1}, true, false, "Send", true},
      {{.partner_id = "  ", .queue_entries = 1}, false, false, "Send", false},
      {{.busy = true, .partner_id = "1", .queue_entries = 3}, false, false, "Connecting…", false},
      {{.partner_id = "1", .queue_entries = 2}, true, false, "Send 2 items", true},
      {{.partner_id = "1", .queue_entries = 0}, true, false, "Send", false},
      {{.send_running = true, .partner_id = "1", .queue_entries = 2}, true, false, "Send 2 items", false},
      {{.download_mode = true, .partner_id = "1", .remote_path = "a", .save_to = " "}, true, false,
       "Download file", false},
      {{.download_mode = true, .partner_id = "1", .remote_path = "a", .save_to = "d"}, true, false,
       "Download file", true},
      {{.partner_id = "1", .open_sessions = 5}, false, true, "Send", false},
      {{.partner_id = "1", .open_sessions = 5, .live_session_for_id = true}, true, false, "Send", false},
  };
  for (const auto& r : rows) {
    auto got = action_row(r.in);
    EXPECT_EQ(got.remote_enabled, r.remote) << r.label;
    EXPECT_EQ(got.remote_blocked, r.blocked) << r.label;
    EXPECT_EQ(got.second_label, r.label);
    EXPECT_EQ(got.second_enabled, r.second) << r.label;
  }
  EXPECT_EQ(action_row({.open_sessions = 5}).remote_disabled_hover, "5 sessions are open. Close one to start another.");
  EXPECT_EQ(action_row({}).remote_disabled_hover, "Enter their ID first");
}

// The card's code strip: a running send or download shows its connection's
// code; a remote session still waiting for its partner shows its own, never a
// code left over from an earlier transfer.
TEST(Outgoing, StripCodeOfTheTransferOrOfTheWaitingSession) {
  using O = std::optional<std::string>;
  struct Row {
    O last;
    bool running;
    O waiting;
    O want;
  } rows[] = {
      {"11111", true, std::nullopt, "11111"},
      {"11111", true, "22222", "11111"},
      {"11111", false, std::nullopt, std::nullopt},
      {"11111", false, "22222", "22222"},
      {std::nullopt, true, "22222", "22222"},
      {std::nullopt, false, std::nullopt, std::nullopt},
  };
  for (const auto& r : rows)
    EXPECT_EQ(strip_code(r.last, r.running, r.waiting), r.want)
        << r.last.value_or("-") << " " << r.running << " " << r.waiting.value_or("-");
}

TEST(Outgoing, AttemptCountsOnlyItsOwnAdmittedConnection) {
  int forwarded = 0;
  vl_session::EventSink inner([&](Event) { ++forwarded; });
  struct Case {
    std::vector<Event> events;
    bool admitted;
  };
  std::vector<Case> cases;
  cases.push_back({{Event::Note{"x"}, Event::Connected{"12345", "P2P", "a", false}}, false});  // auth pending
  cases.push_back({{Event::Connected{"12345", "P2P", "a", false}, Event::Decision{"no", false}}, false});
  cases.push_back({{Event::Decision{"may x", true}}, false});  // no connection of its own yet
  cases.push_back({{Event::Connected{"1", "P2P", "a", false}, Event::Decision{"may x", true}}, true});
  cases.push_back({{Event::Connected{"1", "P2P", "a", false}, Event::TransferStarted{"f", 1, false}}, true});
  for (auto& c : cases) {
    auto watch = std::make_shared<AttemptWatch>();
    auto sink = watched_sink(inner, watch);
    forwarded = 0;
    const size_t n = c.events.size();
    for (auto& e : c.events) sink(std::move(e));
    EXPECT_EQ(watch->admitted.load(), c.admitted);
    EXPECT_EQ(forwarded, static_cast<int>(n));
  }
}
