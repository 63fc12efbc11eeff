#include "vlx_desk/window_host.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <utility>

#include "vl_remote/display_lock.h"
#include "vlx_desk/clipboard.h"

namespace vlx_desk {

namespace fs = std::filesystem;
using Clock = WindowHost::Clock;

struct WindowHost::Win {
  WindowHost* host = nullptr;
  uint64_t id = 0;  // 0 for the main window
  GLFWwindow* glfw = nullptr;
  ImGuiContext* ctx = nullptr;
  WindowSpec spec;
  std::function<void()> body;
  uint64_t native = 0;  // the window system's number, as drag messages name it
  Clock::time_point due = Clock::now();
  int extra = 2;       // paints still owed after input, so that ImGui settles
  double asked = -1;   // this paint's earliest request, seconds
  bool shown = false;  // shown in the last main frame
  bool input = true;   // this paint follows input or exposure: always drawn
  uint64_t drawn = 0;  // digest of the last picture sent to GL
  bool close_asked = false;
  // Keys, characters and, behind them, mouse buttons not yet handed to the
  // window's context; the buttons as the frames have seen them, and where.
  std::deque<QueuedInput> queue;
  bool held[ImGuiMouseButton_COUNT] = {};
  ImVec2 pointer{};
  // Further windows only: input in order and dropped items, taken by the body.
  std::vector<remote::WindowEvent> events;
  std::vector<fs::path> dropped;
  bool wrote = false;  // a texture changed during this paint
  std::optional<std::array<int, 4>> windowed;  // x, y, width, height before full screen
};

std::optional<fs::path> accept_dropped(std::string_view raw) {
  if (raw.empty() || raw.find('\0') != std::string_view::npos) return std::nullopt;
  const fs::path p{std::string(raw)};
  if (!p.is_absolute()) return std::nullopt;
  for (const auto& part : p)
    if (part == "..") return std::nullopt;
  std::error_code ec;
  const auto st = fs::status(p, ec);
  if (ec || !(fs::is_regular_file(st) || fs::is_directory(st))) return std::nullopt;
  auto canon = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return canon;
}

namespace {

bool is_modifier(int key) { return key >= GLFW_KEY_LEFT_SHIFT && key <= GLFW_KEY_RIGHT_SUPER; }

// A key whose press types characters (the printable keys, the number pad's
// digits and signs, and keys GLFW has no name for, as on other layouts).
bool types_text(int key) {
  return key == GLFW_KEY_UNKNOWN || (key >= GLFW_KEY_SPACE && key <= GLFW_KEY_WORLD_2) ||
         (key >= GLFW_KEY_KP_0 && key <= GLFW_KEY_KP_EQUAL && key != GLFW_KEY_KP_ENTER);
}

}  // namespace

size_t frame_share(const std::deque<QueuedInput>& queue) {
  constexpr int SHORTCUT = GLFW_MOD_CONTROL | GLFW_MOD_ALT | GLFW_MOD_SUPER;
  std::vector<int> paced;  // keys and buttons that changed in this frame, buttons below any key
  bool pressed = false;    // a key or button other than a modifier went down in this frame
  size_t n = 0;
  for (const auto& e : queue) {
    if (e.kind == QueuedInput::Char) {
      if (pressed) break;
    } else {
      const int id = e.kind == QueuedInput::Button ? -1000 - e.key : e.key;
      const bool seen = std::find(paced.begin(), paced.end(), id) != paced.end();
      // Typing: ImGui reads the characters, never these keys' states.
      const bool typing = e.kind == QueuedInput::Key && types_text(e.key) && !(e.mods & SHORTCUT) && !seen;
      if (!typing) {
        if (seen) break;
        const bool press = e.action == GLFW_PRESS && !(e.kind == QueuedInput::Key && is_modifier(e.key));
        if (press && pressed) break;
        paced.push_back(id);
        pressed = pressed || press;
      }
    }
    ++n;
  }
  return std::max<size_t>(n, queue.empty() ? 0 : 1);
}

namespace {

std::string& last_glfw_error() {
  static std::string e;
  return e;
}

WindowHost::Win* win_of(GLFWwindow* w) { return static_cast<WindowHost::Win*>(glfwGetWindowUserPointer(w)); }

// Input wakes the window for this paint and two more.
void poke(WindowHost::Win* w) {
  w->due = Clock::now();
  w->extra = 2;
  w->input = true;
}

// A digest of what a frame would draw, with the target size.
uint64_t digest(const ImDrawData* d, int fw, int fh) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  mix(&fw, sizeof fw);
  mix(&fh, sizeof fh);
  for (int i = 0; i < d->CmdListsCount; ++i) {
    const ImDrawList* l = d->CmdLists[i];
    mix(l->VtxBuffer.Data, size_t(l->VtxBuffer.Size) * sizeof(ImDrawVert));
    mix(l->IdxBuffer.Data, size_t(l->IdxBuffer.Size) * sizeof(ImDrawIdx));
    for (const auto& c : l->CmdBuffer) {
      mix(&c.ClipRect, sizeof c.ClipRect);
      mix(&c.TextureId, sizeof c.TextureId);
      mix(&c.ElemCount, sizeof c.ElemCount);
    }
  }
  return h;
}

// A body that never takes its events must not let them pile up between paints.
constexpr size_t MAX_EVENTS = 4096;

void note(WindowHost::Win* w, remote::WindowEvent e) {
  if (w->id != 0 && w->events.size() < MAX_EVENTS) w->events.push_back(std::move(e));
}

// Each callback makes the window's own context current first: the GLFW
// backend keeps its data in the current context.
template <typename F>
void with_ctx(GLFWwindow* gw, F&& f) {
  auto* w = win_of(gw);
  if (!w) return;
  ImGuiContext* prev = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(w->ctx);
  f(w);
  ImGui::SetCurrentContext(prev);
  poke(w);
}

void install_callbacks(GLFWwindow* gw) {
  glfwSetWindowFocusCallback(gw, [](GLFWwindow* g, int f) {
    with_ctx(g, [&](auto*) { ImGui_ImplGlfw_WindowFocusCallback(g, f); });
  });
  glfwSetCursorEnterCallback(gw, [](GLFWwindow* g, int e) {
    with_ctx(g, [&](auto* w) {
      ImGui_ImplGlfw_CursorEnterCallback(g, e);
      if (!e) note(w, remote::CursorLeft{});
    });
  });
  // A button waits its turn behind queued keys: a click after typing lands
  // after the typing.
  glfwSetMouseButtonCallback(gw, [](GLFWwindow* g, int b, int a, int m) {
    auto* w = win_of(g);
    if (w) note(w, remote::ButtonChanged{b, a == GLFW_PRESS, m});
    if (w && b >= 0 && b < ImGuiMouseButton_COUNT) {
      double x = 0, y = 0;
      glfwGetCursorPos(g, &x, &y);
      if (!w->queue.empty()) {
        w->queue.push_back(QueuedInput{QueuedInput::Button, b, 0, a, m, 0, x, y});
        poke(w);
        return;
      }
      w->held[b] = a == GLFW_PRESS;
      w->pointer = ImVec2(float(x), float(y));
    }
    with_ctx(g, [&](auto*) { ImGui_ImplGlfw_MouseButtonCallback(g, b, a, m); });
  });
  glfwSetScrollCallback(gw, [](GLFWwindow* g, double x, double y) {
    with_ctx(g, [&](auto* w) {
      ImGui_ImplGlfw_ScrollCallback(g, x, y);
      note(w, remote::Scrolled{{float(x), float(y)}, remote::WheelUnit::Line});
    });
  });
  // Keys and characters wait in the window's queue: each paint hands on its
  // share (see frame_share). ImGui's own key repeat stands in for GLFW's.
  glfwSetKeyCallback(gw, [](GLFWwindow* g, int k, int s, int a, int m) {
    auto* w = win_of(g);
    if (!w) return;
    // The session's own mapping sees every key in order, repeats included.
    note(w, remote::KeyChanged{k, a, m});
    if (a == GLFW_REPEAT) return;
    w->queue.push_back(QueuedInput{QueuedInput::Key, k, s, a, m});
    poke(w);
  });
  glfwSetCharCallback(gw, [](GLFWwindow* g, unsigned c) {
    auto* w = win_of(g);
    if (!w) return;
    note(w, remote::CharTyped{c});
    w->queue.push_back(QueuedInput{QueuedInput::Char, 0, 0, 0, 0, c});
    poke(w);
  });
  // The mouse position is read at each paint; moving it only asks for one.
  glfwSetCursorPosCallback(gw, [](GLFWwindow* g, double x, double y) {
    if (auto* w = win_of(g)) {
      note(w, remote::CursorMoved{{float(x), float(y)}});
      poke(w);
    }
  });
  glfwSetWindowRefreshCallback(gw, [](GLFWwindow* g) {
    if (auto* w = win_of(g)) poke(w);
  });
  glfwSetWindowCloseCallback(gw, [](GLFWwindow* g) {
    if (auto* w = win_of(g)) {
      w->close_asked = true;
      poke(w);
    }
  });
}

// The OpenGL 3 backend makes its shader and buffers with a font texture of
// its own, built from the context's atlas as four bytes a pixel. It is given
// a stand-in atlas of the built-in font for that and drops the texture at
// once: every window draws with the host's one shared texture instead, which
// closing a window leaves alone.
void init_gl_backend() {
  ImGuiIO& io = ImGui::GetIO();
  ImFontAtlas* shared = io.Fonts;
  ImFontAtlas stand_in;
  io.Fonts = &stand_in;
  ImGui_ImplOpenGL3_CreateDeviceObjects();
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  io.Fonts = shared;
}

// Clipboard text comes from the cache: GLFW's own reader can wait for ever.
const char* cached_clipboard(void*) {
  static std::string text;
  text = ClipboardReader::shared().text();
  ClipboardReader::shared().refresh();
  return text.c_str();
}

}  // namespace

