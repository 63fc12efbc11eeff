#include "vlx_desk/app/partner_popup.h"

namespace vlx_desk::app {

PopupOutcome popup_frame(PopupState& s, const PopupInput& in, std::string_view typed,
                         const std::function<size_t(std::string_view)>& matches) {
  PopupOutcome out;
  if (!in.has_partners) {
    s.open = false;
    return out;
  }
  const bool open_before = s.open;
  if (in.chevron_clicked) {
    if (s.open) {
      s.open = false;
    } else {
      s.show_all = true;
      s.pick = 0;
      s.open = true;
      out.focus_field = true;
    }
  }
  if ((in.field_gained_focus && !in.pointer_on_chevron) || in.text_changed) {
    s.show_all = false;
    s.pick = 0;
    s.open = true;
  }
  if (in.field_lost_focus && in.tab) s.open = false;
  // The toolkit's pop-up rules: Escape and a click elsewhere close it.
  if (s.open && open_before && (in.escape || in.click_outside)) s.open = false;

  out.query = s.show_all ? std::string() : std::string(typed);
  out.count = matches(out.query);
  if (out.count == 0) {
    s.open = false;
    return out;
  }
  if (s.open) {
    if (!open_before) out.repaint = true;
    if (in.field_has_focus || in.field_lost_focus) {
      if (in.arrow_down) s.pick = std::min(s.pick + 1, out.count - 1);
      if (in.arrow_up && s.pick > 0) s.pick -= 1;
      if (in.enter && s.pick < out.count) out.choose = s.pick;
    }
  }
  if (s.pick > out.count - 1) s.pick = out.count - 1;
  if (s.open) {
    if (in.remove_clicked && *in.remove_clicked < out.count) {
      out.remove = in.remove_clicked;
    } else if (in.row_clicked && *in.row_clicked < out.count) {
      out.choose = in.row_clicked;
    }
  }
  if (out.choose) s.open = false;
  return out;
}

}  // namespace vlx_desk::app
