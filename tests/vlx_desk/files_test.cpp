// The application's three files, byte for byte, and its folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.h"
#include "vl_core/files.h"
#include "vlx_desk/app/view.h"
#include "vlx_desk/history.h"
#include "vlx_desk/recent.h"
#include "vlx_desk/settings.h"

namespace vlx_desk {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string read(const fs::path& p) { return vl_core::files::read_whole(p).value(); }

// Sets or clears an environment variable for one scope.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~Env() {
    if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Settings, FoldersOnLinux) {
  vl_test::TempDir dir;
  const auto home = (dir / "home").string();
  Env h("HOME", home.c_str()), a("APPDATA", nullptr), u("USERPROFILE", nullptr);
  EXPECT_EQ(Settings::path(), fs::path(home) / "vlx" / "settings.json");
  EXPECT_EQ(Settings::defaults().receive_dir, fs::path(home) / "Downloads" / "Vorlan");
  EXPECT_EQ(Settings::defaults().relay, DEFAULT_RELAY);
  {
    Env a2("APPDATA", "/appdata"), u2("USERPROFILE", "/profile");
    EXPECT_EQ(Settings::path(), fs::path("/appdata/vlx/settings.json"));
    EXPECT_EQ(Settings::defaults().receive_dir, fs::path("/profile/Downloads/Vorlan"));
  }
  Env h2("HOME", nullptr);
  EXPECT_EQ(Settings::path(), fs::path("./vlx/settings.json"));
}

// A download is saved in the user's own downloads folder, as the desktop
// names it, never in the folder the program happened to start from.
TEST(Settings, DownloadsGoToTheUsersDownloadsFolder) {
  vl_test::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home / ".config");
  Env h("HOME", home.c_str()), x("XDG_CONFIG_HOME", nullptr);
  struct Row {
    const char* file;  // user-dirs.dirs; nullptr: none
    fs::path want;
  } rows[] = {
      {nullptr, home / "Downloads"},
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       home / "Téléchargements"},
      {"XDG_DOWNLOAD_DIR=\"/srv/incoming/\"\n", fs::path("/srv/incoming")},
      {"  XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"\n", home / "My \"Files\""},
      // Forms the file does not allow, and the home itself, mean none is set.
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", home / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOMEWORK/dl\"\n", home / "Downloads"},
      {"XDG_DOWNLOAD_DIR=$HOME/dl\n", home / "Downloads"},
      {"#XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n", home / "Downloads"},
  };
  for (const auto& r : rows) {
    fs::remove(home / ".config" / "user-dirs.dirs");
    if (r.file) std::ofstream(home / ".config" / "user-dirs.dirs") << r.file;
    EXPECT_EQ(user_downloads(), r.want) << (r.file ? r.file : "(no file)");
  }
  // XDG_CONFIG_HOME moves the file.
  fs::create_directories(dir / "cfg");
  std::ofstream(dir / "cfg" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/elsewhere\"\n";
  Env x2("XDG_CONFIG_HOME", (dir / "cfg").c_str());
  EXPECT_EQ(user_downloads(), home / "elsewhere");
}

TEST(Settings, ReaderIsForgiving) {
  vl_test::TempDir dir;
  Env h("HOME", dir.path().c_str()), u("USERPROFILE", nullptr);
  const Settings def = Settings::defaults();
  struct Case {
    const char* text;  // nullptr: no file
    Settings want;
  };
  const std::vector<Case> cases = {
      {nullptr, def},
      {R"({"receive_dir":"/in","relay":"r:1"})", {"/in", "r:1"}},
      {" \n\t{\"receive_dir\":\"/in\"}\r\n", {"/in", DEFAULT_RELAY}},
      {R"({"relay":"r:1"})", def},
      {R"(["D:\\In"])", {"D:\\In", DEFAULT_RELAY}},
      {R"(["/in","r:2"])", {"/in", "r:2"}},
      {R"(["/in","r:2","x"])", def},
      {R"([])", def},
      {R"({"receive_dir":"/in","receive_dir":"/b"})", def},
      {R"({"receive_dir":"/in"} x)", def},
      {R"({"receive_dir":"/in","relay":null})", def},
      {R"({"receive_dir":5})", def},
      {R"({"receive_dir":"/in","other":[1,2]})", {"/in", DEFAULT_RELAY}},
      {"not json", def},
  };
  for (const auto& c : cases) {
    const auto p = dir / "s" / "settings.json";
    fs::remove(p);
    if (c.text) write(p, c.text);
    EXPECT_EQ(Settings::read(p), c.want) << (c.text ? c.text : "(none)");
    if (c.text) EXPECT_EQ(read(p), c.text);  // never rewritten on reading
    else EXPECT_FALSE(fs::exists(p));
  }
}

