#include "vlx_desk/theme.h"
#include "vlx_desk/ui_internals.h"

#include <stb/stb_image.h>
#include <stb/stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace vlx_desk::assets {
extern const unsigned char ICON_PNG[];
extern const unsigned long ICON_PNG_SIZE;
extern const unsigned char LOGO_PNG[];
extern const unsigned long LOGO_PNG_SIZE;
}  // namespace vlx_desk::assets

namespace vlx_desk::theme {

Rgba scale(Rgba c, float f) {
  auto s = [f](uint8_t x) {
    const float v = std::trunc(float(x) * f + 0.5f);
    return uint8_t(std::clamp(v, 0.0f, 255.0f));
  };
  return Rgba{s(c.r), s(c.g), s(c.b), s(c.a)};
}

ImU32 u32(Rgba c) {
  if (c.a == 0) return IM_COL32(0, 0, 0, 0);
  auto un = [&](uint8_t x) { return unsigned(std::min(255, (x * 255 + c.a / 2) / c.a)); };
  return IM_COL32(un(c.r), un(c.g), un(c.b), c.a);
}

ImVec4 vec4(Rgba c) { return ImGui::ColorConvertU32ToFloat4(u32(c)); }

// ---- Fonts ----

namespace {

struct SizeList {
  Family family;
  std::vector<float> sizes;
};
const SizeList SIZES[] = {
    {Family::Proportional, {11.5f, 12.f, 12.5f, 13.f, 13.5f, 14.f, 14.5f, 15.f}},
    {Family::Bold, {11.f, 13.f, 14.f, 14.5f, 16.f, 22.f, 24.f}},
    {Family::Monospace, {12.5f, 14.f, 15.f, 18.f, 30.f, 34.f}},
};
// Above this size the windows show only what the program makes itself (this
// computer's ID and password, verification codes): those sizes hold the
// program's own characters, which spares a fifth of the atlas.
constexpr float LARGEST_FOR_ANY_TEXT = 24.f;

// The fonts of the one shared atlas; the atlas lives as long as the process.
std::map<std::pair<Family, float>, ImFont*>& fonts() {
  static std::map<std::pair<Family, float>, ImFont*> m;
  return m;
}

}  // namespace

const ImWchar* glyph_ranges() {
  // U+FFFD becomes the atlas's mark for a character that no font holds.
  static const ImWchar RANGES[] = {0x0020, 0x00FF, 0x2013, 0x2014, 0x2018, 0x201E, 0x2022, 0x2022, 0x2026, 0x2026,
                                   0x2190, 0x2193, 0xFFFD, 0xFFFD, 0};
  return RANGES;
}

namespace {

// A TrueType or OpenType file whose table directory lies inside the bytes:
// the font readers check no bounds of their own.
bool looks_like_font(const std::vector<unsigned char>& b) {
  auto be = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b[at + size_t(i)];
    return v;
  };
  if (b.size() < 12) return false;
  const uint32_t tag = be(0, 4);
  if (tag != 0x00010000 && tag != 0x74727565 /* true */ && tag != 0x4F54544F /* OTTO */) return false;
  const size_t tables = be(4, 2);
  if (12 + 16 * tables > b.size()) return false;
  for (size_t t = 0; t < tables; ++t) {
    const uint64_t offset = be(12 + 16 * t + 8, 4), length = be(12 + 16 * t + 12, 4);
    if (offset + length > b.size()) return false;
  }
  return true;
}

}  // namespace

std::vector<ImWchar> font_ranges(const std::vector<unsigned char>& ttf) {
  std::vector<ImWchar> ranges;
  stbtt_fontinfo info;
  if (!looks_like_font(ttf) || !stbtt_InitFont(&info, ttf.data(), 0)) {
    ranges.push_back(0);
    return ranges;
  }
  // ImWchar is 16 bits wide in this build: the atlas holds the Basic
  // Multilingual Plane only, and the toolkit reads any other character as U+FFFD.
  bool open = false;
  for (uint32_t cp = 0x20; cp <= 0xFFFF; ++cp) {
    const bool held = cp < 0xD800 || cp > 0xDFFF ? stbtt_FindGlyphIndex(&info, int(cp)) != 0 : false;
    if (held && !open) {
      ranges.push_back(ImWchar(cp));
      open = true;
    } else if (!held && open) {
      ranges.push_back(ImWchar(cp - 1));
      open = false;
    }
  }
  if (open) ranges.push_back(ImWchar(0xFFFF));
  ranges.push_back(0);
  return ranges;
}

