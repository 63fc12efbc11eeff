// What the windows make of another program's drag messages, without a window.
#include <gtest/gtest.h>

#include "vlx_desk/drag_over.h"

namespace vlx_desk {
namespace {

constexpr uint64_t A = 0x400001, B = 0x600001;  // two of our windows
constexpr uint64_t S = 0x800001, T = 0xA00001;  // two dragging programs

DragMessage msg(DragMessage::Kind k, uint64_t window, uint64_t source, bool files = false) {
  return DragMessage{k, window, source, files};
}

TEST(DragOver, MessagesInTurnTellWhichWindowFilesHoverOver) {
  using K = DragMessage::Kind;
  struct Step {
    const char* what;
    DragMessage m;
    size_t over_a, over_b;  // after the message
  } steps[] = {
      {"a position before any enter says nothing", msg(K::Position, A, S), 0, 0},
      {"files enter A", msg(K::Enter, A, S, true), 1, 0},
      {"moving over A keeps them there", msg(K::Position, A, S), 1, 0},
      {"a leave from another source changes nothing", msg(K::Leave, A, T), 1, 0},
      {"a leave of another window changes nothing", msg(K::Leave, B, S), 1, 0},
      {"the source moves on to B: its enter there ends A's", msg(K::Enter, B, S, true), 0, 1},
      {"the late leave of A does not end B's", msg(K::Leave, A, S), 0, 1},
      {"leaving B ends it", msg(K::Leave, B, S), 0, 0},
      {"text without files enters A: nothing to show", msg(K::Enter, A, T, false), 0, 0},
      {"and moves over it", msg(K::Position, A, T), 0, 0},
      {"files again, after a source that never left", msg(K::Enter, A, S, true), 1, 0},
      {"a drop on another window changes nothing", msg(K::Drop, B, S), 1, 0},
      {"the drop on A ends it", msg(K::Drop, A, S), 0, 0},
      {"a leave after the drop changes nothing", msg(K::Leave, A, S), 0, 0},
      {"files over B again", msg(K::Enter, B, S, true), 0, 1},
      {"another source's end changes nothing", msg(K::Gone, 0, T), 0, 1},
      {"the source's end, without a leave, ends it", msg(K::Gone, 0, S), 0, 0},
      {"the end of a source that hovers nowhere changes nothing", msg(K::Gone, 0, S), 0, 0},
  };
  DragOver d;
  for (const Step& s : steps) {
    d = next_drag(d, s.m);
    EXPECT_EQ(files_over(d, A), s.over_a) << s.what;
    EXPECT_EQ(files_over(d, B), s.over_b) << s.what;
    // A window the system has not numbered (0) is never hovered.
    EXPECT_EQ(files_over(d, 0), 0u) << s.what;
  }
}

}  // namespace
}  // namespace vlx_desk