TEST(Settings, SaveWritesThePrettyFormThroughARename) {
  vl_test::TempDir dir;
  const auto p = dir / "deep" / "vlx" / "settings.json";
  const Settings s{"/home/u/Down \"loads\"", "relay.example.com:7850"};
  ASSERT_EQ(s.save(p), std::nullopt);
  EXPECT_EQ(read(p), "{\n  \"receive_dir\": \"/home/u/Down \\\"loads\\\"\",\n  \"relay\": \"relay.example.com:7850\"\n}");
  EXPECT_EQ(Settings::read(p), s);

  // A new file replaces the old one whole: a different inode, nothing left beside it.
  struct stat before {}, after {};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  ASSERT_EQ((Settings{"/b", ""}.save(p)), std::nullopt);
  ASSERT_EQ(::stat(p.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator()), 1);

  // A folder that cannot be made gives the error's text.
  write(dir / "file", "x");
  auto err = Settings{"/b", ""}.save(dir / "file" / "settings.json");
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->empty());
  // A folder that is not UTF-8 cannot be written as JSON.
  EXPECT_TRUE((Settings{"/bad\xff", ""}.save(p)));
  EXPECT_EQ(Settings::read(p).receive_dir, fs::path("/b"));
}

TEST(Recent, LoadKeepsGoodElements) {
  vl_test::TempDir dir;
  const auto settings = dir / "settings.json";
  const auto p = dir / "recent-partners.json";
  EXPECT_TRUE(Recent::load(settings).partners.empty());
  EXPECT_EQ(Recent::load(settings).path, p);

  write(p, R"([
    {"id":"123 456 789","name":"OFFICE-PC","addr":null,"last_used":5,"extra":1},
    {"id":"111 111 111","name":null},
    ["222 222 222",null,"10.0.0.2:7847",7],
    {"id":"333 333 333","last_used":9}
  ])");
  auto r = Recent::load(settings);
  ASSERT_EQ(r.partners.size(), 3u);
  EXPECT_EQ(r.partners[0], (RecentPartner{"123 456 789", "OFFICE-PC", std::nullopt, 5}));
  EXPECT_EQ(r.partners[1], (RecentPartner{"222 222 222", std::nullopt, "10.0.0.2:7847", 7}));
  EXPECT_EQ(r.partners[2], (RecentPartner{"333 333 333", std::nullopt, std::nullopt, 9}));

  for (const char* bad : {"{}", "[1", "\"x\""}) {
    write(p, bad);
    EXPECT_TRUE(Recent::load(settings).partners.empty()) << bad;
    EXPECT_EQ(read(p), bad);
  }
}

TEST(Recent, SaveFormAndRoundTrip) {
  vl_test::TempDir dir;
  Recent r;
  r.path = dir / "a" / "recent-partners.json";
  ASSERT_EQ(r.save(), std::nullopt);
  EXPECT_EQ(read(r.path), "[]");
  r.partners = {{"123 456 789", "PC", std::nullopt, 17}};
  ASSERT_EQ(r.save(), std::nullopt);
  EXPECT_EQ(read(r.path),
            "[\n  {\n    \"id\": \"123 456 789\",\n    \"name\": \"PC\",\n    \"addr\": null,\n    \"last_used\": 17\n  }\n]");
  EXPECT_EQ(Recent::load(dir / "a" / "settings.json").partners, r.partners);
}

