#!/usr/bin/env python3
"""Draws the program's own pictures into assets/.

  icon-16.png  16 x 16, 8-bit palette (one transparent entry)
  icon-32.png  32 x 32, RGBA
  icon-48.png  48 x 48, RGBA
  card.bmp     278 x 162, 24-bit uncompressed Windows bitmap of a mock profile card
  icon-64.png, icon-128.png, icon-256.png  RGBA, for the desktop's icon theme and software centres

and, for screens scaled by two, the same pictures drawn at twice the size
(Qt picks a NAME@2x file beside NAME by itself): icon-16@2x.png, icon-32@2x.png,
icon-48@2x.png and card@2x.bmp.

Standard library only, no randomness: running it again gives the same bytes,
so the generated files can be committed next to it.

usage: scripts/make_assets.py [OUTDIR]   (default: assets/ next to this folder)
"""

import math
import os
import struct
import sys
import zlib


class Canvas:
    """RGBA canvas drawn with supersampling; coordinates are in 1x pixels, the
    output has scale times as many pixels each way."""

    def __init__(self, width, height, ss=4, background=(0, 0, 0, 0), scale=1):
        width, height = width * scale, height * scale
        self.w, self.h, self.ss = width, height, ss
        self.scale = scale
        n = width * ss * height * ss
        r, g, b, a = background
        self.r = [float(r)] * n
        self.g = [float(g)] * n
        self.b = [float(b)] * n
        self.a = [a / 255.0] * n

    def fill(self, inside, bbox, colour):
        """Paints colour (r, g, b[, a]) over every subsample whose centre satisfies inside(x, y)."""
        cr, cg, cb = colour[:3]
        ca = (colour[3] if len(colour) > 3 else 255) / 255.0
        ss = self.ss * self.scale  # subsamples per 1x pixel
        x0, y0, x1, y1 = bbox
        sx0 = max(0, int(math.floor(x0 * ss)))
        sy0 = max(0, int(math.floor(y0 * ss)))
        sx1 = min(self.w * self.ss, int(math.ceil(x1 * ss)))
        sy1 = min(self.h * self.ss, int(math.ceil(y1 * ss)))
        stride = self.w * self.ss
        for sy in range(sy0, sy1):
            y = (sy + 0.5) / ss
            row = sy * stride
            for sx in range(sx0, sx1):
                x = (sx + 0.5) / ss
                if not inside(x, y):
                    continue
                i = row + sx
                da = self.a[i]
                oa = ca + da * (1 - ca)
                if oa <= 0:
                    continue
                k = da * (1 - ca)
                self.r[i] = (cr * ca + self.r[i] * k) / oa
                self.g[i] = (cg * ca + self.g[i] * k) / oa
                self.b[i] = (cb * ca + self.b[i] * k) / oa
                self.a[i] = oa

    # Shapes -----------------------------------------------------------------

    def rect(self, x, y, w, h, colour):
        self.fill(lambda px, py: x <= px < x + w and y <= py < y + h, (x, y, x + w, y + h), colour)

    def round_rect(self, x, y, w, h, radius, colour):
        def inside(px, py):
            if not (x <= px < x + w and y <= py < y + h):
                return False
            cx = min(max(px, x + radius), x + w - radius)
            cy = min(max(py, y + radius), y + h - radius)
            return (px - cx) ** 2 + (py - cy) ** 2 <= radius * radius
        self.fill(inside, (x, y, x + w, y + h), colour)

    def ellipse(self, cx, cy, rx, ry, colour):
        self.fill(lambda px, py: ((px - cx) / rx) ** 2 + ((py - cy) / ry) ** 2 <= 1.0,
                  (cx - rx, cy - ry, cx + rx, cy + ry), colour)

    def polygon(self, points, colour):
        xs = [p[0] for p in points]
        ys = [p[1] for p in points]

        def inside(px, py):
            hit = False
            j = len(points) - 1
            for i, (xi, yi) in enumerate(points):
                xj, yj = points[j]
                if (yi > py) != (yj > py) and px < (xj - xi) * (py - yi) / (yj - yi) + xi:
                    hit = not hit
                j = i
            return hit
        self.fill(inside, (min(xs), min(ys), max(xs), max(ys)), colour)

    def frame(self, x, y, w, h, colour, width=1):
        self.rect(x, y, w, width, colour)
        self.rect(x, y + h - width, w, width, colour)
        self.rect(x, y, width, h, colour)
        self.rect(x + w - width, y, width, h, colour)

    # Output -----------------------------------------------------------------

    def pixels(self):
        """Box-filters the subsamples down; returns rows of (r, g, b, a) bytes."""
        ss, stride = self.ss, self.w * self.ss
        n = ss * ss
        rows = []
        for y in range(self.h):
            row = []
            for x in range(self.w):
                pr = pg = pb = pa = 0.0
                for sy in range(y * ss, y * ss + ss):
                    base = sy * stride + x * ss
                    for i in range(base, base + ss):
                        a = self.a[i]
                        pr += self.r[i] * a
                        pg += self.g[i] * a
                        pb += self.b[i] * a
                        pa += a
                if pa > 0:
                    px = (round(pr / pa), round(pg / pa), round(pb / pa), round(pa / n * 255))
                else:
                    px = (0, 0, 0, 0)
                row.append(tuple(min(255, max(0, v)) for v in px))
            rows.append(row)
        return rows


