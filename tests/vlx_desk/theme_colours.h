#pragma once
// The theme's colours that the tests look for on screen. Written out here
// rather than taken from the theme, so that a changed colour fails a test.
#include "x_session.h"

namespace vl_test::theme_colours {

inline constexpr Rgb ACCENT = rgb(0x00B2FF), CARD = rgb(0x111B2E), FIELD = rgb(0x080F1E), SIDEBAR = rgb(0x070D1B),
                     WIDGET = rgb(0x172338), RED = rgb(0xEB6F6F), MUTED = rgb(0x93A3B8), HINT = rgb(0x5A6A82),
                     TEXT = rgb(0xE6EDF3), GREEN = rgb(0x4CC07A), AMBER = rgb(0xE8A54B);

}  // namespace vl_test::theme_colours