const std::vector<FontSource>& font_sources() {
  static const std::vector<FontSource> S = {
      {"ui", {"C:\\Windows\\Fonts\\segoeui.ttf", "/System/Library/Fonts/SFNS.ttf",
              "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"}},
      {"mono", {"C:\\Windows\\Fonts\\CascadiaMono.ttf", "C:\\Windows\\Fonts\\consola.ttf",
                "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"}},
      {"ui-bold", {"C:\\Windows\\Fonts\\seguisb.ttf", "C:\\Windows\\Fonts\\segoeuib.ttf",
                   "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"}},
  };
  return S;
}

std::optional<std::vector<unsigned char>> load_first(const std::vector<std::string>& candidates) {
  for (const auto& path : candidates) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || bytes.empty()) continue;
    return bytes;
  }
  return std::nullopt;
}

void install_fonts(ImFontAtlas& atlas) {
  // The atlas keeps pointers into the data and the ranges: they live for the
  // whole process.
  static std::vector<std::vector<unsigned char>> data;
  static std::vector<std::vector<ImWchar>> held;
  data.clear();
  held.clear();
  data.reserve(3);
  held.reserve(3);
  const auto& src = font_sources();
  std::optional<size_t> ui, mono, bold;
  for (size_t i = 0; i < src.size(); ++i) {
    if (auto bytes = load_first(src[i].candidates); bytes && looks_like_font(*bytes)) {
      data.push_back(std::move(*bytes));
      held.push_back(font_ranges(data.back()));
      (i == 0 ? ui : i == 1 ? mono : bold) = data.size() - 1;
    }
  }
  // "bold" falls back to "ui", then to the built-in font.
  if (!bold) bold = ui;
  atlas.Clear();
  // The texture is only as high as the glyphs need; GL 3 takes any height.
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  fonts().clear();
  auto add = [&](std::optional<size_t> which, Family fam, float size) {
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;
    cfg.SizePixels = size;
    ImFont* f = nullptr;
    if (which) {
      // The texts of the program itself, finely placed; then every other
      // character of the file (names in any script), pixel-aligned, which
      // keeps that larger part a third of the size.
      f = atlas.AddFontFromMemoryTTF(data[*which].data(), int(data[*which].size()), size, &cfg, glyph_ranges());
      if (size <= LARGEST_FOR_ANY_TEXT) {
        ImFontConfig rest = cfg;
        rest.MergeMode = true;
        rest.OversampleH = 1;
        rest.PixelSnapH = true;
        atlas.AddFontFromMemoryTTF(data[*which].data(), int(data[*which].size()), size, &rest, held[*which].data());
      }
    } else {
      f = atlas.AddFontDefault(&cfg);
    }
    fonts()[{fam, size}] = f;
  };
  // The body font goes first: it is the default of every context.
  add(ui, Family::Proportional, 14.f);
  for (const auto& list : SIZES) {
    for (float size : list.sizes) {
      if (fonts().contains({list.family, size})) continue;
      add(list.family == Family::Proportional ? ui : list.family == Family::Monospace ? mono : bold, list.family,
          size);
    }
  }
  atlas.Build();
}

ImFont* font(Family f, float size) {
  ImFont* best = nullptr;
  float best_d = 1e9f;
  for (const auto& [key, font] : fonts()) {
    if (key.first != f) continue;
    const float d = std::fabs(key.second - size);
    if (d < best_d) {
      best_d = d;
      best = font;
    }
  }
  return best ? best : ImGui::GetFont();
}

// ---- Style ----