# File writers -----------------------------------------------------------------

def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def write_png_rgba(path, rows):
    h, w = len(rows), len(rows[0])
    raw = bytearray()
    for row in rows:
        raw.append(0)
        for px in row:
            raw.extend(px)
    data = (b"\x89PNG\r\n\x1a\n"
            + png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + png_chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + png_chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(data)


def write_png_palette(path, rows):
    """8-bit palette PNG; alpha is cut at half into one transparent entry, as a 256-colour icon has."""
    h, w = len(rows), len(rows[0])
    palette = [(0, 0, 0)]  # entry 0: transparent
    index = {}
    raw = bytearray()
    for row in rows:
        raw.append(0)
        for r, g, b, a in row:
            if a < 128:
                raw.append(0)
                continue
            key = (r, g, b)
            if key not in index:
                if len(palette) == 256:
                    raise SystemExit(f"{path}: more than 255 opaque colours")
                index[key] = len(palette)
                palette.append(key)
            raw.append(index[key])
    plte = b"".join(bytes(c) for c in palette)
    trns = b"\x00"  # only entry 0 is transparent; later entries default to opaque
    data = (b"\x89PNG\r\n\x1a\n"
            + png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 3, 0, 0, 0))
            + png_chunk(b"PLTE", plte)
            + png_chunk(b"tRNS", trns)
            + png_chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + png_chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(data)


def write_bmp24(path, rows):
    """Uncompressed bottom-up 24-bit BMP (BITMAPINFOHEADER, BI_RGB)."""
    h, w = len(rows), len(rows[0])
    stride = (w * 3 + 3) & ~3
    pixels = bytearray()
    for row in reversed(rows):
        line = bytearray()
        for r, g, b, _a in row:
            line.extend((b, g, r))
        line.extend(b"\x00" * (stride - len(line)))
        pixels.extend(line)
    header = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(pixels), 0, 0, 14 + 40)
    # 2835 pixels per metre is 72 dpi.
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + pixels)


# The icon: a small red casket with three fortune slips standing out of it ---------