namespace {

// Asked from any thread, taken by the loop's next pass.
std::atomic<bool> main_wake{false};
// GLFW takes posted events only between its start and its end.
std::mutex posting;
bool posting_allowed = false;  // under `posting`

void allow_posting(bool on) {
  std::lock_guard lock(posting);
  posting_allowed = on;
}

}  // namespace

std::unique_ptr<WindowHost> WindowHost::create(const WindowSpec& main, std::string* error,
                                               std::function<void(ImFontAtlas&)> fonts) {
  glfwSetErrorCallback([](int, const char* d) { last_glfw_error() = d ? d : "unknown error"; });
  bool started = false;
  {
    // The toolkit opens its connection and readies its extensions here.
    auto lock = vl_remote::display_open_close_lock();
    started = glfwInit();
  }
  if (!started) {
    if (error) *error = "the window system is not available: " + last_glfw_error();
    return nullptr;
  }
  allow_posting(true);
  std::unique_ptr<WindowHost> host(new WindowHost());
  host->drag_watch_ = DragWatch::platform();
  // No ImGui context exists yet, so the atlas's allocations touch none.
  if (fonts) host->fonts_thread_ = std::thread([h = host.get(), fonts = std::move(fonts)] { fonts(h->atlas_); });
  if (!host->open(0, main, nullptr, error)) return nullptr;
  return host;
}

