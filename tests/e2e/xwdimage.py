#!/usr/bin/env python3
"""Reads a window dump made by xwd (32-bit TrueColor) and either writes it as PNG or
counts the pixels of a colour inside a rectangle.

  xwdimage.py png DUMP OUT.png
  xwdimage.py count DUMP RRGGBB X Y W H    prints how many pixels of that colour lie there
"""
import struct
import sys
import zlib


def read_xwd(path):
    data = open(path, "rb").read()
    fields = struct.unpack(">25I", data[:100])
    header_size, _, _, depth, width, height = fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask = fields[14], fields[15], fields[16]
    ncolors = fields[19]
    if bits_per_pixel != 32:
        sys.exit("xwdimage: only 32-bit dumps are supported, this one has %d" % bits_per_pixel)
    offset = header_size + ncolors * 12
    fmt = "<I" if byte_order == 0 else ">I"

    def shift(mask):
        s = 0
        while mask and not mask & 1:
            mask >>= 1
            s += 1
        return s

    rs, gs, bs = shift(red_mask), shift(green_mask), shift(blue_mask)
    rows = []
    for y in range(height):
        line = data[offset + y * bytes_per_line: offset + y * bytes_per_line + width * 4]
        row = []
        for x in range(width):
            (p,) = struct.unpack_from(fmt, line, x * 4)
            row.append(((p & red_mask) >> rs, (p & green_mask) >> gs, (p & blue_mask) >> bs))
        rows.append(row)
    return width, height, rows


def write_png(path, width, height, rows):
    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    open(path, "wb").write(png)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "png":
        w, h, rows = read_xwd(sys.argv[2])
        write_png(sys.argv[3], w, h, rows)
    elif len(sys.argv) == 8 and sys.argv[1] == "count":
        w, h, rows = read_xwd(sys.argv[2])
        colour = tuple(int(sys.argv[3][i:i + 2], 16) for i in (0, 2, 4))
        x0, y0, cw, ch = (int(v) for v in sys.argv[4:8])
        n = sum(1 for y in range(max(0, y0), min(h, y0 + ch)) for x in range(max(0, x0), min(w, x0 + cw))
                if rows[y][x] == colour)
        print(n)
    else:
        sys.exit(__doc__)


main()
