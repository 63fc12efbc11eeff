#include <gtest/gtest.h>

#include "vlx_desk/app/partner_popup.h"

using namespace vlx_desk::app;

namespace {

// Three partners; the query matches by the digits it holds, as the recent list does.
size_t matches(std::string_view q) {
  static const std::vector<std::string> ids = {"123456789", "120000000", "555555555"};
  std::string digits;
  for (char c : q)
    if (c >= '0' && c <= '9') digits += c;
  if (q.empty()) return ids.size();
  if (digits.empty()) return 0;
  size_t n = 0;
  for (const auto& id : ids) n += id.find(digits) != std::string::npos;
  return n;
}

PopupInput frame() {
  PopupInput in;
  in.has_partners = true;
  return in;
}

}  // namespace

TEST(PartnerPopup, OpensByFocusTextAndChevron) {
  PopupState s;
  auto in = frame();
  in.field_gained_focus = true;
  in.field_has_focus = true;
  auto out = popup_frame(s, in, "", matches);
  EXPECT_TRUE(s.open);
  EXPECT_EQ(out.count, 3u);  // the empty query lists everyone
  EXPECT_TRUE(out.repaint);

  in = frame();
  in.field_has_focus = true;
  in.text_changed = true;
  out = popup_frame(s, in, "12", matches);
  EXPECT_EQ(out.count, 2u);
  EXPECT_FALSE(out.repaint);  // was already open

  in = frame();
  in.text_changed = true;
  in.field_has_focus = true;
  out = popup_frame(s, in, "999", matches);
  EXPECT_FALSE(s.open);  // nobody matches

  in = frame();
  in.text_changed = true;
  in.field_has_focus = true;
  out = popup_frame(s, in, "5", matches);
  EXPECT_TRUE(s.open);  // deleting back to a match reopens it

  // The chevron closes it, then opens the whole list despite the typed text.
  in = frame();
  in.chevron_clicked = true;
  popup_frame(s, in, "5", matches);
  EXPECT_FALSE(s.open);
  in = frame();
  in.chevron_clicked = true;
  in.pointer_on_chevron = true;
  in.field_gained_focus = true;  // the chevron gives the field focus: not a second opening cause
  out = popup_frame(s, in, "5", matches);
  EXPECT_TRUE(s.open);
  EXPECT_TRUE(s.show_all);
  EXPECT_TRUE(out.focus_field);
  EXPECT_EQ(out.count, 3u);
}

TEST(PartnerPopup, KeysActOncePerFrameWithinTheList) {
  PopupState s;
  auto in = frame();
  in.field_gained_focus = true;
  in.field_has_focus = true;
  popup_frame(s, in, "", matches);

  struct Step {
    bool down, up, enter;
    size_t pick;
    bool chose;
  } steps[] = {
      {false, true, false, 0, false},  // ArrowUp on the first row stays
      {true, false, false, 1, false}, {true, false, false, 2, false},
      {true, false, false, 2, false},  // ArrowDown on the last row stays
      {true, true, false, 1, false},   // both in one frame: down, then up
      {false, false, true, 1, true},
  };
  for (const auto& st : steps) {
    in = frame();
    in.field_has_focus = true;
    in.arrow_down = st.down;
    in.arrow_up = st.up;
    in.enter = st.enter;
    auto out = popup_frame(s, in, "", matches);
    EXPECT_EQ(s.pick, st.pick);
    EXPECT_EQ(out.choose.has_value(), st.chose);
    if (st.chose) {
      EXPECT_EQ(*out.choose, 1u);
      EXPECT_FALSE(s.open);
    }
  }
  // Enter with the pop-up closed chooses nothing.
  in = frame();
  in.field_has_focus = true;
  in.enter = true;
  EXPECT_FALSE(popup_frame(s, in, "", matches).choose);
}

TEST(PartnerPopup, ClosingAndClicks) {
  PopupState s;
  auto open = [&] {
    auto in = frame();
    in.field_gained_focus = true;
    in.field_has_focus = true;
    popup_frame(s, in, "", matches);
    ASSERT_TRUE(s.open);
  };
  open();
  auto in = frame();
  in.field_lost_focus = true;
  in.tab = true;
  popup_frame(s, in, "", matches);
  EXPECT_FALSE(s.open);  // Tab out of the field

  open();
  in = frame();
  in.field_lost_focus = true;  // lost to a click on a row
  in.row_clicked = 2;
  auto out = popup_frame(s, in, "", matches);
  ASSERT_TRUE(out.choose);
  EXPECT_EQ(*out.choose, 2u);
  EXPECT_FALSE(s.open);

  open();
  in = frame();
  in.remove_clicked = 0;
  in.row_clicked = 0;  // the removal area lies inside the row
  out = popup_frame(s, in, "", matches);
  EXPECT_EQ(out.remove, std::optional<size_t>(0));
  EXPECT_FALSE(out.choose);

  open();
  in = frame();
  in.escape = true;
  popup_frame(s, in, "", matches);
  EXPECT_FALSE(s.open);

  open();
  in = frame();
  in.click_outside = true;
  popup_frame(s, in, "", matches);
  EXPECT_FALSE(s.open);

  // A click on a row of a pop-up that is closed does nothing; no partners, no pop-up.
  in = frame();
  in.row_clicked = 0;
  EXPECT_FALSE(popup_frame(s, in, "", matches).choose);
  open();
  in = frame();
  in.has_partners = false;
  popup_frame(s, in, "", matches);
  EXPECT_FALSE(s.open);
}

TEST(PartnerPopup, PickIsClampedWhenTheListShrinks) {
  PopupState s;
  s.open = true;
  s.pick = 2;
  auto in = frame();
  in.field_has_focus = true;
  popup_frame(s, in, "12", matches);
  EXPECT_EQ(s.pick, 1u);
}
