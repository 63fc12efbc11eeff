// What a session window takes from the window host, against a real X server:
// its input in order, its focus, textures written by region, full screen, and
// files another program drags over it or drops on it.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <fstream>
#include <future>

#include "host_on_x.h"
#include "support/temp_dir.h"
#include "support/x_drag_source.h"

namespace vlx_desk {
namespace {

using namespace std::chrono_literals;
using vl_test::Rgb;
using vl_test::rgb;

class SessionOnX : public HostOnX {
 protected:
  SessionOnX() : HostOnX(1024, 768) {
    main_.width = 300;
    main_.height = 200;
  }

  std::string xdo(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"xdotool"};
    full.insert(full.end(), args.begin(), args.end());
    return vl_test::run_capture(full, {"DISPLAY=" + x_.display()});
  }
  Window window_named(const std::string& name) {
    const auto out = xdo({"search", "--onlyvisible", "--name", "^" + name + "$"});
    return out.empty() ? 0 : Window(std::stoul(out));
  }
  // Paints until `done`, for at most `limit`.
  bool run_until(const std::function<void()>& frame, const std::function<bool()>& done,
                 std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      host_->step(frame, false);
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  vl_test::Shot shot(Window w) {
    XSync(x_.dpy(), False);
    return vl_test::Shot(x_.dpy(), w);
  }
};

TEST_F(SessionOnX, FurtherWindowGetsItsInputInOrderAndKnowsItsFocus) {
  std::vector<remote::WindowEvent> got;
  bool focused = false;
  auto frame = [&] {
    WindowSpec spec;
    spec.title = "session";
    spec.width = 400;
    spec.height = 300;
    host_->show_window(9, spec, [&] {
      auto ev = host_->take_events();
      got.insert(got.end(), ev.begin(), ev.end());
      focused = host_->focused();
    });
  };
  ASSERT_TRUE(run_until(frame, [&] { return window_named("session") != 0; }));
  const Window w = window_named("session");
  xdo({"windowfocus", "--sync", std::to_string(w)});
  ASSERT_TRUE(run_until(frame, [&] { return focused; }));
  got.clear();
  xdo({"mousemove", "--window", std::to_string(w), "50", "60"});
  xdo({"click", "1"});
  xdo({"key", "a"});
  ASSERT_TRUE(run_until(frame, [&] {
    for (const auto& e : got)
      if (auto* k = std::get_if<remote::KeyChanged>(&e); k && k->action == GLFW_RELEASE) return true;
    return false;
  }));
  // In the order the window system reported them.
  std::vector<std::string> kinds;
  for (const auto& e : got) {
    if (auto* m = std::get_if<remote::CursorMoved>(&e)) {
      if (kinds.empty() || kinds.back() != "move") kinds.push_back("move");
      EXPECT_EQ(m->pos, (remote::Vec2{50, 60}));
    } else if (auto* b = std::get_if<remote::ButtonChanged>(&e)) {
      kinds.push_back(b->pressed ? "press" : "release");
    } else if (auto* k = std::get_if<remote::KeyChanged>(&e)) {
      EXPECT_EQ(k->key, GLFW_KEY_A);
      kinds.push_back(k->action == GLFW_RELEASE ? "key up" : "key down");
    } else if (auto* c = std::get_if<remote::CharTyped>(&e)) {
      EXPECT_EQ(c->codepoint, uint32_t{'a'});
      kinds.push_back("char");
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"move", "press", "release", "key down", "char", "key up"}));

