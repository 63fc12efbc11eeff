#pragma once
// The one dark look of every window: palette, fonts, style, the window icon,
// the logo, and the small widgets that pages, dialogs and banners are built from.
// Everything here runs on the GUI thread inside the current ImGui context.
#include <imgui.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlx_desk::theme {

// A colour as RGBA bytes premultiplied by alpha.
struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

inline constexpr Rgba hex(uint32_t rgb) {
  return Rgba{uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 255};
}

inline constexpr Rgba ACCENT = hex(0x00B2FF);
inline constexpr Rgba TEXT = hex(0xE6EDF3);
inline constexpr Rgba MUTED = hex(0x93A3B8);
inline constexpr Rgba HINT = hex(0x5A6A82);
inline constexpr Rgba INK = hex(0x02102E);
inline constexpr Rgba GREEN = hex(0x4CC07A);
inline constexpr Rgba AMBER = hex(0xE8A54B);
inline constexpr Rgba RED = hex(0xEB6F6F);
inline constexpr Rgba BG = hex(0x0B1324);
inline constexpr Rgba CARD = hex(0x111B2E);
inline constexpr Rgba SIDEBAR = hex(0x070D1B);
inline constexpr Rgba FIELD = hex(0x080F1E);
inline constexpr Rgba BORDER = hex(0x1F2B42);
inline constexpr Rgba WIDGET = hex(0x172338);
inline constexpr Rgba BORDER_HOVER = hex(0x2C3B57);
inline constexpr Rgba SELECTION = hex(0x0B4A73);

// Each byte times `f`, rounded and clamped: a fainter, more transparent tint.
Rgba scale(Rgba c, float f);
// The same colour fully opaque (alpha taken as 255).
inline constexpr Rgba opaque(Rgba c) { return Rgba{c.r, c.g, c.b, 255}; }
// ImGui's colours are not premultiplied.
ImU32 u32(Rgba c);
ImVec4 vec4(Rgba c);

// Font families and the sizes the windows use; each size is its own font in
// the shared atlas.
enum class Family : uint8_t { Proportional, Monospace, Bold };
// The loaded font nearest to `size` in the family.
ImFont* font(Family f, float size);

// Glyph ranges of the program's own texts: Latin-1, dashes, quotes, "…",
// the arrows and U+FFFD (the mark of a character no font holds).
const ImWchar* glyph_ranges();
// Every character of the Basic Multilingual Plane that a TrueType font file
// maps to a glyph, as ImGui glyph ranges (pairs, then 0); just the 0 when the
// bytes are no font.
std::vector<ImWchar> font_ranges(const std::vector<unsigned char>& ttf);

// One candidate list per font data name, first readable file wins.
struct FontSource {
  const char* name;
  std::vector<std::string> candidates;
};
// The files the three families come from (for tests and the font installer).
const std::vector<FontSource>& font_sources();
// The first candidate that can be read whole; none when none can.
std::optional<std::vector<unsigned char>> load_first(const std::vector<std::string>& candidates);

// Builds every family at every size into the atlas of the current context,
// each with every character its file holds (the display sizes above 24 with
// the program's own characters only). Without font files the built-in font
// stands in, and bold looks regular.
void install_fonts(ImFontAtlas& atlas);
// The style of every window: colours, rounding, spacing.
void install_style(ImGuiStyle& style);

struct Image {
  std::vector<unsigned char> rgba;
  int width = 0;
  int height = 0;
};
// The 256 x 256 window icon, decoded once per process.
std::shared_ptr<const Image> window_icon();
// The 117 x 128 logo, decoded on each call; the caller uploads it.
Image logo_image();

// The interaction record of a widget.
struct Response {
  bool clicked = false;
  bool hovered = false;
  bool changed = false;
  bool focused = false;
  ImVec2 min{}, max{};
};

Response primary_button(const char* label, float min_width, bool enabled);
Response secondary_button(const char* label, float min_width);
Response link_button(const char* label);
void dot(Rgba colour);
Response pill(const char* label, Rgba colour);
// A single-line field over `text`; `id` keeps fields with the same hint apart.
Response input(const char* id, std::string& text, const char* hint, bool monospace);
void notice(std::string_view text, Rgba colour);
void caption(std::string_view text);
void progress(float fraction, Rgba colour);
// A card across the available width: title (bold 16), optional subtitle,
// then the body. An empty title leaves out the whole header.
void card_in(const char* id, std::string_view title, std::optional<std::string_view> subtitle,
             const std::function<void()>& body);

// A tooltip for the last item, shown while the caller finds it hovered: the
// text at 13 points wrapped at TOOLTIP_WRAP in a padded frame, above the item
// (below it when there is no room above) so that it covers neither the item
// nor the items beside it.
inline constexpr float TOOLTIP_WRAP = 320.f;
inline constexpr float TOOLTIP_PAD_X = 10.f, TOOLTIP_PAD_Y = 6.f;
void tooltip(std::string_view text);
// The top-left corner of a tooltip of `size` for an item, inside the area.
ImVec2 tooltip_pos(ImVec2 item_min, ImVec2 item_max, ImVec2 size, ImVec2 area_min, ImVec2 area_max);

// The theme's window and pop-up shadow (offset (0, 12), blur 40, black at
// alpha 0x8C) around the current window; its fill and outline are drawn
// again over it. Called right after the window's Begin.
void window_shadow();

// Layout helpers the widgets and pages share.
void text(std::string_view s, Family f, float size, Rgba colour);
void gap(float points);  // a negative gap pulls the next item closer
// "Verify code {code} — should match what their screen shows" in an accent
// frame `width` wide (else the available region's width), on the current line.
void code_strip(std::string_view code, std::optional<float> width = std::nullopt);
ImVec2 text_size(std::string_view s, Family f, float size);
// The pointing hand while the last item is hovered.
void hand_on_hover();

// Set when a card's measured height changed: the frame loop draws once more.
bool& needs_another_frame();

// The bar of a progress track: none at 0 or below, else at least 6 wide;
// the fraction is not clamped.
std::optional<float> progress_bar_width(float fraction, float track_width);

}  // namespace vlx_desk::theme