void install_style(ImGuiStyle& st) {
  ImGui::StyleColorsDark(&st);
  auto* c = st.Colors;
  c[ImGuiCol_Text] = vec4(TEXT);
  c[ImGuiCol_TextDisabled] = vec4(MUTED);
  c[ImGuiCol_WindowBg] = vec4(CARD);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = vec4(CARD);
  c[ImGuiCol_Border] = vec4(BORDER);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = vec4(FIELD);
  c[ImGuiCol_FrameBgHovered] = vec4(FIELD);
  c[ImGuiCol_FrameBgActive] = vec4(FIELD);
  c[ImGuiCol_Button] = vec4(WIDGET);
  c[ImGuiCol_ButtonHovered] = vec4(BORDER);
  c[ImGuiCol_ButtonActive] = vec4(SELECTION);
  c[ImGuiCol_Header] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_HeaderHovered] = vec4(BORDER);
  c[ImGuiCol_HeaderActive] = vec4(SELECTION);
  c[ImGuiCol_Separator] = vec4(BORDER);
  c[ImGuiCol_TextSelectedBg] = vec4(SELECTION);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = vec4(BORDER_HOVER);
  c[ImGuiCol_ScrollbarGrabHovered] = vec4(BORDER_HOVER);
  c[ImGuiCol_ScrollbarGrabActive] = ImVec4(vec4(BORDER_HOVER).x, vec4(BORDER_HOVER).y, vec4(BORDER_HOVER).z, 0.6f);
  c[ImGuiCol_CheckMark] = vec4(ACCENT);
  c[ImGuiCol_NavHighlight] = vec4(ACCENT);
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 0.55f);
  st.WindowPadding = ImVec2(0, 0);
  st.WindowRounding = 10;
  st.WindowBorderSize = 0;
  st.ChildRounding = 10;
  st.ChildBorderSize = 1;
  st.PopupRounding = 8;
  st.PopupBorderSize = 1;
  st.FrameRounding = 8;
  st.FramePadding = ImVec2(14, 8);
  st.ItemSpacing = ImVec2(8, 8);
  st.ItemInnerSpacing = ImVec2(8, 8);
  st.ScrollbarSize = 10;
  st.ScrollbarRounding = 5;
  st.GrabMinSize = 12;
  st.GrabRounding = 8;
}

// ---- Images ----

namespace {

Image decode(const unsigned char* png, unsigned long size, const char* what) {
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load_from_memory(png, int(size), &w, &h, &n, 4);
  if (!px) {
    std::fprintf(stderr, "vorlan: the %s compiled into the program must be a valid PNG\n", what);
    std::abort();
  }
  Image img{std::vector<unsigned char>(px, px + size_t(w) * size_t(h) * 4), w, h};
  stbi_image_free(px);
  return img;
}

}  // namespace

std::shared_ptr<const Image> window_icon() {
  static const std::shared_ptr<const Image> ICON =
      std::make_shared<const Image>(decode(assets::ICON_PNG, assets::ICON_PNG_SIZE, "window icon"));
  return ICON;
}

Image logo_image() { return decode(assets::LOGO_PNG, assets::LOGO_PNG_SIZE, "logo"); }

// ---- Widgets ----

void text(std::string_view s, Family f, float size, Rgba colour) {
  ImGui::PushFont(font(f, size));
  ImGui::PushStyleColor(ImGuiCol_Text, u32(colour));
  ImGui::TextUnformatted(s.data(), s.data() + s.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

namespace {
constexpr float STRIP_PAD_X = 14.f, STRIP_PAD_Y = 10.f, STRIP_ROUNDING = 8.f;
}  // namespace

void code_strip(std::string_view code, std::optional<float> width) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const float w = width ? *width : ImGui::GetContentRegionAvail().x;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(min.x + STRIP_PAD_X, min.y + STRIP_PAD_Y));
  ImGui::BeginGroup();
  text("Verify code", Family::Proportional, 13.f, MUTED);
  ImGui::SameLine();
  text(code, Family::Monospace, 18.f, ACCENT);
  ImGui::SameLine();
  text("— should match what their screen shows", Family::Proportional, 13.f, MUTED);
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + STRIP_PAD_Y;
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(min, ImVec2(min.x + w, bottom), u32(scale(ACCENT, 0.08f)), STRIP_ROUNDING);
  dl->AddRect(min, ImVec2(min.x + w, bottom), u32(scale(ACCENT, 0.3f)), STRIP_ROUNDING, 0, 1.f);
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(min.x, bottom));
  ImGui::Dummy(ImVec2(w, 0));
}

