#pragma once
// What one frame of a remote-session window uses of its native window and of
// the desktop around it. The program hands in the window host's window;
// tests and benchmarks hand in doubles, so that the whole window can be
// drawn without a display.
#include <imgui.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "vlx_desk/remote/input.h"
#include "vlx_desk/shell.h"

namespace vlx_desk::remote {

// The partner's picture on the GPU: RGBA rows, packed.
class ScreenTexture {
 public:
  virtual ~ScreenTexture() = default;
  virtual ImTextureID id() const = 0;
  // New content of a new size.
  virtual void replace(uint32_t width, uint32_t height, const uint8_t* rgba) = 0;
  // Part of the content: `rgba` holds width × height pixels.
  virtual void write(uint32_t x, uint32_t y, uint32_t width, uint32_t height, const uint8_t* rgba) = 0;
};

class SessionWindow {
 public:
  virtual ~SessionWindow() = default;
  // The window's input since its last frame, in the order it came.
  virtual std::vector<WindowEvent> take_events() = 0;
  virtual bool focused() = 0;
  // The user asked the window system to close the window.
  virtual bool close_requested() = 0;
  // Files and folders dropped since the last frame (paths checked to exist).
  virtual std::vector<std::filesystem::path> take_dropped() = 0;
  // Files being dragged over the window now; before the drop the window
  // system tells only that files hover, which counts as one.
  virtual size_t dragging() { return 0; }
  virtual void set_full_screen(bool on) = 0;
  virtual float pixels_per_point() = 0;
  // The next frame of this window at the latest after `seconds`.
  virtual void repaint_after(double seconds) = 0;
  virtual void repaint_main() = 0;
  virtual std::unique_ptr<ScreenTexture> create_texture(uint32_t width, uint32_t height, const uint8_t* rgba) = 0;
  // Pickers, file manager.
  virtual Shell& shell() = 0;
};

}  // namespace vlx_desk::remote
