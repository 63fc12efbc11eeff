// The central panel of a session window: the status page, or the partner's
// picture kept in step with the viewer's canvas, placed, and the window's
// input turned into the partner's.
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "vlx_desk/remote/remote_session.h"
#include "vlx_desk/theme.h"

namespace vlx_desk::remote {

using namespace theme;

namespace {

constexpr Rgba SCREEN_FILL{5, 7, 9, 255};

void waiting_text() {
  const ImVec2 min = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
  ImFont* fo = font(Family::Proportional, 14.f);
  const ImVec2 ts = fo->CalcTextSizeA(fo->FontSize, FLT_MAX, 0.f, WAITING_FOR_PICTURE);
  ImGui::GetWindowDrawList()->AddText(
      fo, fo->FontSize, ImVec2(std::floor(min.x + (size.x - ts.x) / 2), std::floor(min.y + (size.y - ts.y) / 2)),
      u32(MUTED), WAITING_FOR_PICTURE);
}

}  // namespace

void RemoteSession::central(SessionWindow& win, Frame& f, bool& window_open, float right) {
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(0, TOOLBAR_HEIGHT));
  ImGui::SetNextWindowSize(ImVec2(std::max(right, 1.f), std::max(size.y - TOOLBAR_HEIGHT, 1.f)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, u32(SCREEN_FILL));
  ImGui::Begin("##remote-central", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  if (auto screen = status_screen_for(f.phase, f.ended, partner_)) {
    if (status_screen(*screen)) window_open = false;
    follow_pointer(input_, f.events);
  } else {
    picture(win, f);
  }
  ImGui::End();
}

void RemoteSession::picture(SessionWindow& win, Frame& f) {
  uint32_t width = 0, height = 0;
  bool input_ok = false;
  TextureStep step;
  // Under the view's lock only copies: the pixels the texture needs go into
  // a buffer of the window's own, uploaded after the lock is let go.
  view_->lock([&](desktop::RemoteViewState& s) {
    width = s.canvas.width;
    height = s.canvas.height;
    input_ok = s.grants && s.grants->input;
    step = texture_step(texture_ != nullptr, s.full_redraw, width, height, texture_size_, s.dirty);
    if (step.kind == TextureStep::Kind::Whole) {
      pixels_.resize(s.canvas.rgba.size());
      std::memcpy(pixels_.data(), s.canvas.rgba.data(), s.canvas.rgba.size());
      s.full_redraw = false;
      s.dirty.clear();
    } else if (step.kind == TextureStep::Kind::Rects) {
      size_t total = 0;
      for (const auto& r : step.rects) total += size_t{r.w} * r.h * 4;
      pixels_.resize(total);
      uint8_t* out = pixels_.data();
      const size_t stride = size_t{width} * 4;
      for (const auto& r : step.rects) {
        const size_t row = size_t{r.w} * 4;
        for (uint32_t y = r.y; y < r.y + r.h; ++y) {
          std::memcpy(out, s.canvas.rgba.data() + y * stride + size_t{r.x} * 4, row);
          out += row;
        }
      }
      s.dirty.clear();
    }
  });

  switch (step.kind) {
    case TextureStep::Kind::Waiting:
      waiting_text();
      follow_pointer(input_, f.events);
      return;
    case TextureStep::Kind::Whole:
      if (texture_) {
        texture_->replace(width, height, pixels_.data());
      } else {
        texture_ = win.create_texture(width, height, pixels_.data());
      }
      texture_size_ = TextureSize{width, height};
      break;
    case TextureStep::Kind::Rects: {
      const uint8_t* in = pixels_.data();
      for (const auto& r : step.rects) {
        texture_->write(r.x, r.y, r.w, r.h, in);
        in += size_t{r.w} * r.h * 4;
      }
      break;
    }
    case TextureStep::Kind::Nothing: break;
  }
  if (!texture_) return;

  const ImVec2 min = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
  const Box area{{min.x, min.y}, {min.x + size.x, min.y + size.y}};
  // The pointer over this window after this frame's moves, none once it has
  // left: the toolkit goes on reporting a position outside a focused window,
  // which would keep the picture panned to an edge.
  std::optional<Vec2> hover = input_.pointer;
  for (const auto& e : f.events) {
    if (const auto* m = std::get_if<CursorMoved>(&e)) hover = m->pos;
    if (std::holds_alternative<CursorLeft>(e)) hover.reset();
  }
  const Placement placed =
      place_picture(area, win.pixels_per_point(), width, height, fit_ ? Sizing::Fit : Sizing::Actual, hover);
  ImGui::GetWindowDrawList()->AddImage(texture_->id(), ImVec2(placed.picture.min.x, placed.picture.min.y),
                                       ImVec2(placed.picture.max.x, placed.picture.max.y));

  if (!input_ok) {
    follow_pointer(input_, f.events);
    return;
  }
  const Screen screen{placed, width, height};
  const bool focused = win.focused();
  // Clicks and keys that land on an open list are the list's.
  send(f.popup_open ? handle_frame(input_, screen, while_list_open(f.events).partner, focused)
                    : handle_frame(input_, screen, f.events, focused));
}

}  // namespace vlx_desk::remote
