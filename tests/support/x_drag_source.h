#pragma once
// Another program dragging files, as a file manager does under X11: a window
// of its own that owns the drag selection and speaks the XDND protocol to a
// target window. It offers text/uri-list, answers the target's request for
// the data with the files' URIs, and waits for the target's answers.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vl_test {

class XDragSource {
 public:
  // A connection of its own to `display`; `types` are the kinds of data it
  // offers (more than three go in the type list on its window, as the
  // protocol asks).
  explicit XDragSource(const std::string& display, std::vector<std::string> types = {"text/uri-list"});
  ~XDragSource();
  XDragSource(const XDragSource&) = delete;
  XDragSource& operator=(const XDragSource&) = delete;

  // Enters `target` and moves to (x, y) in its coordinates. True once the
  // target answered with its status; `accepted` then says whether it takes
  // the drop.
  bool enter(unsigned long target, int x, int y,
             std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  // Only announces the drag to `target` (XdndEnter), without moving over it
  // or waiting for anything.
  void announce(unsigned long target);
  bool move(int x, int y, std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  bool accepted() const;
  // Leaves the target without dropping.
  void leave();
  // Disappears in the middle of a drag without a word to the target, as a
  // program that crashes does: its window is destroyed, or (`Vanish::Client`)
  // its connection ends and the server destroys the window.
  enum class Vanish { Window, Client };
  void vanish(Vanish how);
  // Drops `paths` (absolute) on the target: answers its request for the
  // data with their file URIs. True once the target said it finished.
  bool drop(const std::vector<std::string>& paths,
            std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace vl_test
