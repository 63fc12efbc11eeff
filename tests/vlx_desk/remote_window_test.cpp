// The remote-session window drawn without a display: a real session record
// and viewer channel (what the window asks of the viewer loop is read back
// from the loop's end of the channel), a shared view filled by the test, and a
// window double that records textures, full screen and repaint requests.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <asio/io_context.hpp>

#include <fstream>
#include <map>
#include <thread>

#include "fake_session_window.h"
#include "headless.h"
#include "agent_harness.h"
#include "support/runtime.h"
#include "support/temp_dir.h"
#include "vlx_desk/remote/remote_session.h"

namespace {

using vl_test::FakeWindow;
using vl_test::TextureOp;
namespace fs = std::filesystem;
namespace remote = vlx_desk::remote;
namespace desktop = vl_session::desktop;
using namespace std::chrono_literals;
using remote::RemoteSession;
using vl_proto::remote::DesktopCommand;
using vl_proto::remote::InputEvent;
using vl_proto::remote::MouseButton;
using vl_remote::codec::Rect;
using vl_session::files::FileTransfer;
using vl_session::files::RowState;

uint8_t px(uint32_t x, uint32_t y, int c, int gen) { return uint8_t((x * 3 + y * 7 + c * 50 + gen * 13) & 0xff); }

struct Live {
  asio::io_context io;
  vl_test::Headless ui{ImVec2(1280, 800)};
  FakeWindow win;
  std::optional<desktop::ViewerInbox> inbox;
  remote::PhaseCell phase = std::make_shared<vlx_desk::Locked<remote::Phase>>();
  remote::OwnerCell owner = std::make_shared<std::atomic<uint64_t>>(0);
  std::unique_ptr<RemoteSession> session;
  std::atomic<bool> closed{false};
  vl_test::TempDir dir;

  Live() {
    auto [control, in] = desktop::viewer_channel(io.get_executor());
    RemoteSession::Parts p;
    p.uid = 7;
    p.partner = "123 456 789";
    p.control = control;
    p.phase = phase;
    p.folder = dir / "in";
    p.clipboard_owner = owner;
    inbox.emplace(std::move(in));
    session = std::make_unique<RemoteSession>(std::move(p));
  }

  void connected(bool input = true, bool upload = true, bool host_sends = true) {
    *phase->lock() = remote::Phase::connected("12345");
    session->view()->lock([&](desktop::RemoteViewState& s) {
      s.grants = vl_proto::auth::Grants{true, input, upload, false, false};
      s.host_sends = host_sends;
    });
  }

  // The canvas of generation `gen`; `full` asks for a whole upload.
  void picture(uint32_t w, uint32_t h, int gen = 0, bool full = true) {
    session->view()->lock([&](desktop::RemoteViewState& s) {
      s.canvas.width = w;
      s.canvas.height = h;
      s.canvas.rgba.resize(size_t{w} * h * 4);
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
          for (int c = 0; c < 4; ++c) s.canvas.rgba[(size_t{y} * w + x) * 4 + c] = c == 3 ? 255 : px(x, y, c, gen);
      if (full) s.full_redraw = true;
    });
  }
  std::vector<uint8_t> region(const Rect& r) {
    return session->view()->lock([&](desktop::RemoteViewState& s) {
      std::vector<uint8_t> out;
      for (uint32_t y = r.y; y < r.y + r.h; ++y) {
        const auto* row = s.canvas.rgba.data() + (size_t{y} * s.canvas.width + r.x) * 4;
        out.insert(out.end(), row, row + size_t{r.w} * 4);
      }
      return out;
    });
  }

  void frame() {
    ImGui::NewFrame();
    session->show(win, closed);
    ImGui::Render();
  }
  void click(ImVec2 at) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
  }

  std::vector<desktop::ViewerMsg> sent() {
    std::vector<desktop::ViewerMsg> out;
    while (auto m = inbox->rx.try_receive()) out.push_back(std::move(*m));
    return out;
  }
  std::vector<InputEvent> inputs() {
    std::vector<InputEvent> out;
    for (auto& m : sent())
      if (auto* c = std::get_if<DesktopCommand>(&m.v))
        if (auto* i = std::get_if<DesktopCommand::Input>(&c->v)) out.push_back(i->event);
    return out;
  }
  std::optional<std::string> notice() {
    return session->view()->lock([](desktop::RemoteViewState& s) {
      return s.notice ? std::optional<std::string>(s.notice->text) : std::nullopt;
    });
  }
};

