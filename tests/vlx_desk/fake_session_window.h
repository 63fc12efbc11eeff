#pragma once
// A session window without a display: it records the textures the session
// makes and writes (or only counts them), full-screen requests and repaints,
// and hands the session the input, focus, close request and drops the test
// sets.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fake_shell.h"
#include "vlx_desk/remote/session_window.h"

namespace vl_test {

namespace remote = vlx_desk::remote;

struct TextureOp {
  std::string kind;  // "create", "replace", "write"
  uint32_t x = 0, y = 0, w = 0, h = 0;
  std::vector<uint8_t> rgba;
};

class FakeTexture : public remote::ScreenTexture {
 public:
  FakeTexture(std::vector<TextureOp>& log, bool keep) : log_(log), keep_(keep) {}
  ImTextureID id() const override { return reinterpret_cast<ImTextureID>(intptr_t{1}); }
  void replace(uint32_t w, uint32_t h, const uint8_t* rgba) override { note("replace", 0, 0, w, h, rgba); }
  void write(uint32_t x, uint32_t y, uint32_t w, uint32_t h, const uint8_t* rgba) override {
    note("write", x, y, w, h, rgba);
  }

 private:
  void note(const char* kind, uint32_t x, uint32_t y, uint32_t w, uint32_t h, const uint8_t* rgba) {
    if (keep_) log_.push_back({kind, x, y, w, h, {rgba, rgba + size_t{w} * h * 4}});
  }
  std::vector<TextureOp>& log_;
  bool keep_;
};

class FakeWindow : public remote::SessionWindow {
 public:
  std::vector<remote::WindowEvent> events;
  bool focus = true;
  bool close = false;
  std::vector<std::filesystem::path> dropped;
  std::vector<bool> full_screen;
  int main_repaints = 0;
  std::vector<TextureOp> textures;
  bool keep_pixels = true;  // false: texture writes cost nothing (benchmarks)
  vlx_desk::RecordingShell shell_;

  std::vector<remote::WindowEvent> take_events() override { return std::exchange(events, {}); }
  bool focused() override { return focus; }
  bool close_requested() override { return close; }
  std::vector<std::filesystem::path> take_dropped() override { return std::exchange(dropped, {}); }
  void set_full_screen(bool on) override { full_screen.push_back(on); }
  float pixels_per_point() override { return 1.f; }
  void repaint_after(double) override {}
  void repaint_main() override { ++main_repaints; }
  std::unique_ptr<remote::ScreenTexture> create_texture(uint32_t w, uint32_t h, const uint8_t* rgba) override {
    if (keep_pixels) textures.push_back({"create", 0, 0, w, h, {rgba, rgba + size_t{w} * h * 4}});
    return std::make_unique<FakeTexture>(textures, keep_pixels);
  }
  vlx_desk::Shell& shell() override { return shell_; }
};

}  // namespace vl_test