void gap(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points); }

ImVec2 text_size(std::string_view s, Family f, float size) {
  ImFont* fo = font(f, size);
  return fo->CalcTextSizeA(fo->FontSize, FLT_MAX, 0.0f, s.data(), s.data() + s.size());
}

void hand_on_hover() {
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

namespace {

// Colours of widgets fade with ImGui's style alpha, as disabled items do.
ImU32 drawn(Rgba c) { return ImGui::GetColorU32(vec4(c)); }

void centred_text(ImDrawList* dl, ImVec2 min, ImVec2 max, std::string_view s, Family f, float size, Rgba colour) {
  if (s.empty()) return;
  ImFont* fo = font(f, size);
  const ImVec2 ts = fo->CalcTextSizeA(fo->FontSize, FLT_MAX, 0.0f, s.data(), s.data() + s.size());
  const ImVec2 at(std::floor((min.x + max.x - ts.x) * 0.5f), std::floor((min.y + max.y - ts.y) * 0.5f));
  dl->AddText(fo, fo->FontSize, at, drawn(colour), s.data(), s.data() + s.size());
}

// The label without ImGui's "##id" suffix.
std::string_view shown(const char* label) {
  std::string_view s(label);
  const auto cut = s.find("##");
  return cut == std::string_view::npos ? s : s.substr(0, cut);
}

Response respond(bool clicked) {
  Response r;
  r.clicked = clicked;
  r.hovered = ImGui::IsItemHovered();
  r.focused = ImGui::IsItemFocused();
  r.min = ImGui::GetItemRectMin();
  r.max = ImGui::GetItemRectMax();
  return r;
}

}  // namespace

Response primary_button(const char* label, float min_width, bool enabled) {
  const auto ts = text_size(shown(label), Family::Bold, 14.5f);
  const ImVec2 size(std::max(min_width, ts.x + 28.f), 42.f);
  const bool pressed = ImGui::InvisibleButton(label, size);
  Response r = respond(enabled && pressed);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(r.min, r.max, drawn(enabled ? ACCENT : Rgba{0x07, 0x2C, 0x45, 0x99}), 8.f);
  if (enabled && r.hovered) dl->AddRectFilled(r.min, r.max, drawn(Rgba{0x4B, 0x4B, 0x4B, 0x12}), 8.f);
  centred_text(dl, r.min, r.max, shown(label), Family::Bold, 14.5f, enabled ? INK : MUTED);
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return r;
}

Response secondary_button(const char* label, float min_width) {
  const auto ts = text_size(shown(label), Family::Proportional, 14.f);
  const ImVec2 size(std::max(min_width, ts.x + 28.f), 38.f);
  const bool pressed = ImGui::InvisibleButton(label, size);
  Response r = respond(pressed);
  const bool held = ImGui::IsItemActive();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Rgba fill = held ? SELECTION : r.hovered ? BORDER : WIDGET;
  const Rgba line = held ? ACCENT : r.hovered ? BORDER_HOVER : BORDER;
  dl->AddRectFilled(r.min, r.max, drawn(fill), 8.f);
  dl->AddRect(r.min, r.max, drawn(line), 8.f, 0, 1.f);
  centred_text(dl, r.min, r.max, shown(label), Family::Proportional, 14.f, TEXT);
  return r;
}

Response link_button(const char* label) {
  const auto ts = text_size(shown(label), Family::Bold, 13.f);
  const bool pressed = ImGui::InvisibleButton(label, ImVec2(ts.x + 16.f, ts.y + 10.f));
  Response r = respond(pressed);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (r.hovered) {
    dl->AddRectFilled(r.min, r.max, drawn(scale(ACCENT, 0.12f)), 6.f);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  centred_text(dl, r.min, r.max, shown(label), Family::Bold, 13.f, ACCENT);
  return r;
}

void dot(Rgba colour) {
  ImGui::Dummy(ImVec2(10, 10));
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  const ImVec2 c((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddCircleFilled(c, 6.f, drawn(scale(colour, 0.25f)), 24);
  dl->AddCircleFilled(c, 3.5f, drawn(colour), 16);
}

Response pill(const char* label, Rgba colour) {
  const auto ts = text_size(shown(label), Family::Bold, 11.f);
  ImGui::Dummy(ImVec2(ts.x + 18.f, ts.y + 8.f));
  Response r = respond(false);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float radius = (r.max.y - r.min.y) * 0.5f;
  dl->AddRectFilled(r.min, r.max, drawn(scale(colour, 0.14f)), radius);
  dl->AddRect(r.min, r.max, drawn(scale(colour, 0.45f)), radius, 0, 1.f);
  centred_text(dl, r.min, r.max, shown(label), Family::Bold, 11.f, colour);
  return r;
}

Response input(const char* id, std::string& value, const char* hint, bool monospace) {
  ImGui::PushFont(monospace ? font(Family::Monospace, 15.f) : font(Family::Proportional, 14.f));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, 10));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8.f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.f);
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, u32(HINT));
  ImGui::SetNextItemWidth(-FLT_MIN);
  // Grows the string in place as ImGui asks for room.
  auto grow = [](ImGuiInputTextCallbackData* d) -> int {
    if (d->EventFlag == ImGuiInputTextFlags_CallbackResize) {
      auto* s = static_cast<std::string*>(d->UserData);
      s->resize(size_t(d->BufTextLen));
      d->Buf = s->data();
    }
    return 0;
  };
  // ImGui's field answers Escape by putting back the text it held when it
  // took the focus. Here Escape only closes what is open (a pop-up, a list)
  // and what was typed stays: the field lets go of the keyboard before it
  // sees the key, and its buffer already holds every character typed.
  if (ui::editing(id) && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) ui::drop_keyboard_owner();
  const bool changed = ImGui::InputTextWithHint(id, hint, value.data(), value.capacity() + 1,
                                                ImGuiInputTextFlags_CallbackResize, grow, &value);
  Response r = respond(false);
  r.changed = changed;
  r.focused = ImGui::IsItemActive();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  ImGui::PopFont();
  const Rgba line = r.focused ? ACCENT : r.hovered ? BORDER_HOVER : BORDER;
  ImGui::GetWindowDrawList()->AddRect(r.min, r.max, drawn(line), 8.f, 0, 1.f);
  return r;
}

