#pragma once
// Pictures for the tile codec's tests and benchmark, as captured frames:
// B, G, R, A per pixel, rows packed, top row first.
#include <cstdint>
#include <string>
#include <vector>

namespace codec_pictures {

struct Picture {
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bgra;

  uint8_t* at(uint32_t x, uint32_t y) { return bgra.data() + (size_t{y} * width + x) * 4; }
};

// A screen captured from Xvfb (tests/data/*.ppm.lz4, see capture_pictures.sh).
Picture load(const std::string& name);
// The real screens: an xterm full of text and a photo-like picture.
std::vector<Picture> screens();
// A diagonal colour gradient.
Picture gradient(uint32_t width, uint32_t height);
// Random bytes (alpha 255), the worst case for every codec.
Picture noise(uint32_t width, uint32_t height, uint32_t seed);
// A 1920 × 1080 desktop: gradient wallpaper, two terminals and a picture.
Picture desktop();
// Copies `src` onto `dst` at (x, y), clipped to `dst`.
void paste(Picture& dst, const Picture& src, uint32_t x, uint32_t y);
// Changes about `percent` of the picture's area in place: rectangles of text
// from the terminal capture move across it.
void change(Picture& p, double percent, uint32_t seed);

}  // namespace codec_pictures