InputEvent key(uint16_t vk, bool down) { return InputEvent::Key{vk, down}; }
InputEvent move(int32_t x, int32_t y) { return InputEvent::MouseMove{x, y}; }
InputEvent button(MouseButton b, bool down) { return InputEvent::MouseButton{b, down}; }

// A 640 × 480 picture in the 1280 × 752 panel under the toolbar is shown at
// actual size, centred: its top-left pixel is at (320, 184).
constexpr float PX = 320, PY = 48 + (752 - 480) / 2;

TEST(RemoteWindow, TextureFollowsTheCanvasWholeOrByRegion) {
  Live w;
  w.connected();
  w.frame();
  EXPECT_TRUE(w.win.textures.empty());  // no picture yet

  w.picture(640, 480);
  w.frame();
  ASSERT_EQ(w.win.textures.size(), 1u);
  EXPECT_EQ(w.win.textures[0].kind, "create");
  EXPECT_EQ(w.win.textures[0].rgba, w.region(Rect{0, 0, 640, 480}));
  w.win.textures.clear();
  w.frame();
  EXPECT_TRUE(w.win.textures.empty()) << "an unchanged canvas is not uploaded again";

  // 24 changed rectangles: 24 writes of their own pixels, in order.
  auto rects = [](size_t n) {
    std::vector<Rect> r;
    for (size_t i = 0; i < n; ++i) r.push_back(Rect{uint32_t(i % 8) * 64 + 10, uint32_t(i / 8) * 64 + 5, 33, 17});
    return r;
  };
  for (size_t n : {size_t{24}, size_t{25}}) {
    w.picture(640, 480, int(n), false);
    w.session->view()->lock([&](desktop::RemoteViewState& s) { s.dirty = rects(n); });
    w.frame();
    if (n == 24) {
      ASSERT_EQ(w.win.textures.size(), 24u);
      for (size_t i = 0; i < 24; ++i) {
        const Rect r = rects(24)[i];
        EXPECT_EQ(w.win.textures[i].kind, "write");
        EXPECT_EQ(std::make_tuple(w.win.textures[i].x, w.win.textures[i].y, w.win.textures[i].w, w.win.textures[i].h),
                  std::make_tuple(r.x, r.y, r.w, r.h));
        EXPECT_EQ(w.win.textures[i].rgba, w.region(r));
      }
    } else {
      // 25: one write of the box around them all.
      ASSERT_EQ(w.win.textures.size(), 1u);
      const Rect box{10, 5, 7 * 64 + 33, 3 * 64 + 17};
      EXPECT_EQ(std::make_tuple(w.win.textures[0].x, w.win.textures[0].y, w.win.textures[0].w, w.win.textures[0].h),
                std::make_tuple(box.x, box.y, box.w, box.h));
      EXPECT_EQ(w.win.textures[0].rgba, w.region(box));
    }
    EXPECT_TRUE(w.session->view()->lock([](desktop::RemoteViewState& s) { return s.dirty.empty(); }));
    w.win.textures.clear();
  }

  // A new size is uploaded whole even without a full redraw; a full redraw of
  // the same size too; both leave no rectangles behind.
  w.picture(800, 600, 3, false);
  w.session->view()->lock([&](desktop::RemoteViewState& s) { s.dirty = rects(3); });
  w.frame();
  ASSERT_EQ(w.win.textures.size(), 1u);
  EXPECT_EQ(w.win.textures[0].kind, "replace");
  EXPECT_EQ(w.win.textures[0].w, 800u);
  EXPECT_EQ(w.win.textures[0].rgba, w.region(Rect{0, 0, 800, 600}));
  w.win.textures.clear();
  w.picture(800, 600, 4, true);
  w.frame();
  ASSERT_EQ(w.win.textures.size(), 1u);
  EXPECT_EQ(w.win.textures[0].kind, "replace");
  EXPECT_FALSE(w.session->view()->lock([](desktop::RemoteViewState& s) { return s.full_redraw; }));
}

