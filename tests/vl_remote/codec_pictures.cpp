#include "vl_remote/codec_pictures.h"

#include <lz4frame.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace codec_pictures {
namespace {

std::vector<uint8_t> unlz4(const std::vector<uint8_t>& in) {
  LZ4F_dctx* ctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION)))
    throw std::runtime_error("lz4 context");
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(1 << 20);
  size_t pos = 0;
  while (pos < in.size()) {
    size_t src = in.size() - pos, dst = buf.size();
    const size_t r = LZ4F_decompress(ctx, buf.data(), &dst, in.data() + pos, &src, nullptr);
    if (LZ4F_isError(r)) throw std::runtime_error("lz4 picture");
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(dst));
    pos += src;
    if (r == 0) break;
  }
  LZ4F_freeDecompressionContext(ctx);
  return out;
}

}  // namespace

Picture load(const std::string& name) {
  const std::string path = std::string(VL_SOURCE_DIR) + "/tests/data/" + name + ".ppm.lz4";
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("missing " + path);
  const std::vector<uint8_t> packed{std::istreambuf_iterator<char>(f), {}};
  const std::vector<uint8_t> ppm = unlz4(packed);
  unsigned w = 0, h = 0, max = 0;
  int off = 0;
  const std::string head(ppm.begin(), ppm.begin() + std::min<size_t>(ppm.size(), 64));
  if (std::sscanf(head.c_str(), "P6 %u %u %u%n", &w, &h, &max, &off) != 3 || max != 255)
    throw std::runtime_error("bad picture " + path);
  const uint8_t* rgb = ppm.data() + off + 1;
  Picture p{name, w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
  for (size_t i = 0; i < size_t{w} * h; ++i) {
    p.bgra[i * 4] = rgb[i * 3 + 2];
    p.bgra[i * 4 + 1] = rgb[i * 3 + 1];
    p.bgra[i * 4 + 2] = rgb[i * 3];
    p.bgra[i * 4 + 3] = 255;
  }
  return p;
}

std::vector<Picture> screens() { return {load("screen_xterm"), load("screen_picture")}; }

Picture gradient(uint32_t width, uint32_t height) {
  Picture p{"gradient", width, height, std::vector<uint8_t>(size_t{width} * height * 4)};
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* px = p.at(x, y);
      px[0] = static_cast<uint8_t>(255 - (x + y) * 255 / (width + height));
      px[1] = static_cast<uint8_t>(y * 255 / height);
      px[2] = static_cast<uint8_t>(x * 255 / width);
      px[3] = 255;
    }
  return p;
}

Picture noise(uint32_t width, uint32_t height, uint32_t seed) {
  Picture p{"noise", width, height, std::vector<uint8_t>(size_t{width} * height * 4)};
  std::mt19937 rng(seed);
  for (size_t i = 0; i < p.bgra.size(); ++i) p.bgra[i] = (i % 4 == 3) ? 255 : rng() & 0xFF;
  return p;
}

void paste(Picture& dst, const Picture& src, uint32_t x, uint32_t y) {
  for (uint32_t r = 0; r < src.height && y + r < dst.height; ++r) {
    const uint32_t n = std::min(src.width, dst.width - std::min(dst.width, x));
    std::copy_n(src.bgra.data() + size_t{r} * src.width * 4, size_t{n} * 4, dst.at(x, y + r));
  }
}

Picture desktop() {
  Picture d = gradient(1920, 1080);
  d.name = "desktop";
  const Picture term = load("screen_xterm");
  const Picture photo = load("screen_picture");
  paste(d, term, 40, 40);
  paste(d, term, 1000, 420);
  paste(d, photo, 560, 200);
  return d;
}

void change(Picture& p, double percent, uint32_t seed) {
  static const Picture term = load("screen_xterm");
  std::mt19937 rng(seed);
  const double target = p.width * static_cast<double>(p.height) * percent / 100.0;
  double done = 0;
  while (done < target) {
    const uint32_t w = std::min<uint32_t>(p.width, 200), h = std::min<uint32_t>(p.height, 40);
    const uint32_t sx = rng() % (term.width - w + 1), sy = rng() % (term.height - h + 1);
    const uint32_t dx = rng() % (p.width - w + 1), dy = rng() % (p.height - h + 1);
    for (uint32_t r = 0; r < h; ++r)
      std::copy_n(term.bgra.data() + ((size_t{sy} + r) * term.width + sx) * 4, size_t{w} * 4,
                  p.at(dx, dy + r));
    done += w * h;
  }
}

}  // namespace codec_pictures
