#pragma once
// The few things the windows need that ImGui 1.86's public interface does not
// offer. Each reaches into ImGui's internals in one place (ui_internals.cpp),
// so an upgrade of the library is checked here and nowhere else.
#include <imgui.h>

namespace vlx_desk::ui {

// Puts the window being drawn in front of every window drawn so far, without
// giving it the keyboard focus. The public calls (`SetWindowFocus`,
// `SetNextWindowFocus`) move the focus too, which would take it from the
// text field the user types in while an overlay or a list shows above it.
void keep_in_front();

// While it lives, items that fill the available width (fields, wrapped text)
// end at `right`, in screen coordinates. ImGui has no public call that
// narrows the current window's content region; a child window would bring
// its own clipping, scrolling and focus, and a table its own padding.
class NarrowRegion {
 public:
  explicit NarrowRegion(float right);
  ~NarrowRegion();
  NarrowRegion(const NarrowRegion&) = delete;
  NarrowRegion& operator=(const NarrowRegion&) = delete;

 private:
  float content_, work_;
};

// Whether the window called `name` was shown in the last frame and covers
// `point`. No public call gives another window's rectangle.
bool window_covers(const char* name, ImVec2 point);

// Whether the window being drawn, which sizes itself to its contents, may
// still move or change size: it appears this frame, ImGui is still fitting
// it, or its place or size differ from the last frame's. The public calls
// give the place and size, not whether ImGui is still fitting the window.
bool still_settling();

// Lets go of the widget that holds the keyboard (an open text field). No
// public call ends a text field's editing from outside it.
void drop_keyboard_owner();

// Whether the text field `id` of the window being drawn holds the keyboard.
bool editing(const char* id);

// How the window being drawn is framed, as ImGui chose it: its corner radius
// and border (a pop-up's, a child's or a window's), and whether it has a
// pop-up's background. The public style holds every kind's, not which one
// applies to this window.
struct WindowFrame {
  float rounding = 0;
  float border = 0;
  bool popup = false;  // a pop-up or a tooltip
};
WindowFrame window_frame();

// The ImGui id of `name` under `seed`, the same whatever window is being drawn
// (or none): the public `GetID` hashes under the current window's id stack.
ImGuiID id_of(const char* name, ImGuiID seed);

}  // namespace vlx_desk::ui