TEST(RemoteWindow, InputIsSentOnlyForAPictureAFocusedWindowAndTheInputGrant) {
  Live w;
  w.connected();
  auto click_at = [](float x, float y) {
    return std::vector<remote::WindowEvent>{remote::CursorMoved{{x, y}},
                                            remote::ButtonChanged{GLFW_MOUSE_BUTTON_LEFT, true, 0},
                                            remote::ButtonChanged{GLFW_MOUSE_BUTTON_LEFT, false, 0}};
  };
  // Before the first picture nothing goes out.
  w.win.events = click_at(PX + 10, PY + 20);
  w.frame();
  EXPECT_TRUE(w.inputs().empty());

  w.picture(640, 480);
  w.win.events = click_at(PX + 10, PY + 20);
  w.frame();
  EXPECT_EQ(w.inputs(), (std::vector<InputEvent>{move(10, 20), button(MouseButton::Left, true),
                                                 button(MouseButton::Left, false)}));
  // Keys: a held Shift and a held letter go up when the focus goes.
  w.win.events = {remote::KeyChanged{GLFW_KEY_LEFT_SHIFT, GLFW_PRESS, 0},
                  remote::KeyChanged{GLFW_KEY_Q, GLFW_PRESS, GLFW_MOD_SHIFT}};
  w.frame();
  EXPECT_EQ(w.inputs(), (std::vector<InputEvent>{key(0x10, true), key(0x51, true)}));
  w.win.focus = false;
  w.win.events = {remote::KeyChanged{GLFW_KEY_Q, GLFW_RELEASE, GLFW_MOD_SHIFT}};
  w.frame();
  EXPECT_EQ(w.inputs(), (std::vector<InputEvent>{key(0x51, false), key(0x10, false)}));
  w.frame();
  EXPECT_TRUE(w.inputs().empty());

  // View only: the picture shows, nothing is sent, not even modifiers.
  Live v;
  v.connected(false);
  v.picture(640, 480);
  v.win.events = click_at(PX + 10, PY + 20);
  v.win.events.push_back(remote::KeyChanged{GLFW_KEY_LEFT_CONTROL, GLFW_PRESS, 0});
  v.frame();
  EXPECT_EQ(v.win.textures.size(), 1u);
  EXPECT_TRUE(v.inputs().empty());
}

