#include "e2e/screen_text.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <stb/stb_truetype.h>

namespace vl_e2e {

namespace {

// Code points of UTF-8 text; broken sequences are skipped.
std::vector<uint32_t> code_points(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + size_t(n) > s.size()) {
      ++i;
      continue;
    }
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + size_t(k)]) & 0x3f);
    out.push_back(cp);
    i += size_t(n);
  }
  return out;
}

// The smallest box holding ink above a trace.
Ink trimmed(const Ink& in, int* ox = nullptr, int* oy = nullptr) {
  int x0 = in.w, y0 = in.h, x1 = -1, y1 = -1;
  for (int y = 0; y < in.h; ++y)
    for (int x = 0; x < in.w; ++x)
      if (in.at(x, y) > 0.08f) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
  Ink out;
  if (x1 < 0) return out;
  out.w = x1 - x0 + 1;
  out.h = y1 - y0 + 1;
  out.a.resize(size_t(out.w) * size_t(out.h));
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x) out.ref(x, y) = in.at(x0 + x, y0 + y);
  if (ox) *ox = x0;
  if (oy) *oy = y0;
  return out;
}

Ink sub(const Ink& in, int x0, int x1) {
  Ink out;
  out.w = x1 - x0;
  out.h = in.h;
  out.a.resize(size_t(out.w) * size_t(out.h));
  for (int y = 0; y < in.h; ++y)
    for (int x = 0; x < out.w; ++x) out.ref(x, y) = in.at(x0 + x, y);
  return out;
}

}  // namespace

namespace {

// The sizes of the program's font atlas, per family, as its theme lists them
// (the table `SIZES` in theme.cpp), with the body font's 14 added; read once.
struct Atlas {
  std::vector<float> ui{14.f}, bold, mono;
};

const Atlas& atlas() {
  static const Atlas a = [] {
    Atlas out;
    std::ifstream in(std::string(VL_SOURCE_DIR) + "/src/vlx_desk/theme.cpp");
    std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t start = src.find("SIZES[] = {");
    const size_t end = src.find("};", start);
    if (start == std::string::npos || end == std::string::npos) return out;
    std::istringstream table(src.substr(start, end - start));
    for (std::string line; std::getline(table, line);) {
      std::vector<float>* to = line.find("Family::Proportional") != std::string::npos ? &out.ui
                               : line.find("Family::Bold") != std::string::npos      ? &out.bold
                               : line.find("Family::Monospace") != std::string::npos ? &out.mono
                                                                                      : nullptr;
      const size_t open = line.find('{', line.find("Family::"));
      if (!to || open == std::string::npos) continue;
      std::string nums = line.substr(open + 1);
      for (char& c : nums)
        if (c == ',' || c == '}' || c == 'f') c = ' ';
      std::istringstream ns(nums);
      for (float v; ns >> v;) to->push_back(v);
    }
    return out;
  }();
  return a;
}

}  // namespace

float drawn_size(Family f, float requested) {
  const Atlas& a = atlas();
  const auto& sizes = f == Family::Ui ? a.ui : f == Family::Bold ? a.bold : a.mono;
  if (sizes.empty()) return requested;
  // The theme's rule: the nearest size, the first of the list on a tie
  // (the body font's 14 comes first of all).
  std::vector<float> order = sizes;
  if (f == Family::Ui) std::stable_partition(order.begin(), order.end(), [](float v) { return v == 14.f; });
  float best = order.front();
  for (float s : order)
    if (std::fabs(s - requested) < std::fabs(best - requested)) best = s;
  return best;
}

Ink ink_of(const Picture& p, int x0, int y0, int x1, int y1, Rgb fg, Rgb bg) {
  Ink out;
  x0 = std::max(0, x0);
  y0 = std::max(0, y0);
  x1 = std::min(p.width(), x1);
  y1 = std::min(p.height(), y1);
  if (x1 <= x0 || y1 <= y0) return out;
  out.w = x1 - x0;
  out.h = y1 - y0;
  out.a.resize(size_t(out.w) * size_t(out.h));
  const double dr = fg.r - bg.r, dg = fg.g - bg.g, db = fg.b - bg.b;
  const double len = dr * dr + dg * dg + db * db;
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x) {
      const Rgb c = p.at(x0 + x, y0 + y);
      const double t = len == 0 ? 0 : ((c.r - bg.r) * dr + (c.g - bg.g) * dg + (c.b - bg.b) * db) / len;
      out.ref(x, y) = float(std::clamp(t, 0.0, 1.0));
    }
  return out;
}

struct Face::Impl {
  std::vector<unsigned char> ttf;
  stbtt_fontinfo info{};
};

Face::Face(const std::string& path) : impl_(new Impl) {
  std::ifstream in(path, std::ios::binary);
  impl_->ttf.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (impl_->ttf.empty() ||
      !stbtt_InitFont(&impl_->info, impl_->ttf.data(), stbtt_GetFontOffsetForIndex(impl_->ttf.data(), 0))) {
    delete impl_;
    throw std::runtime_error("font " + path);
  }
}

Face::~Face() { delete impl_; }

