#pragma once
// Reading the program's own texts off a screenshot, without OCR: a text is
// drawn the way the window draws it (the same TrueType face at the same pixel
// height, glyph by glyph at fractional pen positions, no kerning) and looked
// for in the picture by normalised correlation of ink. Digits are read one
// glyph at a time against the face's ten digits.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/picture.h"

namespace vl_e2e {

// How much of each pixel is the text colour over the background, 0..1.
struct Ink {
  int w = 0, h = 0;
  std::vector<float> a;
  float at(int x, int y) const { return (x < 0 || y < 0 || x >= w || y >= h) ? 0.f : a[size_t(y) * w + x]; }
  float& ref(int x, int y) { return a[size_t(y) * w + x]; }
};

// The ink of `fg` drawn over `bg` in the rectangle [x0, x1) × [y0, y1): the
// share of the way from bg to fg, pixels of other colours count as far as
// they lean towards fg.
Ink ink_of(const Picture& p, int x0, int y0, int x1, int y1, Rgb fg, Rgb bg);

class Face {
 public:
  // One of the program's fonts; throws when it cannot be read.
  explicit Face(const std::string& ttf_path);
  ~Face();
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;
  // `text` (UTF-8) at `pixel_height`, its first pen position at `x0` (0..1).
  Ink render(std::string_view text, float pixel_height, float x0 = 0) const;

 private:
  struct Impl;
  Impl* impl_;
};

struct Found {
  double score = -1;  // normalised correlation, 1 = the same picture
  int x = 0, y = 0;   // where the text's ink box begins in the searched ink
};

// The best place of `text`'s ink in `page`.
Found find_text(const Ink& page, const Ink& text);

// `text` rendered by `face` and looked for in `page`, over three sub-pixel
// starts.
Found find_text(const Ink& page, const Face& face, std::string_view text, float pixel_height);

// The digits of one line of ink, in reading order; glyphs whose shape is no
// digit read as '?'. Gaps wider than half a digit's advance read as ' '.
std::string read_digits(const Ink& line, const Face& face, float pixel_height);

// The pixel height the program draws a text of `requested` size at: the
// nearest size its atlas holds for that family (the first on a tie).
enum class Family { Ui, Bold, Mono };
float drawn_size(Family f, float requested);

// The fonts the program uses under Linux.
inline const char* const FONT_UI = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline const char* const FONT_MONO = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
inline const char* const FONT_BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

}  // namespace vl_e2e