WindowHost::~WindowHost() {
  if (fonts_thread_.joinable()) fonts_thread_.join();
  while (wins_.size() > 1) close(wins_.back().get());
  if (!wins_.empty()) {
    glfwMakeContextCurrent(wins_[0]->glfw);
    if (!textures_.empty()) glDeleteTextures(GLsizei(textures_.size()), textures_.data());
    if (font_texture_) glDeleteTextures(1, &font_texture_);
    close(wins_[0].get());
  }
  drag_watch_.reset();
  allow_posting(false);
  auto lock = vl_remote::display_open_close_lock();
  glfwTerminate();
}

ImGuiContext* WindowHost::main_context() { return wins_.empty() ? nullptr : wins_[0]->ctx; }

WindowHost::Win* WindowHost::open(uint64_t id, const WindowSpec& spec, GLFWwindow* share, std::string* error) {
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "vorlan");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "vorlan");
  GLFWwindow* gw = glfwCreateWindow(spec.width, spec.height, spec.title.c_str(), nullptr, share);
  if (!gw) {
    if (error) *error = "the window could not be opened: " + last_glfw_error();
    return nullptr;
  }
  if (spec.min_width > 0 || spec.min_height > 0)
    glfwSetWindowSizeLimits(gw, spec.min_width, spec.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  if (spec.icon) {
    GLFWimage img{spec.icon->width, spec.icon->height, const_cast<unsigned char*>(spec.icon->rgba.data())};
    glfwSetWindowIcon(gw, 1, &img);
  }
  auto w = std::make_unique<Win>();
  w->host = this;
  w->id = id;
  w->glfw = gw;
  w->spec = spec;
  if (drag_watch_) w->native = drag_watch_->native(gw);
  glfwSetWindowUserPointer(gw, w.get());

  if (fonts_thread_.joinable()) fonts_thread_.join();
  ImGuiContext* prev = ImGui::GetCurrentContext();
  // Further windows take the look of the window that is current now.
  std::optional<ImGuiStyle> inherited;
  if (prev) inherited = ImGui::GetStyle();
  glfwMakeContextCurrent(gw);
  glfwSwapInterval(0);
  // CreateContext leaves an existing current context in place.
  w->ctx = ImGui::CreateContext(&atlas_);
  ImGui::SetCurrentContext(w->ctx);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  if (inherited) ImGui::GetStyle() = *inherited;
  ImGui_ImplGlfw_InitForOpenGL(gw, false);
  ImGui_ImplOpenGL3_Init("#version 330 core");
  init_gl_backend();
  io.GetClipboardTextFn = cached_clipboard;
  install_callbacks(gw);
  glfwSetDropCallback(gw, [](GLFWwindow* g, int n, const char** paths) {
    auto* win = win_of(g);
    if (!win) return;
    auto& into = win->id == 0 ? win->host->dropped_ : win->dropped;
    for (int i = 0; i < n; ++i)
      if (auto p = accept_dropped(paths[i] ? paths[i] : "")) into.push_back(std::move(*p));
    poke(win);
  });
  // Keys of the keypad mean digits or movement by Num Lock: the bit is wanted.
  if (id != 0) glfwSetInputMode(gw, GLFW_LOCK_KEY_MODS, GLFW_TRUE);
  if (prev) ImGui::SetCurrentContext(prev);
  if (share) glfwMakeContextCurrent(share);
  wins_.push_back(std::move(w));
  return wins_.back().get();
}

