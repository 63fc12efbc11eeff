// What the main window's pieces show, from copies of the state.
#include <gtest/gtest.h>

#include "vlx_desk/agent_task.h"
#include "vlx_desk/app/desk_app.h"
#include "vlx_desk/app/view.h"
#include "vl_session/session/transfer_job.h"

namespace vlx_desk::app {
namespace {

using namespace std::chrono_literals;
using theme::AMBER;
using theme::GREEN;
using theme::RED;

TEST(View, StatusBlock) {
  const RelayState up{true, "r:7850", std::nullopt}, down{false, "r:7850", "refused"};
  struct Case {
    bool id_known, agent_error;
    std::optional<RelayState> relay;
    std::string setting;
    StatusView want;
  };
  const std::vector<Case> cases = {
      {false, true, std::nullopt, "r", {"Offline", RED, "Not accepting connections"}},
      {false, false, std::nullopt, "r", {"Starting…", AMBER, "Opening network port"}},
      {true, false, std::nullopt, " r ", {"Connecting…", AMBER, "Contacting the connection server"}},
      {true, false, std::nullopt, "   ", {"Ready", GREEN, "Local network only"}},
      {true, false, up, "r", {"Online", GREEN, "Reachable from any network"}},
      {true, false, down, "r", {"Local network only", AMBER, "Can't reach the connection server"}},
      // An agent that failed after it was ready is not shown as running.
      {true, true, up, "r", {"Offline", RED, "Not accepting connections"}},
      {true, true, std::nullopt, "", {"Offline", RED, "Not accepting connections"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(status_of(c.id_known, c.agent_error, c.relay, c.setting), c.want) << c.want.title;
}

TEST(View, ColumnAndRepaintPace) {
  const std::vector<std::tuple<float, float, float>> cases = {
      {700, 644, 28}, {916, 860, 28}, {1200, 860, 170}, {40, -16, 28}};
  for (auto [w, c, m] : cases) {
    EXPECT_FLOAT_EQ(column_of(w).width, c) << w;
    EXPECT_FLOAT_EQ(column_of(w).margin, m) << w;
  }
  std::vector<Transfer> rows(2);
  rows[0].state.kind = TransferState::Verified;
  rows[1].state.kind = TransferState::Failed;
  EXPECT_DOUBLE_EQ(repaint_interval(false, rows), 0.7);
  EXPECT_DOUBLE_EQ(repaint_interval(true, rows), 0.1);
  rows[1].state.kind = TransferState::InProgress;
  EXPECT_DOUBLE_EQ(repaint_interval(false, rows), 0.1);
  EXPECT_EQ(in_progress(rows), 1u);
}

// The page under a 700-point window: visible from 0 to 700, scrolled by up to 300.
TEST(View, ThePageFollowsTheVerificationCodeStrip) {
  struct Case {
    const char* what;
    float scroll, max_scroll;
    Span view, strip;
    std::optional<float> want;
  };
  const Span window{0, 700};
  const std::vector<Case> cases = {
      {"in sight", 0, 300, window, {600, 640}, std::nullopt},
      {"just in sight at the bottom", 0, 300, window, {648, 688}, std::nullopt},
      {"just in sight at the top", 100, 300, window, {12, 52}, std::nullopt},
      {"below the window: scrolled up to it", 0, 300, window, {694, 734}, 46.f},
      {"cut in half at the bottom", 20, 300, window, {680, 720}, 52.f},
      {"above the window: scrolled back to it", 200, 300, window, {-50, -10}, 138.f},
      {"beyond what the page can scroll yet", 250, 300, window, {900, 940}, 300.f},
      {"at the end of the page already", 300, 300, window, {900, 940}, std::nullopt},
      {"a page that does not scroll", 0, 0, window, {694, 734}, std::nullopt},
      {"a page that does not scroll at all, even back", 0, -5, window, {-40, 0}, std::nullopt},
      // The window starts below the controlled banner.
      {"below a banner, the page at its top: as close as it gets", 0, 300, Span{90, 700}, {95, 135}, std::nullopt},
      {"below a banner, scrolled", 40, 300, Span{90, 700}, {95, 135}, 33.f},
      // An area shorter than the strip shows its top.
      {"area shorter than the strip", 0, 300, Span{0, 30}, {100, 140}, 88.f},
      {"area shorter than the strip, top shown", 88, 300, Span{0, 30}, {12, 52}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = scroll_to_show(c.scroll, c.max_scroll, c.view, c.strip);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got && c.want) {
      EXPECT_FLOAT_EQ(*got, *c.want) << c.what;
    }
  }
}

TEST(View, CredentialsWithACopiedClock) {
  const auto t0 = Clock::time_point{} + 1000s;
  Copied none;
  auto id = id_credential("123 456 789", none, t0);
  EXPECT_EQ(id.label, "Your ID");
  EXPECT_EQ(clipboard_text(id), "123456789");
  EXPECT_FLOAT_EQ(id.size, 30);
  auto pw = password_credential("1234-5678", true, none, t0);
  EXPECT_EQ(clipboard_text(pw), "1234-5678");

  // Unattended and placeholder: no value to copy, at 18 points.
  auto un = password_credential(std::nullopt, true, none, t0);
  EXPECT_EQ(un.display, "Unattended");
  EXPECT_FALSE(un.value);
  EXPECT_FLOAT_EQ(un.size, 18);
  auto ph = password_credential(std::nullopt, false, none, t0);
  EXPECT_FALSE(ph.display);
  EXPECT_FALSE(id_credential(std::nullopt, none, t0).display);

  // "Copied" lasts less than 2 s and follows the last copy.
  Copied copied = std::pair{std::string("ID"), t0};
  EXPECT_TRUE(id_credential("1", copied, t0 + 1999ms).copied);
  EXPECT_FALSE(id_credential("1", copied, t0 + 2s).copied);
  EXPECT_FALSE(password_credential("p", true, copied, t0 + 1s).copied);
  copied = std::pair{std::string("Password"), t0 + 1s};
  EXPECT_FALSE(id_credential("1", copied, t0 + 1500ms).copied);
  EXPECT_TRUE(password_credential("p", true, copied, t0 + 1500ms).copied);
}

TEST(View, ConnectionServerNotices) {
  EXPECT_FALSE(relay_save_enabled("  r:1 ", "r:1"));
  EXPECT_TRUE(relay_save_enabled("r:2", "r:1"));
  EXPECT_TRUE(relay_save_enabled("", "r:1"));
  struct Case {
    std::optional<RelayState> relay;
    std::string saved;
    std::optional<std::pair<std::string, theme::Rgba>> want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, " ", std::pair{std::string("No server set: only computers on this network can connect to each other."), AMBER}},
      {std::nullopt, "r:1", std::nullopt},
      {RelayState{true, "r:1", std::nullopt}, "",
       std::pair{std::string("Online through r:1. Anyone with your ID and password can reach this computer from any network."), GREEN}},
      {RelayState{false, "r:1", "timed out"}, "r:1",
       std::pair{std::string("Cannot reach r:1 (timed out). Only computers on this network can connect. Retrying automatically."), AMBER}},
      {RelayState{false, "r:1", std::nullopt}, "r:1",
       std::pair{std::string("Cannot reach r:1. Only computers on this network can connect. Retrying automatically."), AMBER}},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_notice(c.relay, c.saved), c.want);
}

TEST(View, AgentFailureTexts) {
  using vl_core::AnyError;
  const std::string in_use = std::make_error_code(std::errc::address_in_use).message();
  EXPECT_EQ(agent_failure_text(AnyError(in_use)), ANOTHER_COPY);
  EXPECT_EQ(agent_failure_text(AnyError::caused_by("cannot listen", AnyError(in_use))), ANOTHER_COPY);
  EXPECT_EQ(agent_failure_text(AnyError::caused_by("cannot listen", AnyError("Permission denied"))),
            "Not accepting connections: cannot listen");
}

// Each transfer row, after the events of its transfer, shows the state that
// transfer is in: a send refused before it started has its file's size and
// an empty bar, an interrupted one says what cut it, and one whose file went
// on in a later row no longer asks the user to connect again.
TEST(View, TransferRowsShowTheStateTheirTransferIsIn) {
  using E = Event;
  constexpr uint64_t MB = 1024 * 1024;
  const std::string hint = "Connection dropped — connect again to resume from here";
  const std::string root(64, 'a');
  // Whom a transfer went to and which file it was, as its start names them.
  const std::string peer_a(64, '1'), peer_b(64, '2'), file_a(64, 'f'), file_b(64, 'e');
  const auto sent = [&](std::string peer, std::string file) {
    return E::TransferStarted{"f.bin", 4 * MB, false, std::move(peer), std::move(file)};
  };
  const auto t0 = Clock::now();
  // A send 2.0 MB into 4.0 MB (or `total`), moving 512 KB/s over the last
  // two seconds, in the given state of its user's pause and at the given
  // stage by its last report.
  const auto moving = [&](Event::Pause last, uint64_t total = uint64_t{4} << 20,
                          Event::Stage stage = Event::Stage::Sending) {
    return std::vector<Event>{E::TransferStarted{"f.bin", total, false, peer_a, file_a},
                              E::TransferProgress{"f.bin", MB, total, 1, t0 - 2s},
                              E::TransferProgress{"f.bin", 2 * MB, total, 1, t0 - 1s, last, stage}};
  };
  const std::string checking = "The partner has the whole file and is checking it",
                    awaiting = "Everything sent — waiting for the partner's answer",
                    finishing = "Finishing — the last chunk is already on its way";
  const std::string pausing = "Pausing after the chunk under way", paused = "Paused safely between chunks";
  struct Case {
    const char* what;
    std::vector<Event> events;
    size_t row;  // newest first
    std::string details;
    float fraction;
    RowLook look;
  };
  const std::vector<Case> cases = {
      {"a send failed before it connected",
       {E::TransferFailed{"big.bin", "io: No route to host", false, 20 * MB}},
       0, "Sent  ·  0 B of 20.0 MB", 0.f, {"FAILED", RED, true, {{"io: No route to host", RED}}}},
      {"a send failed after it started keeps its progress",
       {E::TransferStarted{"f.bin", 4 * MB, false}, E::TransferProgress{"f.bin", MB, 4 * MB, 0},
        E::TransferFailed{"f.bin", "io: Broken pipe", false, 4 * MB}},
       0, "Sent  ·  1.0 MB of 4.0 MB", 0.25f, {"FAILED", RED, true, {{"io: Broken pipe", RED}}}},
      {"an interrupted send names what cut its connection",
       {E::TransferStarted{"f.bin", 4 * MB, false},
        E::TransferInterrupted{"f.bin", 2 * MB, false, "Connection timed out"}},
       0, "Sent  ·  2.0 MB of 4.0 MB", 0.5f, {"PAUSED", AMBER, true, {{hint, AMBER}, {"Connection timed out", AMBER}}}},
      {"an interrupted receipt without a known cause",
       {E::TransferStarted{"f.bin", 4 * MB, true}, E::TransferInterrupted{"f.bin", MB, true}},
       0, "Received  ·  1.0 MB of 4.0 MB", 0.25f, {"PAUSED", AMBER, true, {{hint, AMBER}}}},
      {"the interrupted attempt of a file resumed and verified",
       {sent(peer_a, file_a), E::TransferInterrupted{"f.bin", MB, false}, sent(peer_a, file_a),
        E::TransferVerified{"f.bin", root, std::nullopt, 4 * MB}},
       1, "Sent  ·  1.0 MB of 4.0 MB", 0.25f, {"RESUMED", theme::HINT, true, {}}},
      {"the resumed file's own row",
       {sent(peer_a, file_a), E::TransferInterrupted{"f.bin", MB, false}, sent(peer_a, file_a),
        E::TransferVerified{"f.bin", root, std::nullopt, 4 * MB}},
       0, "Sent  ·  4.0 MB", 1.f, {"VERIFIED", GREEN, false, {}}},
      {"a resume that was cut again asks for another",
       {sent(peer_a, file_a), E::TransferInterrupted{"f.bin", MB, false}, sent(peer_a, file_a),
        E::TransferInterrupted{"f.bin", MB, false}},
       0, "Sent  ·  1.0 MB of 4.0 MB", 0.25f, {"PAUSED", AMBER, true, {{hint, AMBER}}}},
      {"a send of the same name does not resume a receipt",
       {E::TransferStarted{"f.bin", 4 * MB, true, peer_a, file_a}, E::TransferInterrupted{"f.bin", MB, true},
        sent(peer_a, file_a)},
       1, "Received  ·  1.0 MB of 4.0 MB", 0.25f, {"PAUSED", AMBER, true, {{hint, AMBER}}}},
      // The same file to another partner, or another file of the same name
      // (or this one changed since) to the same partner, starts over: the
      // interrupted row still waits for its own partner.
      {"the same file sent to another partner",
       {sent(peer_a, file_a), E::TransferInterrupted{"f.bin", MB, false}, sent(peer_b, file_a)},
       1, "Sent  ·  1.0 MB of 4.0 MB", 0.25f, {"PAUSED", AMBER, true, {{hint, AMBER}}}},
      {"another file of the same name sent to the same partner",
       {sent(peer_a, file_a), E::TransferInterrupted{"f.bin", MB, false}, sent(peer_a, file_b)},
       1, "Sent  ·  1.0 MB of 4.0 MB", 0.25f, {"PAUSED", AMBER, true, {{hint, AMBER}}}},
      {"a start that cannot name its partner or file",
       {sent(peer_a, file_a), E::TransferInterrupted{"f.bin", MB, false}, E::TransferStarted{"f.bin", 4 * MB, false}},
       1, "Sent  ·  1.0 MB of 4.0 MB", 0.25f, {"PAUSED", AMBER, true, {{hint, AMBER}}}},
      {"an interrupted receipt shows the whole chunks it keeps, not the one that was arriving",
       {E::TransferStarted{"f.bin", 8 * MB, true}, E::TransferProgress{"f.bin", 6 * MB, 8 * MB, 0},
        E::TransferInterrupted{"f.bin", 4 * MB, true}},
       0, "Received  ·  4.0 MB of 8.0 MB", 0.5f, {"PAUSED", AMBER, true, {{hint, AMBER}}}},
      // A send its user paused: moving while the chunk under way goes, then
      // held, with no speed and no time left.
      {"a send running", moving(Event::Pause::Running), 0, "Sent  ·  2.0 MB of 4.0 MB  ·  512.0 KB/s  ·  4s left",
       0.5f, {"IN PROGRESS", theme::ACCENT, true, {}}},
      // Of several chunks: a 4.0 MB file is one chunk, which no pause holds.
      {"a send pausing after its chunk", moving(Event::Pause::Pausing, 12 * MB), 0,
       "Sent  ·  2.0 MB of 12.0 MB  ·  512.0 KB/s  ·  20s left", 1.f / 6,
       {"IN PROGRESS", theme::ACCENT, true, {{pausing, AMBER}}}},
      {"a send its pause holds", moving(Event::Pause::Paused), 0, "Sent  ·  2.0 MB of 4.0 MB", 0.5f,
       {"PAUSED", AMBER, true, {{paused, AMBER}}}},
      {"a send going on after its pause counts its speed afresh",
       [&] {
         auto v = moving(Event::Pause::Paused);
         v.push_back(E::TransferProgress{"f.bin", 2 * MB, 4 * MB, 256 * 1024, t0});
         return v;
       }(),
       0, "Sent  ·  2.0 MB of 4.0 MB  ·  256.0 KB/s  ·  8s left", 0.5f, {"IN PROGRESS", theme::ACCENT, true, {}}},
      // Into its last chunk the send still moves, with its speed, and a
      // pause asked for no longer holds it, however far behind the
      // partner's acknowledgements are.
      {"a send into its last chunk, a pause asked", moving(Event::Pause::Pausing, 12 * MB, Event::Stage::LastChunk), 0,
       "Sent  ·  2.0 MB of 12.0 MB  ·  512.0 KB/s  ·  20s left", 1.f / 6,
       {"IN PROGRESS", theme::ACCENT, true, {{finishing, theme::ACCENT}}}},
      // The partner has every byte and checks the file, for as long as its
      // disk takes: nothing moves, so no speed and no time left, and a pause
      // asked for meanwhile changes nothing. Over the relay only the relay's
      // word is known, and the row claims no more; nothing moves either.
      {"a send whose partner checks the file",
       [&] {
         auto v = moving(Event::Pause::Running);
         v.push_back(E::TransferProgress{"f.bin", 4 * MB, 4 * MB, 0, t0, Event::Pause::Running, Event::Stage::Checking});
         return v;
       }(),
       0, "Sent  ·  4.0 MB of 4.0 MB", 1.f, {"IN PROGRESS", theme::ACCENT, true, {{checking, theme::ACCENT}}}},
      {"a send whose partner checks the file, a pause asked",
       [&] {
         auto v = moving(Event::Pause::Pausing);
         v.push_back(E::TransferProgress{"f.bin", 4 * MB, 4 * MB, 0, t0, Event::Pause::Pausing, Event::Stage::Checking});
         return v;
       }(),
       0, "Sent  ·  4.0 MB of 4.0 MB", 1.f, {"IN PROGRESS", theme::ACCENT, true, {{checking, theme::ACCENT}}}},
      {"a send the relay has taken whole",
       [&] {
         auto v = moving(Event::Pause::Running);
         v.push_back(E::TransferProgress{"f.bin", 4 * MB, 4 * MB, 0, t0, Event::Pause::Running, Event::Stage::Awaiting});
         return v;
       }(),
       0, "Sent  ·  4.0 MB of 4.0 MB", 1.f, {"IN PROGRESS", theme::ACCENT, true, {{awaiting, theme::ACCENT}}}},
      {"a send the relay has taken whole, a pause asked",
       [&] {
         auto v = moving(Event::Pause::Pausing);
         v.push_back(E::TransferProgress{"f.bin", 4 * MB, 4 * MB, 0, t0, Event::Pause::Pausing, Event::Stage::Awaiting});
         return v;
       }(),
       0, "Sent  ·  4.0 MB of 4.0 MB", 1.f, {"IN PROGRESS", theme::ACCENT, true, {{awaiting, theme::ACCENT}}}},
      {"a send started again after its partner checked the file",
       [&] {
         auto v = moving(Event::Pause::Running, 12 * MB);
         v.push_back(
             E::TransferProgress{"f.bin", 12 * MB, 12 * MB, 0, t0, Event::Pause::Running, Event::Stage::Checking});
         v.push_back(E::TransferStarted{"f.bin", 12 * MB, false, peer_a, file_a});
         v.push_back(E::TransferProgress{"f.bin", MB, 12 * MB, MB, t0});
         return v;
       }(),
       0, "Sent  ·  1.0 MB of 12.0 MB  ·  1.0 MB/s  ·  11s left", 1.f / 12, {"IN PROGRESS", theme::ACCENT, true, {}}},
  };
  for (const auto& c : cases) {
    AppState s;
    const auto now = t0;
    for (auto e : c.events) apply(s, std::move(e), now);
    ASSERT_GT(s.transfers.size(), c.row) << c.what;
    const Transfer& row = s.transfers[c.row];
    EXPECT_EQ(row_details(row_facts(row, now), false), c.details) << c.what;
    EXPECT_FLOAT_EQ(row_fraction(row.done, row.total), c.fraction) << c.what;
    const RowLook look = row_look(row);
    EXPECT_EQ(look.pill, c.look.pill) << c.what;
    EXPECT_EQ(look.colour, c.look.colour) << c.what;
    EXPECT_EQ(look.bar, c.look.bar) << c.what;
    EXPECT_EQ(look.lines, c.look.lines) << c.what;
  }
}

// A pause holds a send only before a chunk: asked for once the send is into
// its last chunk it never holds, and the send goes on to the partner's check
// of the whole file. The row says then that the file is finishing, in the
// colour of a send in progress, rather than that it pauses. Only the send's
// own word tells that it is into its last chunk: what it reports as done is
// what the partner acknowledged, which lags what was written, so the count
// decides nothing either way.
TEST(View, APauseAskedInTheLastChunkSaysTheFileIsFinishing) {
  constexpr uint64_t CHUNK = vl_session::session::DEFAULT_CHUNK_SIZE;
  const std::string pausing = "Pausing after the chunk under way", paused = "Paused safely between chunks",
                    finishing = "Finishing — the last chunk is already on its way";
  const theme::Rgba ACCENT = theme::ACCENT;
  using Stage = Event::Stage;
  struct Case {
    const char* what;
    Event::Pause where;
    Stage stage;
    uint64_t done, total;
    std::string pill;  // the pill's colour is the bar's
    std::vector<RowLine> lines;
  };
  const std::vector<Case> cases = {
      {"no pause asked", Event::Pause::Running, Stage::Sending, CHUNK / 2, 3 * CHUNK, "IN PROGRESS", {}},
      {"no pause asked, in the last chunk", Event::Pause::Running, Stage::LastChunk, 3 * CHUNK - 1, 3 * CHUNK,
       "IN PROGRESS", {}},
      {"pausing in the first of three chunks", Event::Pause::Pausing, Stage::Sending, CHUNK / 2, 3 * CHUNK,
       "IN PROGRESS", {{pausing, AMBER}}},
      {"pausing at the end of the last but one", Event::Pause::Pausing, Stage::Sending, 2 * CHUNK - 1, 2 * CHUNK + 1,
       "IN PROGRESS", {{pausing, AMBER}}},
      // Reported right after the last but one: the pause may still hold
      // before the last.
      {"pausing at the last chunk's start", Event::Pause::Pausing, Stage::Sending, 2 * CHUNK, 2 * CHUNK + 1,
       "IN PROGRESS", {{pausing, AMBER}}},
      {"the last chunk's first byte gone", Event::Pause::Pausing, Stage::LastChunk, 2 * CHUNK + 1, 2 * CHUNK + 10,
       "IN PROGRESS", {{finishing, ACCENT}}},
      {"a one-chunk file under way", Event::Pause::Pausing, Stage::LastChunk, 1, CHUNK, "IN PROGRESS",
       {{finishing, ACCENT}}},
      {"a one-chunk file before its first report", Event::Pause::Pausing, Stage::Sending, 0, CHUNK, "IN PROGRESS",
       {{pausing, AMBER}}},
      {"the whole file gone, the check awaited", Event::Pause::Pausing, Stage::LastChunk, 3 * CHUNK, 3 * CHUNK,
       "IN PROGRESS", {{finishing, ACCENT}}},
      {"more reported than the size", Event::Pause::Pausing, Stage::LastChunk, 3 * CHUNK + 5, 3 * CHUNK,
       "IN PROGRESS", {{finishing, ACCENT}}},
      {"an empty file", Event::Pause::Pausing, Stage::Sending, 0, 0, "IN PROGRESS", {{pausing, AMBER}}},
      // On a slow line the acknowledgements lag the writes by seconds: the
      // send is into its last chunk while the count is chunks short of it.
      {"in the last chunk, the count far behind", Event::Pause::Pausing, Stage::LastChunk, CHUNK / 2, 3 * CHUNK,
       "IN PROGRESS", {{finishing, ACCENT}}},
      {"in the last chunk, nothing acknowledged yet", Event::Pause::Pausing, Stage::LastChunk, 0, 3 * CHUNK,
       "IN PROGRESS", {{finishing, ACCENT}}},
      // Nor does a count inside the last chunk's range make a send that has
      // not said so finish: its pause may still hold it.
      {"the count in the last chunk, the send not", Event::Pause::Pausing, Stage::Sending, 3 * CHUNK - 1, 3 * CHUNK,
       "IN PROGRESS", {{pausing, AMBER}}},
      {"the count at the whole size, the send not", Event::Pause::Pausing, Stage::Sending, 3 * CHUNK, 3 * CHUNK,
       "IN PROGRESS", {{pausing, AMBER}}},
      {"held between two chunks", Event::Pause::Paused, Stage::Sending, 2 * CHUNK, 3 * CHUNK, "PAUSED",
       {{paused, AMBER}}},
      {"held before the only chunk", Event::Pause::Paused, Stage::Sending, 0, CHUNK, "PAUSED", {{paused, AMBER}}},
      // The send itself says the pause holds it, wherever the count stands.
      {"held by the send's own word", Event::Pause::Paused, Stage::Sending, CHUNK + 1, CHUNK + 2, "PAUSED",
       {{paused, AMBER}}},
  };
  for (const auto& c : cases) {
    Transfer row;
    row.pause = c.where;
    row.stage = c.stage;
    row.done = c.done;
    row.total = c.total;
    const RowLook look = row_look(row);
    EXPECT_EQ(look.pill, c.pill) << c.what;
    EXPECT_EQ(look.colour, c.pill == "PAUSED" ? AMBER : ACCENT) << c.what;
    EXPECT_TRUE(look.bar) << c.what;
    EXPECT_EQ(look.lines, c.lines) << c.what;
    // The card says the same of the same send.
    const PauseNote note = pause_note(c.where, past_pauses(c.stage));
    EXPECT_EQ(std::string(pause_text(note)), c.lines.empty() ? "" : c.lines[0].text) << c.what;
  }
}

// A row read from an older history line that did not record its direction
// or size claims neither: no arrow, no "Sent", no "0 B of 0 B", and no bar
// that an empty or full one would make a claim of; its failure still shows.
TEST(View, ARowOfUnknownDirectionAndSizeClaimsNeither) {
  struct Case {
    const char* what;
    TransferState::Kind kind;
    bool received, direction_known, size_known;
    Arrow arrow;
    std::string details;
    bool bar;
  };
  const std::vector<Case> cases = {
      {"failed, nothing known", TransferState::Failed, false, false, false, Arrow::None, "", false},
      {"failed, received, size unknown", TransferState::Failed, true, true, false, Arrow::Down, "Received", false},
      {"failed, size known, direction not", TransferState::Failed, false, false, true, Arrow::None,
       "1.0 KB of 2.0 KB", true},
      {"failed, everything known", TransferState::Failed, false, true, true, Arrow::Up, "Sent  ·  1.0 KB of 2.0 KB",
       true},
      {"verified, nothing known", TransferState::Verified, false, false, false, Arrow::None, "", false},
      {"verified, everything known", TransferState::Verified, true, true, true, Arrow::Down, "Received  ·  2.0 KB",
       false},
  };
  for (const auto& c : cases) {
    Transfer row;
    row.name = "f.bin";
    row.state = TransferState{c.kind, c.kind == TransferState::Failed ? "disk full" : ""};
    row.received = c.received;
    row.direction_known = c.direction_known;
    row.size_known = c.size_known;
    row.done = 1024;
    row.total = 2048;
    EXPECT_EQ(row_arrow(row), c.arrow) << c.what;
    EXPECT_EQ(row_details(row_facts(row, Clock::now()), false), c.details) << c.what;
    const RowLook look = row_look(row);
    EXPECT_EQ(look.bar, c.bar) << c.what;
    if (c.kind == TransferState::Failed) {
      EXPECT_EQ(look.lines, (std::vector<RowLine>{{"disk full", RED}})) << c.what;
    }
  }
}

}  // namespace
}  // namespace vlx_desk::app
