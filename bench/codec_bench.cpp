// Prints the speed and output size of the tile codec on 1920 × 1080 frames,
// each time beside a baseline measured in the same run:
//  - a keyframe of a desktop-like picture with 8 threads (target ≤ 8 ms)
//    against one tjCompress2 of the whole frame on one core;
//  - an unchanged frame (target ≤ 1 ms) against memcmp of the two frames, and
//    a frame with 5 % changed (target ≤ 2 ms) against the same memcmp;
//  - decoding a keyframe, text-heavy (mostly LZ4, target ≤ 3 ms) against one
//    LZ4 block of the whole frame, and picture-heavy (mostly JPEG, target
//    ≤ 10 ms) against one tjDecompress2 of the whole frame;
//  - bytes per keyframe and per 5 % delta of every test picture beside raw.
// Figures are medians of wall-clock times (the keyframe uses threads), so run
// it on a quiet machine; the CPU time of all threads is printed beside them.
#include <lz4.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "vl_remote/codec/decoder.h"
#include "vl_remote/codec/encoder.h"
#include "vl_remote/codec_pictures.h"

using namespace vl_remote::codec;
using codec_pictures::Picture;

namespace {

uint64_t sink = 0;  // printed at the end, so no work is optimised away

double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Medians of the wall-clock time and of the CPU time of all threads.
struct Times {
  double wall = 0;
  double cpu = 0;
};

Times median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    const auto a = std::chrono::steady_clock::now();
    const double c = process_cpu_ms();
    fn();
    cpu.push_back(process_cpu_ms() - c);
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

void row(const char* what, Times t, double target, const char* base, Times b) {
  std::printf("%-40s %7.3f ms (cpu %7.3f, target %4.1f) | %-26s %7.3f ms | ratio %5.2f\n", what,
              t.wall, t.cpu, target, base, b.wall, t.wall / b.wall);
}

// A picture filling 1920 × 1080 with copies of `tile`.
Picture tiled(const Picture& tile, const char* name) {
  Picture p{name, 1920, 1080, std::vector<uint8_t>(size_t{1920} * 1080 * 4)};
  for (uint32_t y = 0; y < p.height; y += tile.height)
    for (uint32_t x = 0; x < p.width; x += tile.width) codec_pictures::paste(p, tile, x, y);
  return p;
}

std::vector<uint8_t> rgb_of(const Picture& p) {
  std::vector<uint8_t> out(size_t{p.width} * p.height * 3);
  for (size_t i = 0; i < size_t{p.width} * p.height; ++i)
    out[i * 3] = p.bgra[i * 4 + 2], out[i * 3 + 1] = p.bgra[i * 4 + 1], out[i * 3 + 2] = p.bgra[i * 4];
  return out;
}

Times whole_frame_jpeg_ms(const Picture& p) {
  tjhandle tj = tjInitCompress();
  std::vector<unsigned char> buf(tjBufSize(p.width, p.height, TJSAMP_420));
  const Times ms = median_ms(21, [&] {
    unsigned char* b = buf.data();
    unsigned long len = buf.size();
    tjCompress2(tj, p.bgra.data(), p.width, 0, p.height, TJPF_BGRX, &b, &len, TJSAMP_420, 70,
                TJFLAG_NOREALLOC);
    sink += len;
  });
  tjDestroy(tj);
  return ms;
}

// Times applying a keyframe of `p` to a decoder that already has its size.
void decode_row(const Picture& p, uint8_t codec, const char* name, const char* codec_name,
                double target, const char* base_name, Times base) {
  Encoder enc(70);
  const FrameUpdate u = *enc.encode(p.bgra, p.width, p.height, true);
  size_t count = 0;
  for (auto& t : u.tiles) count += t.codec == codec;
  Decoder dec;
  (void)dec.apply(u);
  const Times ms = median_ms(31, [&] { sink += dec.apply(u)->size(); });
  char what[64];
  std::snprintf(what, sizeof what, "decode keyframe, %s (%zu/%zu %s)", name, count, u.tiles.size(),
                codec_name);
  row(what, ms, target, base_name, base);
}

void speed() {
  const Picture desk = codec_pictures::desktop();
  const size_t bytes = desk.bgra.size();

  const Times jpeg_whole = whole_frame_jpeg_ms(desk);
  for (unsigned threads : {8u, 1u}) {
    Encoder enc(70);
    enc.set_processors(threads);
    const Times ms = median_ms(21, [&] { sink += enc.encode(desk.bgra, 1920, 1080, true)->tiles.size(); });
    row(threads == 8 ? "keyframe, desktop, 8 threads" : "keyframe, desktop, 1 thread", ms, 8,
        "tjCompress2 whole frame", jpeg_whole);
  }

  std::vector<uint8_t> copy = desk.bgra;
  const Times cmp = median_ms(51, [&] { sink += std::memcmp(desk.bgra.data(), copy.data(), bytes); });
  {
    Encoder enc(70);
    (void)enc.encode(desk.bgra, 1920, 1080, false);
    const Times ms = median_ms(51, [&] { sink += enc.encode(copy, 1920, 1080, false).has_value(); });
    row("unchanged frame", ms, 1, "memcmp of the two frames", cmp);
  }
  {
    // Alternates between two frames that differ in about 5 % of their area.
    Picture changed = desk;
    codec_pictures::change(changed, 5, 3);
    Encoder enc(70);
    (void)enc.encode(desk.bgra, 1920, 1080, false);
    bool flip = false;
    size_t tiles = 0;
    const Times ms = median_ms(51, [&] {
      flip = !flip;
      auto u = enc.encode(flip ? changed.bgra : desk.bgra, 1920, 1080, false);
      tiles = u->tiles.size();
    });
    char what[64];
    std::snprintf(what, sizeof what, "5 %% changed frame (%zu tiles)", tiles);
    row(what, ms, 2, "memcmp of the two frames", cmp);
  }

  const Picture text = tiled(codec_pictures::load("screen_xterm"), "text");
  {
    const auto rgb = rgb_of(text);
    std::vector<char> block(LZ4_compressBound(static_cast<int>(rgb.size())));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(rgb.data()), block.data(),
                                       static_cast<int>(rgb.size()), static_cast<int>(block.size()));
    std::vector<char> out(rgb.size());
    const Times base = median_ms(31, [&] {
      sink += LZ4_decompress_safe(block.data(), out.data(), n, static_cast<int>(out.size()));
    });
    decode_row(text, vl_proto::remote::TILE_LZ4, "text", "LZ4", 3, "LZ4 block of whole frame", base);
  }
  const Picture photo = tiled(codec_pictures::load("screen_picture"), "picture");
  {
    tjhandle c = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    tjCompress2(c, photo.bgra.data(), 1920, 0, 1080, TJPF_BGRX, &buf, &len, TJSAMP_420, 70, 0);
    tjhandle d = tjInitDecompress();
    std::vector<unsigned char> out(size_t{1920} * 1080 * 4);
    const Times base = median_ms(31, [&] {
      sink += tjDecompress2(d, buf, len, out.data(), 1920, 0, 1080, TJPF_RGBA, 0);
    });
    tjFree(buf);
    tjDestroy(c);
    tjDestroy(d);
    decode_row(photo, vl_proto::remote::TILE_JPEG, "picture", "JPEG", 10, "tjDecompress2 whole frame",
               base);
  }
}