void WindowHost::close(Win* w) {
  // The body may own textures: it lets go of them while the window is whole.
  { auto body = std::move(w->body); }
  ImGuiContext* prev = ImGui::GetCurrentContext();
  ImGuiContext* const gone = w->ctx;
  glfwMakeContextCurrent(w->glfw);
  ImGui::SetCurrentContext(w->ctx);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext(w->ctx);
  glfwDestroyWindow(w->glfw);
  const bool main = w == wins_[0].get();
  if (w->native != 0 && drag_.window == w->native) drag_ = {};
  std::erase_if(wins_, [&](const auto& p) { return p.get() == w; });
  if (!main && !wins_.empty()) glfwMakeContextCurrent(wins_[0]->glfw);
  ImGui::SetCurrentContext(prev == gone ? main_context() : prev);
}

void WindowHost::upload_fonts() {
  // Pixels present: fonts built since the last upload (or never built).
  if (atlas_.IsBuilt() && !atlas_.TexPixelsAlpha8 && !atlas_.TexPixelsRGBA32 && font_texture_) return;
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  atlas_.GetTexDataAsAlpha8(&px, &w, &h);
  // The GL contexts share their objects: the main window's makes the one
  // texture. One byte a pixel, read by the backend's shader as white with
  // that alpha, as its own four-byte texture would be.
  GLFWwindow* was = glfwGetCurrentContext();
  glfwMakeContextCurrent(wins_[0]->glfw);
  if (font_texture_) glDeleteTextures(1, &font_texture_);
  glGenTextures(1, &font_texture_);
  glBindTexture(GL_TEXTURE_2D, font_texture_);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  const GLint swizzle[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
  glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, px);
  glBindTexture(GL_TEXTURE_2D, 0);
  atlas_.SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(font_texture_)));
  // The glyphs stay; only the pixels, now on the GL side, go.
  atlas_.ClearTexData();
  if (was) glfwMakeContextCurrent(was);
}

