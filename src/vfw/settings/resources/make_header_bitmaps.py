#!/usr/bin/env python3
"""Draws the two header bitmaps of the configuration dialog (24-bit BMP, no dependencies).

header_logo.bmp (resource 165) is the product mark: a rounded tile with a macroblock grid
and a play sign. header_frames.bmp (resource 166) is a stack of three picture frames, the
front one split into blocks. Both sit on white so that they merge with the header band.
Run from any directory; the files are written next to this script.
"""
import math
import os
import struct

SIZE = 56
SUPER = 4  # supersampling factor for smooth edges
WHITE = (255, 255, 255)


def lerp(a, b, t):
    return tuple(int(round(x + (y - x) * t)) for x, y in zip(a, b))


def rounded_rect(x, y, left, top, right, bottom, radius):
    """True when (x, y) lies in the rounded rectangle."""
    if x < left or x >= right or y < top or y >= bottom:
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])
    s1, s2, s3 = side(a, b), side(b, c), side(c, a)
    return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)


DEEP = (22, 62, 140)
BRIGHT = (30, 150, 200)
PALE = (175, 205, 232)
MID = (95, 150, 205)


def logo_sample(x, y):
    """Colour of the product mark at a point in pixel units (0..SIZE)."""
    left, top, right, bottom = 3, 3, SIZE - 3, SIZE - 3
    if not rounded_rect(x, y, left, top, right, bottom, 9):
        return WHITE
    t = (y - top) / (bottom - top)
    colour = lerp(BRIGHT, DEEP, t)
    # A faint 4 x 4 macroblock grid inside the tile.
    cell = (right - left - 10) / 4
    gx, gy = (x - left - 5) / cell, (y - top - 5) / cell
    if 0 <= gx <= 4 and 0 <= gy <= 4:
        if min(abs(gx - round(gx)), abs(gy - round(gy))) * cell < 0.6:
            colour = lerp(colour, WHITE, 0.28)
    # The play sign, slightly right of centre so that it looks balanced.
    a, b, c = (21, 16), (21, SIZE - 16), (SIZE - 15, SIZE / 2)
    if in_triangle(x, y, a, b, c):
        colour = WHITE
    return colour


def frames_sample(x, y):
    """Colour of the frame stack at a point in pixel units (0..SIZE)."""
    frames = [  # back to front: offset and fill
        (20, 6, PALE),
        (12, 14, MID),
        (4, 22, None),
    ]
    width, height = 32, 26
    colour = WHITE
    for ox, oy, fill in frames:
        if rounded_rect(x, y, ox, oy, ox + width, oy + height, 3):
            if fill is not None:
                colour = fill
                # A thin white rim separates the stacked frames.
                if not rounded_rect(x, y, ox + 1, oy + 1, ox + width - 1, oy + height - 1, 2):
                    colour = WHITE
            else:
                t = (y - oy) / height
                colour = lerp(BRIGHT, DEEP, t)
                if not rounded_rect(x, y, ox + 1, oy + 1, ox + width - 1, oy + height - 1, 2):
                    colour = WHITE
                # The front frame is split into 4 x 3 blocks.
                bx, by = (x - ox) / (width / 4), (y - oy) / (height / 3)
                if min(abs(bx - round(bx)) * width / 4, abs(by - round(by)) * height / 3) < 0.6:
                    colour = lerp(colour, WHITE, 0.35)
    return colour


def render(sample):
    rows = []
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            acc = [0, 0, 0]
            for sy in range(SUPER):
                for sx in range(SUPER):
                    c = sample(px + (sx + 0.5) / SUPER, py + (sy + 0.5) / SUPER)
                    for i in range(3):
                        acc[i] += c[i]
            n = SUPER * SUPER
            row.append(tuple(int(round(v / n)) for v in acc))
        rows.append(row)
    return rows


def write_bmp(path, rows):
    height, width = len(rows), len(rows[0])
    stride = (width * 3 + 3) & ~3
    pixels = bytearray()
    for row in reversed(rows):  # bitmaps are stored bottom row first
        line = bytearray()
        for r, g, b in row:
            line += bytes((b, g, r))
        line += bytes(stride - len(line))
        pixels += line
    header = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(pixels), 0, 0, 14 + 40)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + pixels)


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    write_bmp(os.path.join(here, "header_logo.bmp"), render(logo_sample))
    write_bmp(os.path.join(here, "header_frames.bmp"), render(frames_sample))