def draw_icon(size, scale=1):
    c = Canvas(size, size, ss=8, scale=scale)
    u = size / 48.0  # drawn on a 48-unit grid

    def slip(cx, top, angle, colour):
        # A slip from `top` down into the box, turned by `angle` about where it enters the box.
        bx, by = cx, 34 * u
        s, co = math.sin(angle), math.cos(angle)

        def turned(pts):
            return [(bx + x * co - y * s, by + x * s + y * co) for x, y in pts]

        length = by - top
        c.polygon(turned([(-4.5 * u, 0), (4.5 * u, 0), (4.5 * u, -length), (-4.5 * u, -length)]), (120, 70, 30))
        c.polygon(turned([(-3.2 * u, 0), (3.2 * u, 0), (3.2 * u, -length + 1.3 * u), (-3.2 * u, -length + 1.3 * u)]),
                  colour)
        (mx, my), = turned([(0, -length + 6 * u)])
        c.ellipse(mx, my, 2.0 * u, 2.0 * u, (214, 40, 40))

    slip(15 * u, 4 * u, -0.32, (255, 236, 180))
    slip(33 * u, 4 * u, 0.32, (255, 236, 180))
    slip(24 * u, 1 * u, 0.0, (255, 247, 214))

    # Casket body with a darker lid band and a gold clasp.
    c.round_rect(4 * u, 27 * u, 40 * u, 18 * u, 4 * u, (110, 20, 20))
    c.round_rect(5.5 * u, 28.5 * u, 37 * u, 15 * u, 3 * u, (200, 45, 40))
    c.rect(5.5 * u, 28.5 * u, 37 * u, 5 * u, (165, 30, 30))
    c.rect(5.5 * u, 33.5 * u, 37 * u, 1.2 * u, (235, 110, 90))
    c.round_rect(20 * u, 31 * u, 8 * u, 9 * u, 1.5 * u, (120, 80, 10))
    c.round_rect(21 * u, 32 * u, 6 * u, 7 * u, 1.2 * u, (250, 200, 60))
    return c.pixels()


# The card: a mock messenger profile card ---------------------------------------

CARD_W, CARD_H = 278, 162
# Where the preview box lies on the picture (plus a margin): must stay white.
PREVIEW_CLEAR = (80, 72, 276, 136)


def text_bars(c, x, y, widths, height, colour, gap=3):
    """Mock text: a run of rounded bars standing for words."""
    for w in widths:
        c.round_rect(x, y, w, height, height / 2, colour)
        x += w + gap
    return x