void WindowHost::paint(Win* w, const std::function<void()>& body) {
  upload_fonts();
  glfwMakeContextCurrent(w->glfw);
  ImGui::SetCurrentContext(w->ctx);
  bool down_now[ImGuiMouseButton_COUNT] = {};
  bool buttons_fed = false;
  for (size_t n = frame_share(w->queue); n > 0; --n) {
    const QueuedInput e = w->queue.front();
    w->queue.pop_front();
    if (e.kind == QueuedInput::Key) {
      ImGui_ImplGlfw_KeyCallback(w->glfw, e.key, e.scancode, e.action, e.mods);
    } else if (e.kind == QueuedInput::Char) {
      ImGui_ImplGlfw_CharCallback(w->glfw, e.ch);
    } else {
      ImGui_ImplGlfw_MouseButtonCallback(w->glfw, e.key, e.action, e.mods);
      w->held[e.key] = e.action == GLFW_PRESS;
      down_now[e.key] = down_now[e.key] || w->held[e.key];
      w->pointer = ImVec2(float(e.x), float(e.y));
      buttons_fed = true;
    }
  }
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  // The backend reads the buttons and the pointer as they are now; while
  // buttons wait in the queue, the frames see them as they were taken.
  if (buttons_fed || std::any_of(w->queue.begin(), w->queue.end(),
                                 [](const QueuedInput& e) { return e.kind == QueuedInput::Button; })) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = w->pointer;
    for (int b = 0; b < ImGuiMouseButton_COUNT; ++b) io.MouseDown[b] = w->held[b] || down_now[b];
  }
  ImGui::NewFrame();
  current_ = w;
  w->asked = -1;
  theme::needs_another_frame() = false;
  if (body) body();
  current_ = nullptr;
  ImGui::Render();
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(w->glfw, &fw, &fh);
  // A paint on the clock that would show the same picture again leaves the
  // screen as it is: the idle pace then costs only the layout.
  const uint64_t d = digest(ImGui::GetDrawData(), fw, fh);
  if (w->input || w->wrote || d != w->drawn) {
    glViewport(0, 0, fw, fh);
    const ImVec4 bg = theme::vec4(theme::BG);
    glClearColor(bg.x, bg.y, bg.z, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(w->glfw);
    w->drawn = d;
  }
  w->input = false;
  w->wrote = false;
  w->events.clear();
  const auto now = Clock::now();
  if (w->extra > 0 || theme::needs_another_frame() || !w->queue.empty()) {
    if (w->extra > 0) --w->extra;
    w->due = now;
  } else if (w->asked >= 0) {
    w->due = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(w->asked));
  } else {
    w->due = Clock::time_point::max();
  }
}

void WindowHost::repaint_after(double seconds) {
  if (!current_) return;
  if (current_->asked < 0 || seconds < current_->asked) current_->asked = std::max(0.0, seconds);
}

void WindowHost::show_window(uint64_t id, const WindowSpec& spec, std::function<void()> body) {
  for (auto& w : wins_) {
    if (w->id == id && w.get() != wins_[0].get()) {
      w->shown = true;
      w->body = std::move(body);
      if (w->spec.title != spec.title) {
        glfwSetWindowTitle(w->glfw, spec.title.c_str());
        w->spec.title = spec.title;
      }
      return;
    }
  }
  if (Win* w = open(id, spec, wins_[0]->glfw, nullptr)) {
    w->shown = true;
    w->body = std::move(body);
  }
}