Ink Face::render(std::string_view text, float px, float x0) const {
  const stbtt_fontinfo* f = &impl_->info;
  const float scale = stbtt_ScaleForPixelHeight(f, px);
  int ascent = 0, descent = 0, gap = 0;
  stbtt_GetFontVMetrics(f, &ascent, &descent, &gap);
  const auto cps = code_points(text);
  float width = x0;
  for (uint32_t cp : cps) {
    int adv = 0, lsb = 0;
    stbtt_GetCodepointHMetrics(f, int(cp), &adv, &lsb);
    width += float(adv) * scale;
  }
  const int base = int(std::ceil(float(ascent) * scale)) + 1;
  Ink out;
  out.w = int(std::ceil(width)) + 4;
  out.h = base + int(std::ceil(float(-descent) * scale)) + 2;
  out.a.assign(size_t(out.w) * size_t(out.h), 0.f);
  float pen = x0 + 1;
  std::vector<unsigned char> bmp;
  for (uint32_t cp : cps) {
    int adv = 0, lsb = 0;
    stbtt_GetCodepointHMetrics(f, int(cp), &adv, &lsb);
    const float ip = std::floor(pen), frac = pen - ip;
    int bx0 = 0, by0 = 0, bx1 = 0, by1 = 0;
    stbtt_GetCodepointBitmapBoxSubpixel(f, int(cp), scale, scale, frac, 0, &bx0, &by0, &bx1, &by1);
    const int gw = bx1 - bx0, gh = by1 - by0;
    if (gw > 0 && gh > 0) {
      bmp.assign(size_t(gw) * size_t(gh), 0);
      stbtt_MakeCodepointBitmapSubpixel(f, bmp.data(), gw, gh, gw, scale, scale, frac, 0, int(cp));
      for (int y = 0; y < gh; ++y)
        for (int x = 0; x < gw; ++x) {
          const int tx = int(ip) + bx0 + x, ty = base + by0 + y;
          if (tx < 0 || ty < 0 || tx >= out.w || ty >= out.h) continue;
          out.ref(tx, ty) = std::min(1.f, out.at(tx, ty) + float(bmp[size_t(y) * size_t(gw) + size_t(x)]) / 255.f);
        }
    }
    pen += float(adv) * scale;
  }
  return out;
}

Found find_text(const Ink& page, const Ink& text_in) {
  Found best;
  const Ink t = trimmed(text_in);
  if (t.w == 0 || t.w > page.w || t.h > page.h) return best;
  const size_t n = t.a.size();
  double tm = 0;
  for (float v : t.a) tm += v;
  tm /= double(n);
  double tv = 0;
  for (float v : t.a) tv += (v - tm) * (v - tm);
  for (int oy = 0; oy + t.h <= page.h; ++oy)
    for (int ox = 0; ox + t.w <= page.w; ++ox) {
      double pm = 0;
      for (int y = 0; y < t.h; ++y) {
        const float* row = &page.a[size_t(oy + y) * size_t(page.w) + size_t(ox)];
        for (int x = 0; x < t.w; ++x) pm += row[x];
      }
      pm /= double(n);
      double cov = 0, pv = 0;
      for (int y = 0; y < t.h; ++y) {
        const float* row = &page.a[size_t(oy + y) * size_t(page.w) + size_t(ox)];
        const float* trow = &t.a[size_t(y) * size_t(t.w)];
        for (int x = 0; x < t.w; ++x) {
          const double p = row[x] - pm;
          cov += p * (trow[x] - tm);
          pv += p * p;
        }
      }
      if (pv <= 1e-9 || tv <= 1e-9) continue;
      const double s = cov / std::sqrt(pv * tv);
      if (s > best.score) best = Found{s, ox, oy};
    }
  return best;
}

Found find_text(const Ink& page, const Face& face, std::string_view text, float px) {
  Found best;
  for (float x0 : {0.f, 1.f / 3, 2.f / 3}) {
    const Found f = find_text(page, face.render(text, px, x0));
    if (f.score > best.score) best = f;
  }
  return best;
}

std::string read_digits(const Ink& line, const Face& face, float px) {
  // The ten digits at three sub-pixel starts, trimmed to their ink.
  std::vector<std::pair<char, Ink>> digits;
  int widest = 0;
  for (char d = '0'; d <= '9'; ++d)
    for (float x0 : {0.f, 1.f / 3, 2.f / 3}) {
      Ink t = trimmed(face.render(std::string(1, d), px, x0));
      widest = std::max(widest, t.w);
      digits.emplace_back(d, std::move(t));
    }
  const float advance = float(face.render("0", px).w - 4);
  // Columns with ink, split into glyphs at empty columns.
  std::vector<float> col(size_t(std::max(line.w, 0)), 0.f);
  for (int x = 0; x < line.w; ++x)
    for (int y = 0; y < line.h; ++y) col[size_t(x)] = std::max(col[size_t(x)], line.at(x, y));
  std::vector<std::pair<int, int>> runs;
  for (int x = 0; x < line.w;) {
    if (col[size_t(x)] < 0.2f) {
      ++x;
      continue;
    }
    const int s = x;
    while (x < line.w && col[size_t(x)] >= 0.2f) ++x;
    runs.emplace_back(s, x);
  }
  std::string out;
  int last_end = -1;
  for (auto [s, e] : runs) {
    if (last_end >= 0 && float(s - last_end) > advance * 0.75f) out += ' ';
    last_end = e;
    // Glyphs that touch are cut into digit-wide pieces.
    const int pieces = (e - s) > widest + 2 ? std::max(1, int(std::lround(float(e - s) / advance))) : 1;
    for (int k = 0; k < pieces; ++k) {
      const int a = s + (e - s) * k / pieces, b = s + (e - s) * (k + 1) / pieces;
      Ink glyph = sub(line, std::max(0, a - 2), std::min(line.w, b + 2));
      char got = '?';
      double best = 0.55;
      for (const auto& [d, t] : digits) {
        if (t.w > glyph.w || t.h > glyph.h) continue;
        const double score = find_text(glyph, t).score;
        if (score > best) {
          best = score;
          got = d;
        }
      }
      out += got;
    }
  }
  return out;
}

}  // namespace vl_e2e
