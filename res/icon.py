#!/usr/bin/env python3
"""Draws res/brimlake.ico, the programs' and the installer's icon: a
blue tile with an arrow (the one-way mirror) over three bars (the saved
copies). Written once and kept in the repository; run again only to change
it: python3 res/icon.py. The same output on every run (no time, no
randomness): 16, 24, 32 and 48 pixels as bitmaps, 256 as PNG."""
import os
import struct
import zlib

SIZES = (16, 24, 32, 48, 256)
BLUE_TOP = (0x2b, 0x7f, 0xd0)
BLUE_BOTTOM = (0x14, 0x4f, 0x8f)
WHITE = (0xff, 0xff, 0xff)


def inside_tile(x, y):
    """The tile: a square of side 1 with rounded corners."""
    r = 0.18
    m = 0.03
    cx = min(max(x, m + r), 1 - m - r)
    cy = min(max(y, m + r), 1 - m - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_mark(x, y):
    """The white mark: an arrow pointing right, three bars below it."""
    # The arrow's shaft and head.
    if 0.18 <= x <= 0.56 and 0.30 <= y <= 0.44:
        return True
    if 0.52 <= x <= 0.84:
        half = 0.22 * (0.84 - x) / 0.32
        if abs(y - 0.37) <= half:
            return True
    # The bars, each shorter than the one above.
    for i, (top, right) in enumerate(((0.60, 0.82), (0.70, 0.70), (0.80, 0.58))):
        if 0.18 <= x <= right and top <= y <= top + 0.06:
            return True
    return False


def pixels(size):
    """Rows from the top, each pixel (r, g, b, a), 4x4 supersampled."""
    n = 4
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            tile = mark = 0
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    if inside_tile(x, y):
                        tile += 1
                        if inside_mark(x, y):
                            mark += 1
            t = py / max(size - 1, 1)
            blue = tuple(round(a + (b - a) * t) for a, b in zip(BLUE_TOP, BLUE_BOTTOM))
            if tile == 0:
                row.append((0, 0, 0, 0))
                continue
            f = mark / tile
            colour = tuple(round(b + (w - b) * f) for b, w in zip(blue, WHITE))
            row.append(colour + (round(255 * tile / (n * n)),))
        rows.append(row)
    return rows


def bitmap(size):
    """A BITMAPINFOHEADER image: BGRA rows from the bottom, then the mask."""
    rows = pixels(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for r, g, b, a in row)
    stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(stride)
        for x, p in enumerate(row):
            if p[3] == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    return header + colour + bytes(mask)


def png(size):
    rows = pixels(size)
    raw = b"".join(b"\0" + b"".join(bytes(p) for p in row) for row in rows)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    images = [png(s) if s >= 256 else bitmap(s) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "brimlake.ico")
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