void sizes() {
  std::vector<Picture> pictures = codec_pictures::screens();
  pictures.push_back(codec_pictures::gradient(1920, 1080));
  pictures.push_back(codec_pictures::noise(1920, 1080, 1));
  pictures.push_back(codec_pictures::desktop());
  pictures.push_back(tiled(codec_pictures::load("screen_xterm"), "xterm tiled"));
  pictures.push_back(tiled(codec_pictures::load("screen_picture"), "picture tiled"));
  std::printf("\n%-20s %10s %12s %7s %12s %7s   tiles raw/lz4/jpeg\n", "picture", "raw", "keyframe",
              "ratio", "5% delta", "ratio");
  for (auto& p : pictures) {
    Encoder enc(70);
    const FrameUpdate key = *enc.encode(p.bgra, p.width, p.height, true);
    size_t n[3] = {};
    for (auto& t : key.tiles) ++n[t.codec];
    const size_t raw = size_t{p.width} * p.height * 3;
    const size_t kb = key.encode().size();
    codec_pictures::change(p, 5, 9);
    auto delta = enc.encode(p.bgra, p.width, p.height, false);
    const size_t db = delta ? delta->encode().size() : 0;
    char name[32];
    std::snprintf(name, sizeof name, "%s %ux%u", p.name.c_str(), p.width, p.height);
    std::printf("%-26s %10zu %10zu %6.1f%% %10zu %6.1f%%   %zu/%zu/%zu\n", name, raw, kb,
                100.0 * kb / raw, db, 100.0 * db / raw, n[0], n[1], n[2]);
  }
}

}  // namespace

int main() {
  speed();
  sizes();
  std::printf("(%llu)\n", static_cast<unsigned long long>(sink % 10));
  return 0;
}