bool WindowHost::close_requested() const { return current_ && current_->close_asked; }

void WindowHost::focus_window(uint64_t id) {
  for (auto& w : wins_)
    if (w->id == id && w.get() != wins_[0].get()) glfwFocusWindow(w->glfw);
}

size_t WindowHost::window_count() const { return wins_.size(); }

bool WindowHost::main_focused() const { return glfwGetWindowAttrib(wins_[0]->glfw, GLFW_FOCUSED) != 0; }

void WindowHost::request_attention() { glfwRequestWindowAttention(wins_[0]->glfw); }

std::vector<fs::path> WindowHost::take_dropped() { return std::exchange(dropped_, {}); }

size_t WindowHost::files_dragged_over() const { return current_ ? files_over(drag_, current_->native) : 0; }

// A drag that enters or leaves a window changes what it shows: the window
// it left and the one it is over now paint. Moving over a window already
// made GLFW report the pointer.
void WindowHost::take_drags() {
  if (!drag_watch_) return;
  for (const DragMessage& m : drag_watch_->take()) {
    const DragOver before = drag_;
    drag_ = next_drag(drag_, m);
    if (drag_ == before) continue;
    for (auto& w : wins_)
      if (w->native != 0 && (w->native == before.window || w->native == drag_.window)) poke(w.get());
  }
}

void WindowHost::wake() { glfwPostEmptyEvent(); }

void WindowHost::wake_main() {
  main_wake.store(true);
  std::lock_guard lock(posting);
  if (posting_allowed) glfwPostEmptyEvent();
}

ImTextureID WindowHost::upload(const theme::Image& img) {
  glfwMakeContextCurrent(wins_[0]->glfw);
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, img.width, img.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, img.rgba.data());
  textures_.push_back(tex);
  return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(tex));
}

bool WindowHost::step(const std::function<void()>& frame, bool wait) {
  Win* main = wins_[0].get();
  if (glfwWindowShouldClose(main->glfw)) return false;
  if (wait) {
    auto due = Clock::time_point::max();
    for (auto& w : wins_) due = std::min(due, w->due);
    const auto now = Clock::now();
    if (due > now) {
      const double secs = due == Clock::time_point::max()
                              ? 10.0
                              : std::chrono::duration<double>(due - now).count();
      glfwWaitEventsTimeout(std::min(secs, 10.0));
    } else {
      glfwPollEvents();
    }
  } else {
    glfwPollEvents();
  }
  take_drags();
  if (glfwWindowShouldClose(main->glfw)) return false;
  const auto now = Clock::now();
  if (main_wake.exchange(false)) main->due = std::min(main->due, now);
  if (!wait || main->due <= now) {
    for (auto& w : wins_) w->shown = false;
    paint(main, frame);
    // Windows the main frame no longer shows close now.
    std::vector<Win*> gone;
    for (size_t i = 1; i < wins_.size(); ++i)
      if (!wins_[i]->shown) gone.push_back(wins_[i].get());
    for (Win* w : gone) close(w);
  }
  for (size_t i = 1; i < wins_.size(); ++i) {
    Win* w = wins_[i].get();
    if (!wait || w->due <= Clock::now()) paint(w, w->body);
  }
  return true;
}

void WindowHost::run(const std::function<void()>& frame) {
  while (step(frame, true)) {
  }
}

}  // namespace vlx_desk

