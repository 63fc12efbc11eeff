// The drag watch's Xlib hooks on the toolkit's own connection, beside another
// library that hooks the same events after it, on a private X server.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include <X11/Xlibint.h>

#include <map>

#include "support/xvfb.h"
#include "vlx_desk/drag_over.h"

namespace vlx_desk {
namespace {

using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);

// Another library's hook, standing in front of whatever it found.
std::map<int, WireToEvent> other_before;
std::map<int, int> other_saw;
Bool other_hook(Display* d, XEvent* re, xEvent* ev) {
  const int type = ev->u.u.type & 0x7f;
  ++other_saw[type];
  return other_before.at(type)(d, re, ev);
}

// The converter installed now for `type`, left in place.
WireToEvent installed(Display* d, int type) {
  const WireToEvent now = XESetWireToEvent(d, type, other_hook);
  XESetWireToEvent(d, type, now);
  return now;
}

class DragWatchOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("LIBGL_ALWAYS_INDIRECT");
    ASSERT_TRUE(glfwInit());
    d_ = glfwGetX11Display();
    ASSERT_TRUE(d_);
    other_ = XOpenDisplay(x_.display().c_str());
    ASSERT_TRUE(other_);
    source_ = XCreateSimpleWindow(other_, DefaultRootWindow(other_), 0, 0, 1, 1, 0, 0, 0);
    XSync(other_, False);
    target_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 10, 10, 0, 0, 0);
    XSync(d_, False);
  }
  void TearDown() override {
    if (other_) XCloseDisplay(other_);
    glfwTerminate();
  }

  // Another client sends an XdndEnter to our window; our connection reads it,
  // as GLFW's event call would, and it is handed back.
  size_t enter_arrives() {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = target_;
    e.xclient.message_type = XInternAtom(other_, "XdndEnter", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(source_);
    e.xclient.data.l[1] = 5L << 24;
    XSendEvent(other_, target_, False, NoEventMask, &e);
    XSync(other_, False);
    XSync(d_, False);
    size_t got = 0;
    while (XPending(d_)) {
      XEvent in;
      XNextEvent(d_, &in);
      if (in.type == ClientMessage && in.xclient.window == target_) ++got;
    }
    return got;
  }

  vl_test::Xvfb x_{320, 240};
  Display* d_ = nullptr;
  Display* other_ = nullptr;
  Window target_ = 0;
  Window source_ = 0;  // the other client's window, the drag's source
};

// A watch that ends puts back what it found only while its own hook is the
// one installed: a hook another library installed since stays, and events go
// on through both; a later watch works behind that library's hook.
TEST_F(DragWatchOnX, EndingLeavesAHookInstalledSinceInPlace) {
  const int types[] = {ClientMessage, DestroyNotify};
  std::map<int, WireToEvent> original;
  for (int t : types) original[t] = installed(d_, t);

  // Alone, it leaves the connection as it found it.
  auto watch = DragWatch::platform();
  ASSERT_TRUE(watch);
  watch.reset();
  for (int t : types) EXPECT_EQ(installed(d_, t), original[t]) << t;

  watch = DragWatch::platform();
  ASSERT_TRUE(watch);
  for (int t : types) other_before[t] = XESetWireToEvent(d_, t, other_hook);
  watch.reset();
  for (int t : types) EXPECT_EQ(installed(d_, t), other_hook) << t;
  other_saw.clear();
  EXPECT_EQ(enter_arrives(), 1u);
  EXPECT_EQ(other_saw[ClientMessage], 1);

  // A new watch sees each message once, and so does the other library.
  watch = DragWatch::platform();
  ASSERT_TRUE(watch);
  other_saw.clear();
  EXPECT_EQ(enter_arrives(), 1u);
  EXPECT_EQ(other_saw[ClientMessage], 1);
  const auto taken = watch->take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].kind, DragMessage::Enter);
  EXPECT_EQ(taken[0].window, target_);
  watch.reset();

  // The other library goes as it came; messages still arrive.
  for (int t : types) XESetWireToEvent(d_, t, other_before[t]);
  EXPECT_EQ(enter_arrives(), 1u);
}

}  // namespace
}  // namespace vlx_desk