TEST(Recent, MatchingForgetAndRemember) {
  Recent r;
  r.partners = {{"123 456 789", "OFFICE-PC", std::nullopt, 3}, {"987654321", std::nullopt, "10.0.0.9", 2},
                {"555 000 111", "home", std::nullopt, 1}};
  struct Case {
    const char* text;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"123", {"123 456 789"}},
      {"  Office ", {"123 456 789"}},
      {"", {"123 456 789", "987654321", "555 000 111"}},
      {"   ", {"123 456 789", "987654321", "555 000 111"}},
      {"4 32", {"987654321"}},
      {"zzz", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& p : r.matching(c.text)) got.push_back(p.id);
    EXPECT_EQ(got, c.ids) << c.text;
  }

  r.remember("987 654 321", std::nullopt, std::nullopt, 100);
  EXPECT_EQ(r.partners[0], (RecentPartner{"987 654 321", std::nullopt, "10.0.0.9", 100}));
  EXPECT_EQ(r.partners.size(), 3u);
  r.remember("555000111", "HOME-2", "10.0.0.5", 101);
  EXPECT_EQ(r.partners[0], (RecentPartner{"555000111", "HOME-2", "10.0.0.5", 101}));

  r.forget("987-654-321");
  EXPECT_EQ(r.partners.size(), 2u);
  for (int i = 0; i < 20; ++i) r.remember(std::to_string(100000000 + i), std::nullopt, std::nullopt, 200 + i);
  ASSERT_EQ(r.partners.size(), MAX_RECENT);
  EXPECT_EQ(r.partners[0].id, "100000019");
}

TEST(History, LinesByteForByte) {
  EXPECT_EQ(history_line(Event::TransferVerified{"a \"b\".txt", std::string(64, 'f'), std::nullopt, 12}, 99),
            R"({"blake3":")" + std::string(64, 'f') +
                R"(","bytes":12,"direction":"sent","name":"a \"b\".txt","path":null,"status":"verified","time_unix":99})"
                "\n");
  EXPECT_EQ(history_line(Event::TransferVerified{"r", "00", fs::path("/in/r"), 1}, 5),
            "{\"blake3\":\"00\",\"bytes\":1,\"direction\":\"received\",\"name\":\"r\",\"path\":\"/in/r\","
            "\"status\":\"verified\",\"time_unix\":5}\n");
  // A failed line records the direction, and the size and bytes done as its
  // row had them; the row's size wins over the failure's own.
  EXPECT_EQ(history_line(Event::TransferFailed{"f", "no\nroom"}, 7),
            "{\"bytes\":0,\"direction\":\"sent\",\"done\":0,\"message\":\"no\\nroom\",\"name\":\"f\","
            "\"status\":\"failed\",\"time_unix\":7}\n");
  EXPECT_EQ(history_line(Event::TransferFailed{"g", "m", true, 9}, 7, Reached{5, 100}),
            "{\"bytes\":100,\"direction\":\"received\",\"done\":5,\"message\":\"m\",\"name\":\"g\","
            "\"status\":\"failed\",\"time_unix\":7}\n");
  EXPECT_EQ(history_line(Event::TransferFailed{"g", "m", false, 9}, 7),
            "{\"bytes\":9,\"direction\":\"sent\",\"done\":0,\"message\":\"m\",\"name\":\"g\","
            "\"status\":\"failed\",\"time_unix\":7}\n");
  EXPECT_FALSE(history_line(Event::Note{"x"}, 1));
}