void notice(std::string_view s, Rgba colour) {
  const Rgba base = opaque(colour);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(start.x + 12, start.y + 9));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 24);
  text(s, Family::Proportional, 13.f, colour);
  ImGui::PopTextWrapPos();
  const float bottom = ImGui::GetItemRectMax().y + 9;
  dl->ChannelsSetCurrent(0);
  const ImVec2 end(start.x + width, bottom);
  dl->AddRectFilled(start, end, drawn(scale(base, 0.10f)), 8.f);
  dl->AddRect(start, end, drawn(scale(base, 0.35f)), 8.f, 0, 1.f);
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, bottom - start.y));
}

void caption(std::string_view s) { text(s, Family::Proportional, 12.5f, MUTED); }

void window_shadow() {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const ImVec2 a = ImGui::GetWindowPos(), size = ImGui::GetWindowSize(), b(a.x + size.x, a.y + size.y);
  const ui::WindowFrame frame = ui::window_frame();
  const float r = frame.rounding;
  dl->PushClipRect(vp->Pos, ImVec2(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y), false);
  // The blur as layers from 20 outside the edge to 20 inside it, each adding
  // its share, so that the alpha falls from 0x8C to 0 across 40 points.
  constexpr int LAYERS = 12;
  constexpr float OFFSET = 12.f, BLUR = 40.f, ALPHA = 0x8C / 255.f;
  const float layer = 1.f - std::pow(1.f - ALPHA, 1.f / LAYERS);
  const ImU32 c = ImGui::GetColorU32(ImVec4(0, 0, 0, layer));
  for (int i = 0; i < LAYERS; ++i) {
    const float e = BLUR / 2 - BLUR * (float(i) + 0.5f) / LAYERS;
    dl->AddRectFilled(ImVec2(a.x - e, a.y + OFFSET - e), ImVec2(b.x + e, b.y + OFFSET + e), c, std::max(r + e, 0.f));
  }
  dl->AddRectFilled(a, b, ImGui::GetColorU32(frame.popup ? ImGuiCol_PopupBg : ImGuiCol_WindowBg), r);
  if (frame.border > 0) dl->AddRect(a, b, ImGui::GetColorU32(ImGuiCol_Border), r, 0, frame.border);
  dl->PopClipRect();
}