TEST(RemoteWindow, DroppedFilesAreQueuedInOrderOrRefusedWithTheReason) {
  struct Case {
    const char* what;
    bool connected;
    bool grants;
    bool upload;
    bool host_sends;
    std::optional<std::string> notice;
  };
  const Case cases[] = {
      {"connecting", false, false, false, false, "Files can be sent once the session is connected."},
      {"no hello yet", true, false, false, false, "Files can't be sent yet. Try again in a moment."},
      {"uploads not granted", true, true, false, true,
       "Files can't be sent to this computer: sending files was not allowed for this session."},
      {"no file support", true, true, false, false, "Files can't be sent to this computer. It needs a newer Vorlan."},
      {"granted", true, true, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Live w;
    fs::create_directories(w.dir / "pick" / "docs" / "sub");
    for (const char* f : {"b.txt", "docs/Z.txt", "docs/a.txt", "docs/sub/c.txt"}) std::ofstream(w.dir / "pick" / f) << f;
    if (c.connected) *w.phase->lock() = remote::Phase::connected("12345");
    if (c.grants)
      w.session->view()->lock([&](desktop::RemoteViewState& s) {
        s.grants = vl_proto::auth::Grants{true, true, c.upload, false, false};
        s.host_sends = c.host_sends;
      });
    w.win.dropped = {w.dir / "pick" / "docs", w.dir / "pick" / "b.txt"};
    w.frame();
    EXPECT_EQ(w.notice(), c.notice);
    for (int i = 0; i < 200 && w.session->planning(); ++i) {
      std::this_thread::sleep_for(10ms);
      w.frame();
    }
    std::vector<std::string> names;
    for (auto& m : w.sent())
      if (auto* u = std::get_if<desktop::ViewerMsg::Upload>(&m.v)) names.push_back(u->name);
    if (c.notice) {
      EXPECT_TRUE(names.empty());
      EXPECT_FALSE(w.session->files().open);
    } else {
      EXPECT_EQ(names, (std::vector<std::string>{"docs/Z.txt", "docs/a.txt", "docs/sub/c.txt", "b.txt"}));
      EXPECT_TRUE(w.session->files().open);
      EXPECT_EQ(w.session->files().note, std::nullopt);
    }
  }
}

TEST(RemoteWindow, ClosingLetsGoOfInputStopsTheSessionAndDrawsNothingMore) {
  // The window system's close: held input goes up, the loop is told to stop.
  Live w;
  w.connected();
  w.picture(640, 480);
  w.win.events = {remote::CursorMoved{{PX + 5, PY + 5}}, remote::ButtonChanged{GLFW_MOUSE_BUTTON_RIGHT, true, 0}};
  w.frame();
  (void)w.inputs();
  w.win.close = true;
  w.frame();
  EXPECT_EQ(w.inputs(), (std::vector<InputEvent>{button(MouseButton::Right, false)}));
  EXPECT_TRUE(w.closed.load());
  EXPECT_TRUE(w.session->control().disconnecting());
  EXPECT_EQ(w.win.main_repaints, 1);
  EXPECT_TRUE(w.win.full_screen.empty());
  w.frame();  // closed: nothing at all
  EXPECT_TRUE(w.sent().empty());
  EXPECT_EQ(w.win.main_repaints, 1);

  // The toolbar's Full screen, then Disconnect: full screen is left on the way out.
  Live d;
  d.connected();
  d.picture(640, 480);
  d.frame();
  ASSERT_NE(vl_test::Headless::window("##remote-toolbar"), nullptr);
  // Buttons from the right edge: Disconnect (104), Files, Full screen.
  d.click(ImVec2(1280 - 14 - 104 - 8 - 30, 24));  // Files
  EXPECT_TRUE(d.session->files().open);
  EXPECT_FALSE(d.closed.load());
  d.click(ImVec2(1280 - 14 - 104 - 8 - 88 - 8 - 20, 24));  // Hide files is wider; Full screen left of it
  ASSERT_EQ(d.win.full_screen, std::vector<bool>{true});
  EXPECT_TRUE(d.session->full_screen());
  d.click(ImVec2(1280 - 20, 24));  // Disconnect
  EXPECT_TRUE(d.closed.load());
  EXPECT_TRUE(d.session->control().disconnecting());
  EXPECT_EQ(d.win.full_screen, (std::vector<bool>{true, false}));
}

TEST(RemoteWindow, ToolbarCommandsGoToTheViewerLoop) {
  Live w;
  w.connected();
  w.picture(1280, 752);  // fills the panel under the toolbar
  w.session->view()->lock([](desktop::RemoteViewState& s) {
    s.monitors = {{"A", 0, 0, 1920, 1080, true}, {"B", 1920, 0, 1280, 1024, false}};
    s.monitor = 0;
  });
  w.frame();
  // The group from the right edge: Disconnect, Files, Full screen, Actual
  // size, Ctrl+Alt+Del, Win, the monitor picker; 8 points apart.
  using vlx_desk::theme::Family;
  auto width = [](const char* label, Family f) { return vlx_desk::theme::text_size(label, f, 13.f).x + 24; };
  std::vector<float> centres;
  float right = 1280 - 14 - std::max(104.f, width("Disconnect", Family::Bold)) - 8;
  for (const char* label : {"Files", "Full screen", "Actual size", "Ctrl+Alt+Del", "Win"}) {
    const float wd = width(label, Family::Proportional);
    centres.push_back(right - wd / 2);
    right -= wd + 8;
  }
  (void)w.sent();
  w.click(ImVec2(centres[3], 24));  // Ctrl+Alt+Del
  auto sent = w.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<DesktopCommand::CtrlAltDel>(std::get<DesktopCommand>(sent[0].v).v));
  w.click(ImVec2(centres[4], 24));  // Win: one press and one release of the Windows key, nothing else
  EXPECT_EQ(w.inputs(), (std::vector<InputEvent>{key(0x5B, true), key(0x5B, false)}));
  w.click(ImVec2(centres[2], 24));  // Actual size
  EXPECT_FALSE(w.session->fit());
  // The picker: the second screen is asked for; the current one asks nothing.
  const float picker = right - 20;
  w.click(ImVec2(picker, 24));
  w.frame();  // the list is laid out
  ImGuiWindow* list = nullptr;
  for (ImGuiWindow* win : ImGui::GetCurrentContext()->Windows)
    if (win->Active && (win->Flags & ImGuiWindowFlags_Popup)) list = win;
  ASSERT_NE(list, nullptr) << "the monitor list did not open";
  const ImRect r = list->Rect();
  // The current screen's line (the first) is filled in the selection colour;
  // the other line is not (the first line's fill ends where the second begins).
  const ImU32 selected = vlx_desk::theme::u32(vlx_desk::theme::SELECTION);
  const float mid = (r.Min.y + r.Max.y) / 2 + 1;
  int above = 0, below = 0;
  for (const ImDrawVert& v : list->DrawList->VtxBuffer)
    if (v.col == selected) (v.pos.y < mid ? above : below)++;
  EXPECT_GT(above, 0) << "the current screen is not marked";
  EXPECT_EQ(below, 0);
  const ImVec2 at(r.Min.x + 20, r.Max.y - 14);  // the last line: Screen 2, over the picture
  w.win.events = {remote::CursorMoved{{at.x, at.y}}, remote::ButtonChanged{GLFW_MOUSE_BUTTON_LEFT, true, 0},
                  remote::ButtonChanged{GLFW_MOUSE_BUTTON_LEFT, false, 0}};
  w.click(at);
  // Screen 2 is asked for; the click on the list was not a click on the
  // partner's screen (the pointer's move over it is sent).
  std::vector<uint64_t> picked;
  for (auto& m : w.sent()) {
    const auto& c = std::get<DesktopCommand>(m.v);
    if (auto* p = std::get_if<DesktopCommand::SelectMonitor>(&c.v)) picked.push_back(p->index);
    if (auto* i = std::get_if<DesktopCommand::Input>(&c.v)) {
      EXPECT_FALSE(std::holds_alternative<InputEvent::MouseButton>(i->event.v));
    }
  }
  EXPECT_EQ(picked, std::vector<uint64_t>{1});
}