TEST(History, LoadTakesTheLast100LinesNewestFirst) {
  std::string text;
  for (int i = 0; i < 150; ++i)
    text += R"({"name":"f)" + std::to_string(i) + R"(","status":"verified","bytes":)" + std::to_string(i) + "}\n";
  auto rows = load_history(text);
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows[0].name, "f149");
  EXPECT_EQ(rows[99].name, "f50");
  EXPECT_EQ(rows[0].done, 149u);
  EXPECT_FALSE(rows[0].finished);

  const std::string mixed =
      "{\"name\":\"old\",\"status\":\"verified\"}\n"
      "\n"
      "garbage\r\n"
      "{\"name\":\"x\",\"status\":\"failed\",\"bytes\":-3}\r\n"
      "{\"name\":\"y\",\"status\":\"failed\",\"message\":\"m\",\"bytes\":1.5,\"direction\":\"received\","
      "\"blake3\":\"ab\",\"path\":\"/p\"}\n"
      "{\"name\":5,\"status\":\"verified\"}\n"
      "{\"name\":\"last\",\"status\":\"verified\",\"bytes\":3}";
  rows = load_history(mixed);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].name, "last");
  EXPECT_EQ(rows[0].total, 3u);
  EXPECT_EQ(rows[1].name, "y");
  EXPECT_EQ(rows[1].state, (TransferState{TransferState::Failed, "m"}));
  EXPECT_EQ(rows[1].total, 0u);
  EXPECT_TRUE(rows[1].received);
  EXPECT_EQ(rows[1].blake3, "ab");
  EXPECT_EQ(rows[1].path, fs::path("/p"));
  EXPECT_EQ(rows[2].state, (TransferState{TransferState::Failed, "transfer failed"}));
  EXPECT_EQ(rows[3].name, "old");

  // Blank and invalid lines count towards the 100.
  std::string padded = "{\"name\":\"early\",\"status\":\"verified\"}\n";
  for (int i = 0; i < 100; ++i) padded += "junk\n";
  EXPECT_TRUE(load_history(padded).empty());
}

// Lines written before failed lines carried a direction and a size read as
// of unknown direction and size, not as sent files of 0 bytes; every line
// that has the members reads as it always did.
TEST(History, LinesWithoutDirectionOrSizeReadAsUnknown) {
  struct Case {
    const char* what;
    std::string line;
    bool direction_known, received, size_known;
    uint64_t done, total;
    std::string details;  // the row's line under its name
  };
  const std::vector<Case> cases = {
      {"an older failed line", R"({"message":"disk full","name":"f","status":"failed","time_unix":7})", false, false,
       false, 0, 0, ""},
      {"an older verified line", R"({"blake3":"ab","bytes":2048,"direction":"received","name":"f","path":"/in/f",)"
                                 R"("status":"verified","time_unix":7})",
       true, true, true, 2048, 2048, "Received  ·  2.0 KB"},
      {"a verified sent line", R"({"bytes":2048,"direction":"sent","name":"f","status":"verified"})", true, false,
       true, 2048, 2048, "Sent  ·  2.0 KB"},
      {"a verified line without a direction", R"({"bytes":2048,"name":"f","status":"verified"})", false, false, true,
       2048, 2048, "2.0 KB"},
      {"a verified line without a size", R"({"direction":"sent","name":"f","status":"verified"})", true, false,
       false, 0, 0, "Sent"},
      {"a failed line with both", R"({"bytes":4096,"direction":"received","done":1024,"message":"m","name":"f",)"
                                  R"("status":"failed"})",
       true, true, true, 1024, 4096, "Received  ·  1.0 KB of 4.0 KB"},
      {"a failed line with a size but no bytes done", R"({"bytes":4096,"direction":"sent","name":"f",)"
                                                      R"("status":"failed"})",
       true, false, true, 4096, 4096, "Sent  ·  4.0 KB of 4.0 KB"},
      {"any other direction is sent", R"({"bytes":1,"direction":"up","name":"f","status":"failed"})", true, false,
       true, 1, 1, "Sent  ·  1 B of 1 B"},
      {"a negative size is 0", R"({"bytes":-3,"direction":"sent","name":"f","status":"failed"})", true, false, true,
       0, 0, "Sent  ·  0 B of 0 B"},
  };
  for (const auto& c : cases) {
    const auto rows = load_history(c.line + "\n");
    ASSERT_EQ(rows.size(), 1u) << c.what;
    const Transfer& r = rows[0];
    EXPECT_EQ(r.direction_known, c.direction_known) << c.what;
    EXPECT_EQ(r.received, c.received) << c.what;
    EXPECT_EQ(r.size_known, c.size_known) << c.what;
    EXPECT_EQ(r.done, c.done) << c.what;
    EXPECT_EQ(r.total, c.total) << c.what;
    EXPECT_EQ(app::row_details(app::row_facts(r, Clock::now()), false), c.details) << c.what;
  }
}

