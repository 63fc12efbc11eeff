#include "vlx_desk/drag_over.h"

namespace vlx_desk {

DragOver next_drag(DragOver now, const DragMessage& m) {
  switch (m.kind) {
    case DragMessage::Enter:
      return DragOver{m.window, m.source, m.files};
    case DragMessage::Position:
      return now;
    case DragMessage::Leave:
    case DragMessage::Drop:
      // A late message of an earlier drag must not end the one now in progress.
      if (now.window == m.window && now.source == m.source) return DragOver{};
      return now;
    case DragMessage::Gone:
      if (now.window != 0 && now.source == m.source) return DragOver{};
      return now;
  }
  return now;
}

size_t files_over(const DragOver& d, uint64_t window) {
  return d.window != 0 && d.window == window && d.files ? 1 : 0;
}

}  // namespace vlx_desk