// The monitor list open over the picture keeps the keyboard: Escape closes it
// and reaches the partner neither pressed nor released; with the list closed
// Escape is the partner's again.
TEST(RemoteWindow, EscapeClosesTheMonitorListAndStaysWithIt) {
  Live w;
  w.connected();
  w.picture(1280, 752);
  w.session->view()->lock([](desktop::RemoteViewState& s) {
    s.monitors = {{"A", 0, 0, 1920, 1080, true}, {"B", 1920, 0, 1280, 1024, false}};
    s.monitor = 0;
  });
  w.frame();
  auto list_open = [] {
    for (ImGuiWindow* win : ImGui::GetCurrentContext()->Windows)
      if (win->Active && (win->Flags & ImGuiWindowFlags_Popup)) return true;
    return false;
  };
  auto escape = [](int action) { return remote::KeyChanged{GLFW_KEY_ESCAPE, action, 0}; };
  // The picker stands left of the other commands; its own width is the
  // longest screen name's.
  using vlx_desk::theme::Family;
  auto width = [](const char* label, Family f) { return vlx_desk::theme::text_size(label, f, 13.f).x + 24; };
  float right = 1280 - 14 - std::max(104.f, width("Disconnect", Family::Bold)) - 8;
  for (const char* label : {"Files", "Full screen", "Actual size", "Ctrl+Alt+Del", "Win"}) right -= width(label, Family::Proportional) + 8;
  w.click(ImVec2(right - 20, 24));
  w.frame();
  ASSERT_TRUE(list_open()) << "the monitor list did not open";
  (void)w.sent();

  // Escape, pressed and released within one frame, then across two.
  w.win.events = {escape(GLFW_PRESS), escape(GLFW_RELEASE)};
  w.frame();
  w.frame();
  EXPECT_FALSE(list_open());
  EXPECT_EQ(w.inputs(), std::vector<InputEvent>{});
  w.click(ImVec2(right - 20, 24));
  w.frame();
  ASSERT_TRUE(list_open());
  (void)w.sent();
  w.win.events = {escape(GLFW_PRESS)};
  w.frame();
  w.win.events = {escape(GLFW_RELEASE)};
  w.frame();
  EXPECT_FALSE(list_open());
  EXPECT_EQ(w.inputs(), std::vector<InputEvent>{});

  // Closed, the list leaves Escape to the partner.
  w.win.events = {escape(GLFW_PRESS), escape(GLFW_RELEASE)};
  w.frame();
  EXPECT_EQ(w.inputs(), (std::vector<InputEvent>{key(0x1B, true), key(0x1B, false)}));
}

TEST(RemoteWindow, StatusClipboardOwnerAndTheFilesPanelOpeningForIncomingFiles) {
  Live w;
  EXPECT_EQ(w.session->status(), remote::Status::Connecting);
  w.connected();
  EXPECT_EQ(w.session->status(), remote::Status::Connected);

  // The focused window takes the clipboard; an unfocused one leaves it.
  w.owner->store(3);
  w.win.focus = false;
  w.frame();
  EXPECT_EQ(w.owner->load(), 3u);
  w.win.focus = true;
  w.frame();
  EXPECT_EQ(w.owner->load(), 7u);

  // Uploads do not open the panel; a file from the partner does.
  auto row = [](uint64_t id, bool outgoing, RowState st) { return FileTransfer{st, "f" + std::to_string(id), id, 10, 0, outgoing}; };
  w.session->view()->lock([&](desktop::RemoteViewState& s) { s.transfers.add(row(1, true, RowState::waiting())); });
  w.frame();
  EXPECT_FALSE(w.session->files().open);
  w.session->view()->lock([&](desktop::RemoteViewState& s) { s.transfers.add(row(2, false, RowState::done())); });
  w.frame();
  EXPECT_TRUE(w.session->files().open);
  // The panel is drawn now, with its rows.
  EXPECT_NE(vl_test::Headless::window("##remote-files"), nullptr);

  // The end of the viewer loop ends the session for the main window.
  w.session->view()->lock([](desktop::RemoteViewState& s) { s.ended = "The session has ended."; });
  EXPECT_EQ(w.session->status(), remote::Status::Ended);
  *w.phase->lock() = remote::Phase::failed("boom");
  EXPECT_EQ(w.session->status(), remote::Status::Ended);
}

