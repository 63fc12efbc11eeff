// Encoder and decoder together over real screen pictures, through the binary
// form of each update: raw and LZ4 tiles arrive exactly, JPEG tiles close.
#include <gtest/gtest.h>

#include <cmath>

#include "vl_remote/codec/decoder.h"
#include "vl_remote/codec/encoder.h"
#include "vl_remote/codec/pixels.h"
#include "vl_remote/codec_pictures.h"

namespace vl_remote::codec {
namespace {

using codec_pictures::Picture;
using vl_proto::remote::TILE_JPEG;

struct Check {
  size_t exact = 0;
  size_t jpeg = 0;
  double worst_psnr = INFINITY;  // of one JPEG tile
  double jpeg_err = 0;           // squared error summed over the JPEG tiles
  double jpeg_samples = 0;
  double psnr() const {
    return jpeg_err == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * jpeg_samples / jpeg_err);
  }
};

// Compares every tile the update carried against the source picture.
Check compare(const Picture& src, const Decoder& d, const FrameUpdate& u) {
  Check c;
  for (const auto& t : u.tiles) {
    double err = 0;
    size_t diff = 0;
    for (uint32_t y = t.y; y < t.y + t.h; ++y)
      for (uint32_t x = t.x; x < t.x + t.w; ++x) {
        const uint8_t* s = src.bgra.data() + (size_t{y} * src.width + x) * 4;
        const uint8_t* o = d.canvas().data() + (size_t{y} * d.width() + x) * 4;
        EXPECT_EQ(o[3], 255);
        for (int k = 0; k < 3; ++k) {
          const int e = int(s[2 - k]) - int(o[k]);
          err += e * e;
          diff += e != 0;
        }
      }
    if (t.codec == TILE_JPEG) {
      ++c.jpeg;
      const double mse = err / (double(t.w) * t.h * 3);
      const double psnr = mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
      c.worst_psnr = std::min(c.worst_psnr, psnr);
      c.jpeg_err += err;
      c.jpeg_samples += double(t.w) * t.h * 3;
    } else {
      ++c.exact;
      EXPECT_EQ(diff, 0u) << "tile " << t.x << "," << t.y << " codec " << int(t.codec);
    }
  }
  return c;
}

// Encodes, sends through the binary form, decodes.
FrameUpdate send(Encoder& enc, Decoder& dec, const Picture& p, bool force) {
  auto u = enc.encode(p.bgra, p.width, p.height, force);
  EXPECT_TRUE(u);
  if (!u) return {};
  const auto wire = u->encode();
  EXPECT_LE(wire.size(), MAX_UPDATE_BYTES);
  auto back = FrameUpdate::decode(wire);
  EXPECT_TRUE(back.ok());
  auto rects = dec.apply(*back);
  EXPECT_TRUE(rects.ok()) << rects.error().full_text();
  return std::move(*u);
}

TEST(RoundTrip, RealScreens) {
  std::vector<Picture> pictures = codec_pictures::screens();
  pictures.push_back(codec_pictures::gradient(800, 600));
  pictures.push_back(codec_pictures::noise(800, 600, 4));
  for (auto& p : pictures) {
    SCOPED_TRACE(p.name);
    Encoder enc(70);
    Decoder dec;
    auto key = send(enc, dec, p, false);
    EXPECT_EQ(key.tiles.size(), 13u * 10);
    Check c = compare(p, dec, key);
    // Noise is no screen; its JPEG tiles only have to decode in place.
    if (p.name != "noise") {
      EXPECT_GE(c.psnr(), 30.0) << c.jpeg << " jpeg tiles";
      EXPECT_GE(c.worst_psnr, 25.0);
    }
    if (p.name == "screen_xterm") {
      EXPECT_EQ(c.jpeg, 0u);
    }
    if (p.name == "screen_picture") {
      EXPECT_GT(c.jpeg, 100u);
    }

    // A few per cent changed: only those tiles travel, and the canvas
    // matches again wherever an exact tile landed.
    codec_pictures::change(p, 5, 7);
    auto delta = send(enc, dec, p, false);
    EXPECT_FALSE(delta.keyframe);
    EXPECT_GT(delta.tiles.size(), 0u);
    EXPECT_LT(delta.tiles.size(), key.tiles.size());
    Check cd = compare(p, dec, delta);
    if (p.name != "noise") {
      EXPECT_GE(cd.psnr(), 30.0);
      EXPECT_GE(cd.worst_psnr, 25.0);
    }
    EXPECT_FALSE(enc.encode(p.bgra, p.width, p.height, false));
  }
}

// The desktop picture with eight threads gives the same canvas as with one.
TEST(RoundTrip, DesktopWithThreads) {
  const Picture p = codec_pictures::desktop();
  std::vector<uint8_t> canvases[2];
  int i = 0;
  for (unsigned procs : {1u, 8u}) {
    Encoder enc(70);
    enc.set_processors(procs);
    Decoder dec;
    auto u = send(enc, dec, p, true);
    EXPECT_EQ(u.tiles.size(), 30u * 17);
    canvases[i++].assign(dec.canvas().begin(), dec.canvas().end());
  }
  EXPECT_EQ(canvases[0], canvases[1]);
}

}  // namespace
}  // namespace vl_remote::codec

namespace vl_remote::codec {
namespace {

// Row conversions at every length around their four-pixel steps, with bytes
// beyond the row that must stay untouched.
TEST(PixelRows, EveryLength) {
  for (uint32_t n = 0; n <= 21; ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> bgra(n * 4), rgb(n * 3 + 8, 0xEE), rgba(n * 4 + 8, 0xEE);
    for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<uint8_t>(i * 13 + 1);
    bgra_to_rgb(bgra.data(), rgb.data(), n);
    rgb_to_rgba(rgb.data(), rgba.data(), n);
    for (uint32_t p = 0; p < n; ++p) {
      EXPECT_EQ(rgb[p * 3], bgra[p * 4 + 2]);
      EXPECT_EQ(rgb[p * 3 + 1], bgra[p * 4 + 1]);
      EXPECT_EQ(rgb[p * 3 + 2], bgra[p * 4]);
      EXPECT_EQ(rgba[p * 4], bgra[p * 4 + 2]);
      EXPECT_EQ(rgba[p * 4 + 1], bgra[p * 4 + 1]);
      EXPECT_EQ(rgba[p * 4 + 2], bgra[p * 4]);
      EXPECT_EQ(rgba[p * 4 + 3], 255);
    }
    for (size_t i = n * 3; i < rgb.size(); ++i) EXPECT_EQ(rgb[i], 0xEE) << i;
    for (size_t i = n * 4; i < rgba.size(); ++i) EXPECT_EQ(rgba[i], 0xEE) << i;
  }
}

}  // namespace
}  // namespace vl_remote::codec