ImVec2 tooltip_pos(ImVec2 item_min, ImVec2 item_max, ImVec2 size, ImVec2 area_min, ImVec2 area_max) {
  constexpr float GAP = 6.f;
  const float x = std::clamp(item_min.x, area_min.x, std::max(area_min.x, area_max.x - size.x));
  const float above = item_min.y - GAP - size.y;
  if (above >= area_min.y) return ImVec2(x, above);
  return ImVec2(x, std::min(item_max.y + GAP, std::max(area_min.y, area_max.y - size.y)));
}

void tooltip(std::string_view s) {
  // The theme's window margin of 0 would reach the tooltip's frame too.
  ImFont* f = font(Family::Proportional, 13.f);
  const ImVec2 ts = f->CalcTextSizeA(f->FontSize, FLT_MAX, TOOLTIP_WRAP, s.data(), s.data() + s.size());
  const ImVec2 size(std::ceil(ts.x) + 2 * TOOLTIP_PAD_X, std::ceil(ts.y) + 2 * TOOLTIP_PAD_Y);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(tooltip_pos(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), size, vp->Pos,
                                      ImVec2(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(TOOLTIP_PAD_X, TOOLTIP_PAD_Y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6.f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.f);
  ImGui::BeginTooltip();
  window_shadow();
  ImGui::PushFont(f);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + TOOLTIP_WRAP);
  ImGui::TextUnformatted(s.data(), s.data() + s.size());
  ImGui::PopTextWrapPos();
  ImGui::PopFont();
  ImGui::EndTooltip();
  ImGui::PopStyleVar(3);
}

std::optional<float> progress_bar_width(float fraction, float track_width) {
  if (!(fraction > 0.f)) return std::nullopt;
  return std::max(fraction * track_width, 6.f);
}

void progress(float fraction, Rgba colour) {
  const float w = ImGui::GetContentRegionAvail().x;
  ImGui::Dummy(ImVec2(w, 6));
  const ImVec2 a = ImGui::GetItemRectMin();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(a, ImVec2(a.x + w, a.y + 6), drawn(BORDER), 3.f);
  if (auto bar = progress_bar_width(fraction, w)) dl->AddRectFilled(a, ImVec2(a.x + *bar, a.y + 6), drawn(colour), 3.f);
}

void card_in(const char* id, std::string_view title, std::optional<std::string_view> subtitle,
             const std::function<void()>& body) {
  // A child window gives the body its true inner width; its height is the
  // content height measured in the previous frame.
  ImGuiStorage* store = ImGui::GetStateStorage();
  const ImGuiID key = ImGui::GetID(id);
  const float height = store->GetFloat(key, 120.f);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, u32(CARD));
  ImGui::PushStyleColor(ImGuiCol_Border, u32(BORDER));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 10.f);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1.f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 20));
  ImGui::BeginChild(id, ImVec2(0, height), true,
                    ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar |
                        ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  if (!title.empty()) {
    text(title, Family::Bold, 16.f, TEXT);
    if (subtitle) {
      gap(-2.f);
      text(*subtitle, Family::Proportional, 13.f, MUTED);
    }
    gap(12.f);
  }
  body();
  const float content = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + 20.f;
  ImGui::EndChild();
  if (std::fabs(content - height) > 0.5f) {
    store->SetFloat(key, content);
    needs_another_frame() = true;
  }
}

bool& needs_another_frame() {
  static bool flag = false;
  return flag;
}

}  // namespace vlx_desk::theme
