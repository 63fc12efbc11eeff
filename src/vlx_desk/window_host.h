#pragma once
// The native windows of the program: one GLFW window with its own ImGui
// context per native window, GL contexts that share their objects with the
// main window, one font atlas for all, and GLFW callbacks of our own that
// make the window's context current before ImGui's backend sees the event.
//
// Windows paint on input and when they asked for it: a frame asks for its
// next paint with `repaint_after`, and the earliest request wins.
#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vlx_desk/drag_over.h"
#include "vlx_desk/remote/input.h"
#include "vlx_desk/theme.h"

struct GLFWwindow;

namespace vlx_desk {

struct WindowSpec {
  std::string title;
  int width = 980, height = 700;
  int min_width = 0, min_height = 0;
  std::shared_ptr<const theme::Image> icon;
};

// A dropped item the window accepts: an absolute path without "..", of a file
// or folder that exists, in its canonical form.
std::optional<std::filesystem::path> accept_dropped(std::string_view raw);

// A key, character or mouse-button event of the window system, queued until
// a frame takes it.
struct QueuedInput {
  enum Kind : uint8_t { Key, Char, Button } kind = Key;
  int key = 0;       // Key: GLFW's key; Button: GLFW's mouse button
  int scancode = 0;
  int action = 0;    // GLFW_PRESS or GLFW_RELEASE
  int mods = 0;
  unsigned ch = 0;   // Char: the code point
  double x = 0, y = 0;  // Button: where the pointer was
};

// How many queued events, from the front, the next frame takes (at least one
// of a queue that is not empty). ImGui 1.86 sees each key as its state in a
// frame, so a press and its release in one frame would read as no press, and
// its widgets read a frame's keys and characters in an order of their own.
// Typing (keys that type text, without Ctrl, Alt or Super, and the characters
// they type) passes at once. Any other key or button changes at most once in
// a frame, a frame takes at most one press of a key or button other than a
// modifier, and no character after that press.
size_t frame_share(const std::deque<QueuedInput>& queue);

class WindowHost {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens the main window; the error's text when the window system or GL fails.
  // `fonts`, when given, fills the shared atlas on a thread of its own while
  // the window system opens the window: building every glyph of the fonts is
  // the longest step before the first frame. It runs before any ImGui context
  // exists and is done when `create` returns.
  static std::unique_ptr<WindowHost> create(const WindowSpec& main, std::string* error,
                                            std::function<void(ImFontAtlas&)> fonts = {});
  ~WindowHost();
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  // The atlas every context shares; fonts go in before the first frame. Its
  // pixels go to one texture that every window samples, and are then freed:
  // fonts built again later are uploaded again at the next paint.
  ImFontAtlas& atlas() { return atlas_; }
  ImGuiContext* main_context();

  // Paints until the main window is closed; `frame` lays out the main window.
  void run(const std::function<void()>& frame);
  // Waits for input or the earliest due paint (not when `wait` is false) and
  // paints every window that is due. False once the main window was closed.
  bool step(const std::function<void()>& frame, bool wait = true);

  // Inside any frame: the current window's next paint at the latest after `seconds`.
  void repaint_after(double seconds);
  // Inside the main frame: keep a further native window with this id open for
  // this frame; `body` lays it out in its own context when it paints. A
  // window not shown in a main frame is closed after it.
  void show_window(uint64_t id, const WindowSpec& spec, std::function<void()> body);
  // Inside a further window's body: the user asked to close that window.
  bool close_requested() const;
  // Brings a further window to the front.
  void focus_window(uint64_t id);
  size_t window_count() const;

  bool main_focused() const;
  // Asks the window system for the user's attention (informational).
  void request_attention();
  // Items dropped on the main window since the last call.
  std::vector<std::filesystem::path> take_dropped();
  // Inside any window's frame: files another program drags over that window
  // now (see `files_over`: 1 while a list of files hovers, else 0).
  size_t files_dragged_over() const;
  // Makes the waiting loop look again; any thread.
  static void wake();
  // Makes the loop paint the main window at once, as after input; any
  // thread, also before the host exists and after it is gone (then nothing
  // happens). For news the window should show without waiting for its pace.
  static void wake_main();

  // An RGBA image as a texture with linear filtering and clamped edges.
  ImTextureID upload(const theme::Image& img);

  // ---- Inside a further window's body ----
  // Its input since its last paint, in the order the window system reported
  // it; ImGui has seen the same events. Not taken, they go after the paint.
  std::vector<remote::WindowEvent> take_events();
  bool focused() const;
  // Items dropped on it since the last call (as `accept_dropped` takes them).
  std::vector<std::filesystem::path> take_window_dropped();
  // Full screen on the monitor it is on; off puts it back where it was.
  void set_full_screen(bool on);
  // Window pixels per ImGui point.
  float pixels_per_point() const;
  // The main window paints at the next look.
  void repaint_main();

  // A texture whose content changes, RGBA rows packed. A paint that wrote
  // one is always drawn, even when its draw lists did not change. Any
  // window's body may call these; they leave its GL context current.
  ImTextureID create_texture(uint32_t width, uint32_t height, const uint8_t* rgba);
  void replace_texture(ImTextureID tex, uint32_t width, uint32_t height, const uint8_t* rgba);
  void write_texture(ImTextureID tex, uint32_t x, uint32_t y, uint32_t width, uint32_t height, const uint8_t* rgba);
  void release_texture(ImTextureID tex);

  struct Win;

 private:
  WindowHost() = default;
  Win* open(uint64_t id, const WindowSpec& spec, GLFWwindow* share, std::string* error);
  void close(Win* w);
  void paint(Win* w, const std::function<void()>& body);
  void upload_fonts();
  void take_drags();

  ImFontAtlas atlas_;
  std::thread fonts_thread_;  // builds `atlas_` until the main window's context is made
  std::vector<std::unique_ptr<Win>> wins_;  // [0] is the main window
  Win* current_ = nullptr;
  unsigned font_texture_ = 0;
  std::vector<std::filesystem::path> dropped_;
  std::vector<unsigned> textures_;
  std::unique_ptr<DragWatch> drag_watch_;  // null where drags cannot be watched
  DragOver drag_;
};

}  // namespace vlx_desk
