#!/usr/bin/env python3
"""Writes the module's icon (resource 100) and side picture (resource 101).

  make_images.py OUTDIR   writes OUTDIR/zefsfx.ico and OUTDIR/side.bmp

Both are drawn here from a few shapes so that the repository holds no binary pictures: the icon
is a box with a downward arrow (16 colours, 32x32 and 16x16), the picture a vertical gradient
with the same box, 8 bits per pixel, run-length coded to stay small.
"""
import os
import struct
import sys

# The side picture is 61 x 186 dialog units; at the dialog font's usual base units (6 x 13
# pixels at 96 dpi) that is 92 x 302 pixels. The control stretches it to its real size.
SIDE_W, SIDE_H = 92, 302

PALETTE16 = [
    (0, 0, 0), (24, 40, 90), (40, 78, 160), (90, 140, 220),
    (200, 150, 60), (235, 190, 100), (150, 100, 40), (255, 255, 255),
    (250, 230, 170), (60, 60, 60), (120, 120, 120), (30, 120, 60),
    (60, 180, 90), (190, 40, 40), (220, 220, 220), (255, 0, 255),
]


def box_pixels(size):
    """Colour indices of the icon at size x size: a brown package with a blue arrow."""
    s = size / 32.0
    px = [[None] * size for _ in range(size)]

    def fill(x0, y0, x1, y1, c):
        for y in range(int(y0 * s), int(y1 * s)):
            for x in range(int(x0 * s), int(x1 * s)):
                if 0 <= x < size and 0 <= y < size:
                    px[y][x] = c

    fill(4, 14, 28, 30, 6)    # box outline
    fill(5, 15, 27, 29, 4)    # front
    fill(5, 15, 27, 18, 5)    # lid edge
    fill(14, 15, 18, 29, 8)   # tape
    # Arrow into the box.
    fill(13, 1, 19, 9, 2)
    for i in range(7):
        fill(9 + i, 9 + i, 23 - i, 10 + i, 2)
    if size >= 32:
        fill(14, 2, 18, 9, 3)
    return px


def write_ico(path):
    images = []
    for size in (32, 16):
        px = box_pixels(size)
        row_bytes = ((size * 4 + 31) // 32) * 4
        mask_row = ((size + 31) // 32) * 4
        xor = bytearray()
        andm = bytearray()
        for y in range(size - 1, -1, -1):
            row = bytearray(row_bytes)
            mrow = bytearray(mask_row)
            for x in range(size):
                c = px[y][x]
                if c is None:
                    mrow[x // 8] |= 0x80 >> (x % 8)
                    c = 0
                row[x // 2] |= c << (4 if x % 2 == 0 else 0)
            xor += row
            andm += mrow
        header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 4, 0, len(xor) + len(andm), 0, 0, 16, 0)
        pal = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE16)
        images.append((size, header + pal + bytes(xor) + bytes(andm)))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size, size, 16, 0, 1, 4, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, data in images)
    open(path, "wb").write(out)


def side_pixels():
    """Colour indices of the side picture (palette below)."""
    px = []
    for y in range(SIDE_H):
        px.append([y * 40 // SIDE_H] * SIDE_W)  # gradient, 40 shades
    # The package of the icon, enlarged, near the bottom.
    box = box_pixels(32)
    scale = 2
    ox, oy = (SIDE_W - 32 * scale) // 2, SIDE_H - 32 * scale - 28
    for y in range(32):
        for x in range(32):
            c = box[y][x]
            if c is None:
                continue
            for dy in range(scale):
                for dx in range(scale):
                    px[oy + y * scale + dy][ox + x * scale + dx] = 40 + c
    # A thin light rule under the package.
    for x in range(10, SIDE_W - 10):
        px[SIDE_H - 18][x] = 40 + 14
    return px


def rle8(rows):
    """BMP RLE8 of bottom-up rows: runs of equal bytes, end of line after each row."""
    out = bytearray()
    for row in rows:
        i = 0
        while i < len(row):
            j = i
            while j < len(row) and j - i < 255 and row[j] == row[i]:
                j += 1
            out += bytes([j - i, row[i]])
            i = j
        out += b"\x00\x00"
    out += b"\x00\x01"
    return bytes(out)


def write_bmp(path):
    palette = []
    top, bottom = (20, 44, 110), (110, 160, 230)
    for i in range(40):
        palette.append(tuple(top[k] + (bottom[k] - top[k]) * i // 39 for k in range(3)))
    palette += PALETTE16
    palette += [(0, 0, 0)] * (256 - len(palette))
    px = side_pixels()
    data = rle8([bytes(r) for r in reversed(px)])
    pal = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette[:56])
    info = struct.pack("<IiiHHIIiiII", 40, SIDE_W, SIDE_H, 1, 8, 1, len(data), 3780, 3780, 56, 56)
    offset = 14 + len(info) + len(pal)
    head = struct.pack("<2sIHHI", b"BM", offset + len(data), 0, 0, offset)
    open(path, "wb").write(head + info + pal + data)


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    os.makedirs(argv[1], exist_ok=True)
    write_ico(os.path.join(argv[1], "zefsfx.ico"))
    write_bmp(os.path.join(argv[1], "side.bmp"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