// A clipboard that holds nothing and never changes, so that sessions can be
// started without a display.
class QuietClipboard : public vl_remote::clipboard::Clipboard {
 public:
  std::optional<std::string> get_text() override { return std::nullopt; }
  bool set_text(const std::string&) override { return true; }
  uint32_t sequence() override { return 0; }
};

// What the main window hands a new session, with its files under `dir` and
// a clipboard of its own.
remote::StartArgs start_args(const fs::path& dir, asio::any_io_executor runtime) {
  remote::StartArgs a;
  a.identity_path = dir / "identity.json";
  a.receive_dir = dir / "in";
  a.clipboard_owner = std::make_shared<std::atomic<uint64_t>>(0);
  a.runtime = std::move(runtime);
  a.around.lan_destinations = {};
  a.around.known_devices = dir / "known.json";
  a.clipboard = [] { return std::make_unique<QuietClipboard>(); };
  return a;
}

// A session to the agent under test, started as Remote Control starts it.
std::unique_ptr<RemoteSession> start_session(vl_test::AgentUnderTest& agent, const fs::path& dir) {
  vl_session::connect::Target t;
  t.password = agent.password();
  t.display_name = "Test";
  t.addr = agent.at();
  t.id = vl_core::DeviceId{agent.ready.device_id};
  return RemoteSession::start(t, start_args(dir, agent.io.get_executor()));
}

TEST(RemoteSessionStart, FailuresBeforeTheConnectionBecomeTheFailedPhase) {
  vl_test::TempDir dir;
  vl_test::Runtime rt(2);
  fs::create_directories(dir / "identity-is-a-folder");
  std::ofstream(dir / "identity-is-a-folder" / "x") << "x";
  struct Case {
    fs::path identity;
    std::string expect;  // a part of the failure text
  };
  const Case cases[] = {
      {dir / "identity-is-a-folder", "identity"},
      {dir / "identity.json", "127.0.0.1:9"},
  };
  auto owner = std::make_shared<std::atomic<uint64_t>>(0);
  uint64_t last_uid = 0;
  for (const auto& c : cases) {
    vl_session::connect::Target t;
    t.password = "1234-5678";
    t.display_name = "Test";
    t.addr = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 9);
    t.id = vl_core::DeviceId{123456789};
    remote::StartArgs a = start_args(dir.path(), rt.io().get_executor());
    a.identity_path = c.identity;
    a.clipboard_owner = owner;
    auto s = RemoteSession::start(t, std::move(a));
    EXPECT_GT(s->uid(), last_uid);
    last_uid = s->uid();
    EXPECT_EQ(owner->load(), s->uid());  // the newest session owns the clipboard
    EXPECT_EQ(s->partner(), "123 456 789");
    for (int i = 0; i < 400 && s->status() != remote::Status::Ended; ++i) std::this_thread::sleep_for(50ms);
    const remote::Phase ph = s->phase();
    EXPECT_EQ(ph.kind, remote::Phase::Kind::Failed);
    EXPECT_NE(ph.text.find(c.expect), std::string::npos) << ph.text;
    // The viewer loop never ran: its end text stays unset.
    EXPECT_FALSE(s->view()->lock([](desktop::RemoteViewState& st) { return st.ended.has_value(); }));
  }
}

