#pragma once
// Files dragged over the program's windows by another program, before they
// are dropped. GLFW 3.3 takes the drop itself but tells nothing while the
// drag hovers; the window system's drag messages do. The messages are read
// on the toolkit's own connection as they arrive, before the toolkit handles
// them, and folded into one plain value the drawing reads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct GLFWwindow;

namespace vlx_desk {

// One drag message that reached one of the program's windows.
struct DragMessage {
  // Gone: the source's window no longer exists, whether or not it said
  // goodbye; it names no window of ours.
  enum Kind : uint8_t { Enter, Position, Leave, Drop, Gone } kind = Enter;
  uint64_t window = 0;  // ours, in the window system's numbering (0 for Gone)
  uint64_t source = 0;  // the dragging program's window
  bool files = false;   // Enter only: the source offers a list of files the toolkit takes
};

// What is dragged over the program's windows now. The pointer is over at
// most one window, so one drag at a time is all there is to know.
struct DragOver {
  uint64_t window = 0;  // 0: no drag is over any of our windows
  uint64_t source = 0;
  bool files = false;
  bool operator==(const DragOver&) const = default;
};

// The state after `m`. A drag enters one window at a time, so an Enter
// replaces whatever was there; Leave and Drop end it only for the window and
// source that hold it, Gone for the source that holds it wherever it is, and
// Position changes nothing (it only moves).
[[nodiscard]] DragOver next_drag(DragOver now, const DragMessage& m);

// The number of files dragged over `window`: 1 while a list of files hovers
// over it, else 0. Before the drop the window system names the kinds of data
// offered, not how many files, so a hovering list counts as one.
[[nodiscard]] size_t files_over(const DragOver& d, uint64_t window);

// The window system's side. Watches the toolkit's connection for drag
// messages to our windows without taking them from its queue, so the
// toolkit still answers the drag and takes the drop; and watches the window
// of the source that entered last, so that a program that vanishes in the
// middle of a drag (it crashed, or was killed) ends its hover with a Gone.
// GUI thread only.
class DragWatch {
 public:
  virtual ~DragWatch() = default;
  // The messages that arrived since the last call, in order. Call between
  // the toolkit's event calls, never inside one of its callbacks.
  virtual std::vector<DragMessage> take() = 0;
  // The window system's number of a toolkit window, as `DragMessage::window` gives it.
  virtual uint64_t native(GLFWwindow* w) = 0;

  // Starts watching once the toolkit is initialised; null when the toolkit
  // runs on no window system the program watches, or a watch already runs.
  // Destroy it before the toolkit terminates.
  static std::unique_ptr<DragWatch> platform();
};

}  // namespace vlx_desk