def draw_card(scale=1):
    c = Canvas(CARD_W, CARD_H, ss=3, background=(255, 255, 255, 255), scale=scale)

    # Header strip behind the avatar and name, fading from blue into white.
    for i in range(8):
        shade = (214 + i * 5, 232 + i * 3, 250)
        c.rect(0, i * 3, CARD_W, 3, shade)

    # Avatar: a framed square with a head-and-shoulders figure.
    c.round_rect(8, 10, 62, 62, 5, (150, 170, 200))
    c.round_rect(9, 11, 60, 60, 4, (226, 238, 252))
    # Shoulders, kept inside the frame.
    c.fill(lambda px, py: ((px - 39) / 22) ** 2 + ((py - 62) / 15) ** 2 <= 1.0 and py < 71,
           (17, 47, 61, 71), (84, 132, 200))
    c.ellipse(39, 34, 12, 13, (250, 214, 180))
    c.ellipse(39, 25, 12.5, 7, (70, 50, 40))
    c.ellipse(35, 35, 1.4, 1.6, (60, 40, 30))
    c.ellipse(43, 35, 1.4, 1.6, (60, 40, 30))
    c.ellipse(39, 41, 3.5, 1.2, (220, 110, 100))

    # Name line with status icons after it.
    x = text_bars(c, 82, 12, (34, 22), 9, (40, 40, 48))
    c.ellipse(x + 8, 16.5, 5, 5, (60, 190, 80))      # online dot
    c.ellipse(x + 8, 16.5, 2, 2, (255, 255, 255))
    c.polygon([(x + 22, 11.5), (x + 27, 16.5), (x + 22, 21.5), (x + 17, 16.5)], (250, 180, 30))  # diamond
    star = []
    for k in range(10):
        r = 5.5 if k % 2 == 0 else 2.3
        t = -math.pi / 2 + k * math.pi / 5
        star.append((x + 36 + r * math.cos(t), 17 + r * math.sin(t)))
    c.polygon(star, (240, 200, 40))
    c.round_rect(x + 45, 11.5, 16, 10, 3, (230, 80, 70))  # level badge
    text_bars(c, x + 48, 15.5, (10,), 2, (255, 255, 255))

    # Number and signature lines.
    text_bars(c, 82, 29, (14, 40), 6, (130, 130, 140))
    text_bars(c, 82, 42, (26, 18, 30, 22, 16), 6, (180, 180, 190))
    text_bars(c, 82, 54, (20, 34), 6, (180, 180, 190))
    # A thin rule between the card's head and the impression area (kept above the white area).
    c.rect(82, 66, 186, 1, (222, 226, 234))

    # Under the avatar: a small tag and a few short detail lines.
    c.round_rect(12, 80, 24, 11, 3, (255, 236, 200))
    text_bars(c, 15, 84, (18,), 3, (210, 130, 40))
    text_bars(c, 12, 98, (22, 30), 5, (170, 170, 180))
    text_bars(c, 12, 110, (34, 16), 5, (170, 170, 180))
    text_bars(c, 12, 122, (18, 26), 5, (170, 170, 180))

    # Bottom: a row of small icons on a light strip.
    c.rect(0, 139, CARD_W, 1, (214, 222, 234))
    c.rect(0, 140, CARD_W, 22, (242, 246, 252))
    colours = [(70, 150, 230), (90, 190, 100), (240, 170, 40), (230, 90, 90),
               (150, 110, 220), (40, 180, 190), (240, 120, 170), (120, 130, 150),
               (90, 170, 240), (200, 160, 60), (110, 200, 150), (220, 100, 60)]
    for i, col in enumerate(colours):
        ix = 10 + i * 21
        c.round_rect(ix, 143, 16, 16, 3, col)
        # A white glyph on each: alternating dot, bar and chevron.
        if i % 3 == 0:
            c.ellipse(ix + 8, 151, 3.5, 3.5, (255, 255, 255))
        elif i % 3 == 1:
            c.rect(ix + 4, 149.5, 8, 3, (255, 255, 255))
        else:
            c.polygon([(ix + 4, 148), (ix + 8, 154), (ix + 12, 148)], (255, 255, 255))

    rows = c.pixels()
    x0, y0, x1, y1 = (v * scale for v in PREVIEW_CLEAR)
    for y in range(y0, min(y1, CARD_H * scale)):
        for x in range(x0, min(x1, CARD_W * scale)):
            if rows[y][x][:3] != (255, 255, 255):
                raise SystemExit(f"card: preview area not white at {x},{y}")
    return rows


# Larger icons: only the installed desktop entry and its metainfo use them ---------

LARGE_ICON_SIZES = (64, 128, 256)


def write_large_icons(out):
    for size in LARGE_ICON_SIZES:
        write_png_rgba(os.path.join(out, f"icon-{size}.png"), draw_icon(size))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "assets")
    os.makedirs(out, exist_ok=True)
    write_png_palette(os.path.join(out, "icon-16.png"), draw_icon(16))
    write_png_rgba(os.path.join(out, "icon-32.png"), draw_icon(32))
    write_png_rgba(os.path.join(out, "icon-48.png"), draw_icon(48))
    write_bmp24(os.path.join(out, "card.bmp"), draw_card())
    write_png_rgba(os.path.join(out, "icon-16@2x.png"), draw_icon(16, 2))
    write_png_rgba(os.path.join(out, "icon-32@2x.png"), draw_icon(32, 2))
    write_png_rgba(os.path.join(out, "icon-48@2x.png"), draw_icon(48, 2))
    write_bmp24(os.path.join(out, "card@2x.bmp"), draw_card(2))
    write_large_icons(out)


if __name__ == "__main__":
    main()
