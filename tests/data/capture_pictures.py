"""Helpers of capture_pictures.sh: a photo-like scene as an XWD file for xwud,
and an `xwd -root` capture as a binary PPM."""
import math
import random
import struct
import sys


def scene(path, w, h):
    # Fractal value noise mapped to sky, hills and shading: smooth areas with
    # fine detail, as in a photograph.
    rnd = random.Random(7)
    octaves = []
    for o in range(6):
        cell = 128 >> o
        gw, gh = w // cell + 2, h // cell + 2
        octaves.append((cell, gw, [rnd.random() for _ in range(gw * gh)], 0.5 ** o))
    out = bytearray()
    for y in range(h):
        for x in range(w):
            v = 0.0
            for cell, gw, g, amp in octaves:
                fx, fy = x / cell, y / cell
                ix, iy = int(fx), int(fy)
                tx, ty = fx - ix, fy - iy
                tx, ty = tx * tx * (3 - 2 * tx), ty * ty * (3 - 2 * ty)
                a = g[iy * gw + ix] + (g[iy * gw + ix + 1] - g[iy * gw + ix]) * tx
                b = g[(iy + 1) * gw + ix] + (g[(iy + 1) * gw + ix + 1] - g[(iy + 1) * gw + ix]) * tx
                v += (a + (b - a) * ty) * amp
            v /= 1.97
            horizon = h * (0.45 + 0.15 * math.sin(x / w * 5.0 + v * 2))
            if y < horizon:
                t = y / horizon
                r, gg, b = 90 + 100 * t + 40 * v, 140 + 70 * t + 30 * v, 230 - 20 * t + 20 * v
            else:
                t = (y - horizon) / (h - horizon)
                r, gg, b = 60 + 120 * v - 30 * t, 110 + 90 * v - 40 * t, 40 + 50 * v
            out += bytes((0, clamp(r), clamp(gg), clamp(b)))
    name = b"scene\0"
    header = struct.pack(">25I", 100 + len(name), 7, 2, 24, w, h, 0, 1, 32, 1, 32, 32, w * 4, 4,
                         0xFF0000, 0xFF00, 0xFF, 8, 0, 0, w, h, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(header + name + out)


def clamp(v):
    return max(0, min(255, int(v)))


def ppm(src, dst):
    data = open(src, "rb").read()
    f = struct.unpack(">25I", data[:100])
    header_size, w, h, byte_order, bpp, bpl, ncolors = f[0], f[4], f[5], f[7], f[11], f[12], f[19]
    masks = f[14:17]
    assert bpp == 32, bpp
    pix = data[header_size + ncolors * 12:]
    out = bytearray()
    for y in range(h):
        row = pix[y * bpl:y * bpl + w * 4]
        for x in range(w):
            p = struct.unpack(">I" if byte_order == 1 else "<I", row[x * 4:x * 4 + 4])[0]
            for m in masks:
                shift = (m & -m).bit_length() - 1
                out.append((p & m) >> shift)
    with open(dst, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h) + out)


if __name__ == "__main__":
    if sys.argv[1] == "scene":
        scene(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        ppm(sys.argv[2], sys.argv[3])
