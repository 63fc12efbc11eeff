// Injected input as a client window on a private Xvfb receives it.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "support/x_probe.h"
#include "support/xvfb.h"
#include "vl_remote/input.h"

namespace {

using namespace vl_remote::input;
using vl_proto::remote::MouseButton;
using vl_test::ProbeEvent;
using In = vl_proto::remote::InputEvent;

class InputX11 : public ::testing::Test {
 protected:
  vl_test::Xvfb x{640, 480};
  vl_test::XProbe probe{0, 0, 640, 480};
  std::unique_ptr<InputSink> sink = [] {
    auto made = platform();
    if (!made.ok()) throw std::runtime_error(made.error().full_text());
    return std::move(made).value();
  }();

  // The key events received, as (down, keysym) pairs.
  std::vector<std::pair<bool, unsigned long>> keys() {
    std::vector<std::pair<bool, unsigned long>> out;
    for (const auto& e : probe.events())
      if (e.kind == ProbeEvent::KeyDown || e.kind == ProbeEvent::KeyUp) out.emplace_back(e.kind == ProbeEvent::KeyDown, e.keysym);
    return out;
  }
  std::vector<std::pair<bool, unsigned>> buttons() {
    std::vector<std::pair<bool, unsigned>> out;
    for (const auto& e : probe.events())
      if (e.kind == ProbeEvent::ButtonDown || e.kind == ProbeEvent::ButtonUp) out.emplace_back(e.kind == ProbeEvent::ButtonDown, e.button);
    return out;
  }
  bool wait_keys(size_t n) {
    return probe.wait_for([&](const auto&) { return keys().size() >= n; });
  }
  bool wait_buttons(size_t n) {
    return probe.wait_for([&](const auto&) { return buttons().size() >= n; });
  }
};

TEST_F(InputX11, MovesLandOnTheMonitorsPixels) {
  struct Row {
    int32_t x, y, ox, oy;
    int want_x, want_y;
  } rows[] = {{100, 50, 0, 0, 100, 50}, {10, 20, 320, 0, 330, 20}, {-50, 900, 0, 0, 0, 479}, {5000, 5, 0, 0, 639, 5}};
  for (const auto& r : rows) {
    probe.clear_events();
    sink->apply(In::MouseMove{r.x, r.y}, r.ox, r.oy);
    EXPECT_TRUE(probe.wait_for([&](const std::vector<ProbeEvent>& ev) {
      return !ev.empty() && ev.back().kind == ProbeEvent::Motion && ev.back().x == r.want_x && ev.back().y == r.want_y;
    })) << r.x << "," << r.y;
  }
}

TEST_F(InputX11, ButtonsAndWheelClicks) {
  sink->apply(In::MouseMove{10, 10}, 0, 0);
  for (auto b : {MouseButton::Left, MouseButton::Right, MouseButton::Middle, MouseButton::Back, MouseButton::Forward}) {
    sink->apply(In::MouseButton{b, true}, 0, 0);
    sink->apply(In::MouseButton{b, false}, 0, 0);
  }
  ASSERT_TRUE(wait_buttons(10));
  EXPECT_EQ(buttons(), (std::vector<std::pair<bool, unsigned>>{
                           {true, 1}, {false, 1}, {true, 3}, {false, 3}, {true, 2}, {false, 2},
                           {true, 8}, {false, 8}, {true, 9}, {false, 9}}));
  probe.clear_events();
  sink->apply(In::Wheel{0, 240}, 0, 0);   // two clicks up
  sink->apply(In::Wheel{-60, 0}, 0, 0);   // half a click left: carried
  sink->apply(In::Wheel{-60, -120}, 0, 0);  // one down, then the left click completes
  ASSERT_TRUE(wait_buttons(8));
  EXPECT_EQ(buttons(), (std::vector<std::pair<bool, unsigned>>{
                           {true, 4}, {false, 4}, {true, 4}, {false, 4}, {true, 5}, {false, 5}, {true, 6}, {false, 6}}));
}

TEST_F(InputX11, KeysByCodeAndTextWithShiftAndSpareKeycodes) {
  sink->apply(In::Key{0x10, true}, 0, 0);   // Shift
  sink->apply(In::Key{0x41, true}, 0, 0);   // A
  sink->apply(In::Key{0x41, false}, 0, 0);
  sink->apply(In::Key{0x10, false}, 0, 0);
  sink->apply(In::Key{0, true}, 0, 0);      // not a key
  sink->apply(In::Key{255, true}, 0, 0);
  ASSERT_TRUE(wait_keys(4));
  EXPECT_EQ(keys(), (std::vector<std::pair<bool, unsigned long>>{
                        {true, XK_Shift_L}, {true, XK_A}, {false, XK_A}, {false, XK_Shift_L}}));
  probe.clear_events();
  sink->apply(In::Text{"aZ!€"}, 0, 0);
  // a; Shift Z; Shift 1 -> !; € on a borrowed keycode.
  ASSERT_TRUE(wait_keys(12));
  std::vector<unsigned long> typed;
  for (auto [down, ks] : keys())
    if (down && ks != XK_Shift_L) typed.push_back(ks);
  EXPECT_EQ(typed, (std::vector<unsigned long>{XK_a, XK_Z, XK_exclam, 0x010020AC}));
}

TEST_F(InputX11, ReleaseAllLetsGoOfWhatIsHeld) {
  sink->apply(In::MouseMove{10, 10}, 0, 0);
  sink->apply(In::Key{0x11, true}, 0, 0);  // Ctrl
  sink->apply(In::MouseButton{MouseButton::Left, true}, 0, 0);
  ASSERT_TRUE(wait_keys(1));
  ASSERT_TRUE(wait_buttons(1));
  probe.clear_events();
  sink->release_all();
  ASSERT_TRUE(wait_keys(1));
  ASSERT_TRUE(wait_buttons(1));
  EXPECT_EQ(keys(), (std::vector<std::pair<bool, unsigned long>>{{false, XK_Control_L}}));
  EXPECT_EQ(buttons(), (std::vector<std::pair<bool, unsigned>>{{false, 1}}));
  probe.clear_events();
  sink->release_all();  // nothing held any more
  sink->apply(In::Key{0x12, true}, 0, 0);  // Alt, held when the sink goes
  ASSERT_TRUE(wait_keys(1));
  sink.reset();
  ASSERT_TRUE(wait_keys(2));
  EXPECT_EQ(keys(), (std::vector<std::pair<bool, unsigned long>>{{true, XK_Alt_L}, {false, XK_Alt_L}}));
  EXPECT_TRUE(buttons().empty());
  EXPECT_FALSE(send_ctrl_alt_del());
}

}  // namespace