// The person at the other computer compares the code in their dialog with
// the one on this screen before they accept: the window knows it as soon as
// the channel is secured, and drops it once they have answered.
TEST(RemoteSessionStart, TheCodeShowsWhileThePartnerDecides) {
  vl_test::AgentUnderTest agent;
  vl_test::Approver approver(vl_test::Approver::Mode::Gate);
  agent.start(approver, 30s);
  vl_test::TempDir dir;
  auto s = start_session(agent, dir.path());
  ASSERT_TRUE(vl_test::eventually([&] { return approver.asked() == 1; }, 10s));
  const std::string asked_code = approver.prompts()[0].code;
  ASSERT_EQ(asked_code.size(), 5u);
  // The partner has not answered: still connecting, with their dialog's code.
  EXPECT_EQ(s->status(), remote::Status::Connecting);
  EXPECT_EQ(s->waiting_code(), std::optional<std::string>(asked_code));
  const auto screen = remote::status_screen_for(s->phase(), std::nullopt, s->partner());
  ASSERT_TRUE(screen);
  EXPECT_FALSE(screen->ended);
  EXPECT_EQ(screen->code, asked_code);
  // The main window's card shows it too while the session waits.
  namespace app = vlx_desk::app;
  std::vector<app::OpenSession> open;
  open.push_back(app::OpenSession{
      std::make_shared<vlx_desk::Locked<std::unique_ptr<app::RemoteSession>>>(std::move(s))});
  EXPECT_EQ(app::waiting_code(open), std::optional<std::string>(asked_code));
  approver.open();
  auto& live = **open[0].session->lock();
  ASSERT_TRUE(vl_test::eventually([&] { return live.status() == remote::Status::Connected; }, 10s));
  EXPECT_FALSE(live.waiting_code());
  EXPECT_FALSE(app::waiting_code(open));
  EXPECT_EQ(static_cast<remote::RemoteSession&>(live).phase(), remote::Phase::connected(asked_code));
  app::disconnect(open[0]);
}

// Closing a session window in any of its ways while the partner is still
// deciding ends the attempt there: its connection closes, so the partner's
// question is taken back at once rather than when it times out, and nobody
// is admitted.
TEST(RemoteSessionStart, ClosingASessionStillConnectingTakesThePartnersQuestionBack) {
  enum class Way { Dropped, Disconnected, WindowClosed, Cancel };
  struct Case {
    const char* name;
    Way way;
  };
  const Case cases[] = {
      {"the record is dropped", Way::Dropped},
      {"Disconnect in the main window's list", Way::Disconnected},
      {"the window system closes the window", Way::WindowClosed},
      {"Cancel on the connecting screen", Way::Cancel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vl_test::AgentUnderTest agent;
    vl_test::Approver approver(vl_test::Approver::Mode::Never);
    agent.start(approver, 60s);
    vl_test::TempDir dir;
    auto s = start_session(agent, dir.path());
    ASSERT_TRUE(vl_test::eventually([&] { return approver.asked() == 1; }, 10s));
    ASSERT_EQ(s->status(), remote::Status::Connecting);
    vl_test::Headless ui{ImVec2(1280, 800)};
    FakeWindow win;
    std::atomic<bool> closed{false};
    auto frame = [&] {
      ImGui::NewFrame();
      s->show(win, closed);
      ImGui::Render();
    };
    switch (c.way) {
      case Way::Dropped: s.reset(); break;
      case Way::Disconnected: s->disconnect(); break;
      case Way::WindowClosed:
        win.close = true;
        frame();
        break;
      case Way::Cancel:
        // The screen's only button is under its middle: walk down from there.
        frame();
        for (float y = 400; y < 800 && !closed.load(); y += 6) {
          ImGui::GetIO().MousePos = ImVec2(640, y);
          frame();
          ImGui::GetIO().MouseDown[0] = true;
          frame();
          ImGui::GetIO().MouseDown[0] = false;
          frame();
        }
        break;
    }
    if (s) {
      EXPECT_TRUE(closed.load() || c.way == Way::Disconnected) << "the window stayed";
    }
    EXPECT_TRUE(vl_test::eventually([&] { return approver.withdrawn() == 1; }, 2000ms))
        << "the partner's question stayed";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(agent.log.count<vl_session::Event::ControlStarted>(), 0u);
    for (const auto& d : agent.log.of<vl_session::Event::Decision>()) EXPECT_FALSE(d.accepted) << d.text;
  }
}

// Where this frame painted the partner's picture: the corner of the quad
// whose texture coordinates are (0, 0), which only the picture has.
std::optional<ImVec2> picture_corner() {
  const ImDrawData* d = ImGui::GetDrawData();
  for (int i = 0; d && i < d->CmdListsCount; ++i)
    for (const ImDrawVert& v : d->CmdLists[i]->VtxBuffer)
      if (v.uv.x == 0 && v.uv.y == 0) return v.pos;
  return std::nullopt;
}

// At actual size a picture larger than the window pans with the pointer; once
// the pointer has left the window the picture's middle shows again, even
// where the toolkit still reports a position (it does for a focused window).
TEST(RemoteWindow, ActualSizePansWithThePointerAndCentresOnceItLeaves) {
  Live w;
  w.connected();
  w.picture(1920, 1080);
  w.frame();
  // "Actual size": the fourth of the toolbar's commands from its right edge.
  using vlx_desk::theme::Family;
  auto width = [](const char* label, Family f) { return vlx_desk::theme::text_size(label, f, 13.f).x + 24; };
  float right = 1280 - 14 - std::max(104.f, width("Disconnect", Family::Bold)) - 8;
  for (const char* label : {"Files", "Full screen"}) right -= width(label, Family::Proportional) + 8;
  w.click(ImVec2(right - width("Actual size", Family::Proportional) / 2, 24));
  ASSERT_FALSE(w.session->fit());
  ImGuiIO& io = ImGui::GetIO();
  // The pointer at the area's bottom-right corner shows the picture's.
  io.MousePos = ImVec2(1279, 799);
  w.win.events = {remote::CursorMoved{{1279, 799}}};
  w.frame();
  auto at = picture_corner();
  ASSERT_TRUE(at);
  EXPECT_NEAR(at->x, 1280 - 1920, 1.5);
  EXPECT_NEAR(at->y, 800 - 1080, 1.5);
  // Gone beyond the window's edge.
  io.MousePos = ImVec2(1500, 900);
  w.win.events = {remote::CursorLeft{}};
  w.frame();
  at = picture_corner();
  ASSERT_TRUE(at);
  EXPECT_NEAR(at->x, (1280 - 1920) / 2, 0.5);
  EXPECT_NEAR(at->y, 48 + (752 - 1080) / 2, 0.5);
  w.frame();
  at = picture_corner();
  ASSERT_TRUE(at);
  EXPECT_NEAR(at->y, 48 + (752 - 1080) / 2, 0.5) << "the next frame, without events";
}

}  // namespace