  // The main window takes the focus: the session window knows.
  xdo({"windowfocus", "--sync", std::to_string(window_named("main"))});
  EXPECT_TRUE(run_until(frame, [&] { return !focused; }));
}

TEST_F(SessionOnX, TextureWrittenByRegionShowsAtTheNextPaint) {
  ImTextureID tex = nullptr;
  std::optional<std::array<uint32_t, 4>> write;  // x, y, w, h in green, once
  auto frame = [&] {
    WindowSpec spec;
    spec.title = "picture";
    spec.width = 200;
    spec.height = 200;
    host_->show_window(11, spec, [&] {
      if (!tex) {
        std::vector<uint8_t> red(64 * 64 * 4);
        for (size_t i = 0; i < red.size(); i += 4) red[i] = red[i + 3] = 255;
        tex = host_->create_texture(64, 64, red.data());
      }
      if (write) {
        const auto [x, y, w, h] = *write;
        std::vector<uint8_t> green(size_t{w} * h * 4);
        for (size_t i = 0; i < green.size(); i += 4) green[i + 1] = green[i + 3] = 255;
        host_->write_texture(tex, x, y, w, h, green.data());
        write.reset();
      }
      ImGui::GetBackgroundDrawList()->AddImage(tex, ImVec2(0, 0), ImVec2(64, 64));
    });
  };
  ASSERT_TRUE(run_until(frame, [&] { return window_named("picture") != 0; }));
  const Window w = window_named("picture");
  ASSERT_TRUE(run_until(frame, [&] { return shot(w).at(30, 30) == rgb(0xFF0000); }));
  // Nothing else changes in the window: the paint must not be skipped.
  write = std::array<uint32_t, 4>{16, 16, 8, 8};
  ASSERT_TRUE(run_until(frame, [&] { return shot(w).at(20, 20) == rgb(0x00FF00); }));
  const auto s = shot(w);
  EXPECT_EQ(s.at(5, 5), rgb(0xFF0000));
  EXPECT_EQ(s.at(30, 30), rgb(0xFF0000));
  host_->release_texture(tex);
}

TEST_F(SessionOnX, FullScreenFillsTheMonitorAndGoesBackWhereItWas) {
  std::optional<bool> want;
  auto frame = [&] {
    WindowSpec spec;
    spec.title = "full";
    spec.width = 320;
    spec.height = 240;
    host_->show_window(13, spec, [&] {
      if (want) host_->set_full_screen(*want);
      want.reset();
    });
  };
  auto geometry = [&](Window w) {
    XWindowAttributes a{};
    XSync(x_.dpy(), False);
    XGetWindowAttributes(x_.dpy(), w, &a);
    return std::make_pair(a.width, a.height);
  };
  ASSERT_TRUE(run_until(frame, [&] { return window_named("full") != 0; }));
  const Window w = window_named("full");
  ASSERT_EQ(geometry(w), std::make_pair(320, 240));
  want = true;
  EXPECT_TRUE(run_until(frame, [&] { return geometry(w) == std::make_pair(1024, 768); }));
  want = false;
  EXPECT_TRUE(run_until(frame, [&] { return geometry(w) == std::make_pair(320, 240); }));
}

// Another program drags over the main window and a session window while the
// host waits for events as the program's loop does: each window knows while
// a list of files hovers over it, the other does not, and a drop still
// arrives through the toolkit's own handling.
TEST_F(SessionOnX, FilesDraggedOverAWindowShowWhileTheyHoverAndStillDrop) {
  vl_test::TempDir dir;
  std::ofstream(dir / "a.txt") << "a";
  size_t over_main = 0, over_session = 0;
  std::vector<std::filesystem::path> dropped_main, dropped_session;
  auto frame = [&] {
    over_main = host_->files_dragged_over();
    for (auto& p : host_->take_dropped()) dropped_main.push_back(p);
    // Waits stay short, so that a check that already holds ends the loop soon.
    host_->repaint_after(0.05);
    WindowSpec spec;
    spec.title = "session";
    spec.width = 400;
    spec.height = 300;
    host_->show_window(21, spec, [&] {
      over_session = host_->files_dragged_over();
      for (auto& p : host_->take_window_dropped()) dropped_session.push_back(p);
    });
  };
  ASSERT_TRUE(run_until(frame, [&] { return window_named("session") != 0; }));
  const Window main = window_named("main"), session = window_named("session");
  ASSERT_NE(main, 0u);
  // The source's step runs beside the host's loop, which answers it.
  auto drive = [&](const std::function<bool()>& act, const std::function<bool()>& done) {
    auto acted = std::async(std::launch::async, act);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      host_->step(frame, true);
      if (acted.wait_for(0s) == std::future_status::ready && done()) break;
    }
    return acted.get() && done();
  };
  const std::vector<std::string> many = {"text/plain", "TEXT", "STRING", "UTF8_STRING", "text/uri-list"};
  struct Row {
    const char* what;
    std::vector<std::string> types;
    Window target;
    size_t main, session;  // while it hovers
  } rows[] = {
      {"files over the main window", {"text/uri-list"}, main, 1, 0},
      {"files over the session window", {"UTF8_STRING", "text/uri-list"}, session, 0, 1},
      {"files named only in the source's type list", many, session, 0, 1},
      {"text, no files", {"text/plain", "UTF8_STRING"}, main, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    vl_test::XDragSource src(x_.display(), r.types);
    ASSERT_TRUE(drive([&] { return src.enter(r.target, 40, 50); },
                      [&] { return over_main == r.main && over_session == r.session; }))
        << over_main << " " << over_session;
    // The toolkit takes a drop exactly when the windows show one hovering.
    EXPECT_EQ(src.accepted(), r.main + r.session > 0);
    // Moving keeps it; leaving ends it.
    EXPECT_TRUE(drive([&] { return src.move(120, 90); },
                      [&] { return over_main == r.main && over_session == r.session; }));
    EXPECT_TRUE(drive([&] { src.leave(); return true; }, [&] { return over_main + over_session == 0; }));
  }
  EXPECT_TRUE(dropped_main.empty());
  EXPECT_TRUE(dropped_session.empty());

  // Dropped on either window, the file arrives there and nothing hovers after.
  const auto file = std::filesystem::canonical(dir / "a.txt");
  for (const Window target : {session, main}) {
    vl_test::XDragSource src(x_.display());
    ASSERT_TRUE(drive([&] { return src.enter(target, 60, 60); },
                      [&] { return over_main + over_session == 1; }));
    EXPECT_TRUE(drive([&] { return src.drop({file.string()}); }, [&] {
      return over_main + over_session == 0 && (target == main ? dropped_main : dropped_session).size() == 1;
    }));
  }
  EXPECT_EQ(dropped_session, std::vector<std::filesystem::path>{file});
  EXPECT_EQ(dropped_main, std::vector<std::filesystem::path>{file});

  // A source that vanishes without leaving ends its hover as soon as it is
  // gone, while the host only waits for events.
  using V = vl_test::XDragSource::Vanish;
  const struct {
    const char* what;
    V how;
    Window target;
  } gone[] = {
      {"its window destroyed", V::Window, main},
      {"its program's connection ended", V::Client, session},
  };
  for (const auto& g : gone) {
    SCOPED_TRACE(g.what);
    vl_test::XDragSource src(x_.display());
    ASSERT_TRUE(drive([&] { return src.enter(g.target, 40, 50); }, [&] { return over_main + over_session == 1; }));
    EXPECT_TRUE(drive([&] { src.vanish(g.how); return true; }, [&] { return over_main + over_session == 0; }));
  }
  // One gone before the host read its enter does not start a hover. (It
  // only announces itself: the toolkit then sends nothing to the dead window.)
  {
    vl_test::XDragSource brief(x_.display());
    brief.announce(main);
    brief.vanish(V::Client);
    size_t most = 0;
    const auto until = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < until) {
      host_->step(frame, true);
      most = std::max(most, over_main + over_session);
    }
    EXPECT_EQ(most, 0u);
  }
}

}  // namespace
}  // namespace vlx_desk