TEST(History, UnreadableOrNotUtf8GivesNoRows) {
  vl_test::TempDir dir;
  EXPECT_TRUE(read_history(dir / "none.jsonl").empty());
  write(dir / "bad.jsonl", "{\"name\":\"a\xff\",\"status\":\"verified\"}\n");
  EXPECT_TRUE(read_history(dir / "bad.jsonl").empty());
  write(dir / "ok.jsonl", "{\"name\":\"a\",\"status\":\"verified\"}\n");
  EXPECT_EQ(read_history(dir / "ok.jsonl").size(), 1u);
}

// A row as the window shows it, for comparing two lists.
std::string shown(const Transfer& t) {
  return t.name + "|" + std::to_string(t.state.kind) + "|" + t.state.message + "|" + t.blake3.value_or("-") + "|" +
         (t.path ? t.path->string() : "-") + "|" + std::to_string(t.total) + "|" + (t.received ? "r" : "s");
}
std::vector<std::string> shown(const std::vector<Transfer>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(shown(r));
  return out;
}

std::string line(size_t i, size_t pad = 0) {
  return R"({"name":"f)" + std::to_string(i) + R"(","status":"verified","bytes":)" + std::to_string(i) +
         R"(,"path":")" + std::string(pad, 'p') + "\"}";
}

// Bytes this process has read through system calls so far.
uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// The file is read from its end in blocks; what it gives is what the whole
// text would give.
TEST(History, FileTailGivesTheRowsOfTheWholeText) {
  const auto lines = [](size_t n, size_t pad, std::string_view end) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += line(i, pad) + std::string(end);
    return text;
  };
  const auto junk = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "junk\n";
    return text;
  };
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"one line, no line feed", line(1)},
      {"one line", line(1) + "\n"},
      {"150 short lines", lines(150, 0, "\n")},
      {"99 lines", lines(99, 0, "\n")},
      {"100 lines", lines(100, 0, "\n")},
      {"101 lines", lines(101, 0, "\n")},
      {"101 lines, the last without a line feed", lines(100, 0, "\n") + line(100)},
      {"blank lines at the end", lines(120, 0, "\n") + "\n\n"},
      {"long lines across blocks, CRLF", lines(150, 3000, "\r\n")},
      // 1024-byte lines: line feeds fall on the last byte of each block.
      {"line feeds on block edges", lines(200, 1024 - line(0).size() - 1 - 2, "\n")},
      {"a huge old line, then a few", std::string(200000, 'x') + "\n" + lines(3, 0, "\n")},
      {"99 junk lines after a row", line(7) + "\n" + junk(99)},
      {"100 junk lines after a row", line(7) + "\n" + junk(100)},
  };
  vl_test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(dir / "h.jsonl", c.text);
    EXPECT_EQ(shown(read_history(dir / "h.jsonl")), shown(load_history(c.text)));
  }
}

// A history of a gigabyte: only its end is read.
TEST(History, LargeFileIsReadFromItsEnd) {
  vl_test::TempDir dir;
  const fs::path path = dir / "transfer-history.jsonl";
  std::string text;
  for (size_t i = 0; i < 150; ++i) text += line(i, 200) + "\n";
  {
    // Sparse: a gigabyte of old history that takes no disk.
    std::ofstream(path, std::ios::binary) << line(999999) << "\n";
    fs::resize_file(path, size_t{1} << 30);
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
  }
  const uint64_t before = bytes_read();
  const auto rows = read_history(path);
  const uint64_t read = bytes_read() - before;
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows[0].name, "f149");
  EXPECT_EQ(rows[99].name, "f50");
  EXPECT_LE(read, text.size() + (size_t{128} << 10));

  // One line longer than the tail that is read: the lines after it still
  // show, and the reading stops at the limit.
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(HISTORY_TAIL_LIMIT + 100, 'x') << "\n"
                                                        << line(1) << "\n"
                                                        << line(2) << "\n";
  const uint64_t again = bytes_read();
  EXPECT_EQ(shown(read_history(path)), shown(load_history(line(1) + "\n" + line(2) + "\n")));
  EXPECT_LE(bytes_read() - again, HISTORY_TAIL_LIMIT + (size_t{128} << 10));
}

}  // namespace
}  // namespace vlx_desk