namespace {

// The status page's detail breaks into lines of even length: a sentence that
// would fill its first line and leave its last word alone on the second
// is drawn as two lines of about half its length each. The lines are read
// back from the glyphs drawn in the detail's colour.
TEST(RemoteWindow, StatusPageDetailLeavesNoLastWordAlone) {
  using namespace vlx_desk::theme;
  vl_test::Headless ui{ImVec2(1280, 800)};
  const float box = remote::status_box_width(1280);
  // Words up to the box's width, then one short word more.
  std::string detail = "The connection was lost:";
  auto fits = [&](const std::string& s) { return text_size(s, Family::Proportional, 13.5f).x <= box; };
  for (const char* w : {"the", "other", "computer", "stopped", "answering", "before", "anyone", "could", "close",
                        "the", "session", "or", "take", "back", "what", "was", "given", "to", "them"})
    if (fits(detail + " " + w)) detail += std::string(" ") + w;
  while (fits(detail + " a")) detail += " a";
  detail += " it";
  ASSERT_GT(text_size(detail, Family::Proportional, 13.5f).x, box);
  auto page = [&] { (void)remote::status_screen(remote::StatusScreen{true, "Session ended", detail, {}}); };
  ui.frame(page);
  ui.frame(page);
  // The detail's glyphs, by line (the page sets them 1.25 times their size
  // apart, further than any glyph is high): the left and right end of each.
  std::vector<ImDrawVert> glyphs;
  const ImDrawData* d = ImGui::GetDrawData();
  for (int i = 0; i < d->CmdListsCount; ++i)
    for (const ImDrawVert& v : d->CmdLists[i]->VtxBuffer)
      if (v.col == u32(MUTED)) glyphs.push_back(v);
  ASSERT_FALSE(glyphs.empty());
  float top = glyphs.front().pos.y;
  for (const auto& v : glyphs) top = std::min(top, v.pos.y);
  std::map<int, std::pair<float, float>> lines;
  for (const auto& v : glyphs) {
    auto [it, fresh] = lines.try_emplace(int((v.pos.y - top) / (13.5f * 1.25f)), v.pos.x, v.pos.x);
    it->second = {std::min(it->second.first, v.pos.x), std::max(it->second.second, v.pos.x)};
  }
  std::vector<std::pair<float, float>> merged;
  for (const auto& [line, ends] : lines) merged.push_back(ends);
  ASSERT_EQ(merged.size(), 2u) << detail;
  const float first = merged[0].second - merged[0].first, second = merged[1].second - merged[1].first;
  EXPECT_GT(second * 2, first) << "\"" << detail << "\": the second line is " << second << " wide, the first " << first;
}

}  // namespace
