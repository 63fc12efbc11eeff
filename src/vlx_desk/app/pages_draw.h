#pragma once
// Drawing pieces the pages share.
#include "vlx_desk/app/overlay_rules.h"
#include "vlx_desk/app/pages.h"
#include "vlx_desk/text.h"
#include "vlx_desk/theme.h"

namespace vlx_desk::app {

// One transfer row: direction tile, name, details line, state pill, bar.
void transfer_row(const Transfer& row, bool show_digest, PageServices& s);
// The send-mode body of the connect card: the queue or the drop hint, and the pickers.
void drop_zone(Pages& p, PageServices& s);
void pickers(Pages& p, PageServices& s);
// A full-width 1-point line with 4 points above and below (the page shell's).
void divider();
// How wide a text is in that font.
Measure measure(theme::Family f, float size);
// The text cut with "…" so that it fits `width` on one line; a named line
// cut in its name.
std::string one_line(std::string_view s, theme::Family f, float size, float width);
std::string one_line(const NamedLine& line, theme::Family f, float size, float width);
// The colour of a transfer state, as every page shows it.
theme::Rgba state_colour(TransferState::Kind k);
theme::Rgba tone_colour(Tone t);

}  // namespace vlx_desk::app