namespace vlx_desk {

std::vector<remote::WindowEvent> WindowHost::take_events() {
  if (!current_) return {};
  return std::exchange(current_->events, {});
}

bool WindowHost::focused() const { return current_ && glfwGetWindowAttrib(current_->glfw, GLFW_FOCUSED) != 0; }

std::vector<fs::path> WindowHost::take_window_dropped() {
  if (!current_) return {};
  return std::exchange(current_->dropped, {});
}

namespace {
// The monitor that holds the window's centre, else the primary one.
GLFWmonitor* monitor_of(GLFWwindow* g) {
  int x = 0, y = 0, w = 0, h = 0;
  glfwGetWindowPos(g, &x, &y);
  glfwGetWindowSize(g, &w, &h);
  const int cx = x + w / 2, cy = y + h / 2;
  int n = 0;
  GLFWmonitor** all = glfwGetMonitors(&n);
  for (int i = 0; i < n; ++i) {
    int mx = 0, my = 0;
    glfwGetMonitorPos(all[i], &mx, &my);
    const GLFWvidmode* mode = glfwGetVideoMode(all[i]);
    if (mode && cx >= mx && cy >= my && cx < mx + mode->width && cy < my + mode->height) return all[i];
  }
  return glfwGetPrimaryMonitor();
}
}  // namespace

void WindowHost::set_full_screen(bool on) {
  if (!current_ || current_ == wins_[0].get()) return;
  GLFWwindow* g = current_->glfw;
  const bool now = glfwGetWindowMonitor(g) != nullptr;
  if (on == now) return;
  if (on) {
    GLFWmonitor* m = monitor_of(g);
    const GLFWvidmode* mode = m ? glfwGetVideoMode(m) : nullptr;
    if (!mode) return;
    std::array<int, 4> r{};
    glfwGetWindowPos(g, &r[0], &r[1]);
    glfwGetWindowSize(g, &r[2], &r[3]);
    current_->windowed = r;
    glfwSetWindowMonitor(g, m, 0, 0, mode->width, mode->height, mode->refreshRate);
  } else {
    const auto r = current_->windowed.value_or(std::array<int, 4>{40, 40, current_->spec.width, current_->spec.height});
    glfwSetWindowMonitor(g, nullptr, r[0], r[1], r[2], r[3], 0);
    current_->windowed.reset();
  }
  poke(current_);
}

float WindowHost::pixels_per_point() const {
  if (!current_) return 1.0f;
  int w = 0, h = 0, fw = 0, fh = 0;
  glfwGetWindowSize(current_->glfw, &w, &h);
  glfwGetFramebufferSize(current_->glfw, &fw, &fh);
  return w > 0 && fw > 0 ? float(fw) / float(w) : 1.0f;
}

void WindowHost::repaint_main() {
  if (!wins_.empty()) wins_[0]->due = Clock::now();
}

namespace {
// Textures are shared by every context: any current one will do, the main
// window's when none is.
void any_context(GLFWwindow* main) {
  if (!glfwGetCurrentContext()) glfwMakeContextCurrent(main);
}
GLuint gl_of(ImTextureID t) { return static_cast<GLuint>(reinterpret_cast<intptr_t>(t)); }
}  // namespace

ImTextureID WindowHost::create_texture(uint32_t width, uint32_t height, const uint8_t* rgba) {
  any_context(wins_[0]->glfw);
  GLuint tex = 0;
  glGenTextures(1, &tex);
  const ImTextureID id = reinterpret_cast<ImTextureID>(static_cast<intptr_t>(tex));
  textures_.push_back(tex);
  replace_texture(id, width, height, rgba);
  return id;
}

void WindowHost::replace_texture(ImTextureID t, uint32_t width, uint32_t height, const uint8_t* rgba) {
  any_context(wins_[0]->glfw);
  glBindTexture(GL_TEXTURE_2D, gl_of(t));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, GLsizei(width), GLsizei(height), 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  if (current_) current_->wrote = true;
}

void WindowHost::write_texture(ImTextureID t, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                               const uint8_t* rgba) {
  any_context(wins_[0]->glfw);
  glBindTexture(GL_TEXTURE_2D, gl_of(t));
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexSubImage2D(GL_TEXTURE_2D, 0, GLint(x), GLint(y), GLsizei(width), GLsizei(height), GL_RGBA, GL_UNSIGNED_BYTE,
                  rgba);
  if (current_) current_->wrote = true;
}

void WindowHost::release_texture(ImTextureID t) {
  const GLuint tex = gl_of(t);
  auto it = std::find(textures_.begin(), textures_.end(), tex);
  if (it == textures_.end()) return;
  textures_.erase(it);
  any_context(wins_[0]->glfw);
  glDeleteTextures(1, &tex);
}

}  // namespace vlx_desk
