#!/usr/bin/env python3
"""Reads a window dump made by xwd (32-bit TrueColor) and writes it as PNG, counts the
pixels of a colour inside a rectangle, or checks that the trace in the black box is a tone.

  xwdimage.py png DUMP OUT.png
  xwdimage.py count DUMP RRGGBB X Y W H    prints how many pixels of that colour lie there
  xwdimage.py tone DUMP RRGGBB CYCLES SWING
      The box is the black area the trace (pixels of RRGGBB) runs across. Checks that the
      trace swings over SWING of the box's height around its middle, within a tenth of
      that, and that most of its movement goes up and down CYCLES times across the box,
      within 2; prints what it found, exits 1 if it is not so.
"""
import cmath
import math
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


def trace_columns(width, height, rows, colour):
    """The box the trace runs across (x, y, w, h), and per column of it the top and bottom
    row of the trace's pixels (None where the column has none)."""
    black = (0, 0, 0)
    xs = [x for x in range(width) if any(rows[y][x] == colour for y in range(height))]
    if not xs:
        return None
    x0, x1 = min(xs), max(xs) + 1
    # The box is filled black before the trace is drawn: its rows are those black over most
    # of its width, which the trace leaves at its top and bottom.
    box_rows = [y for y in range(height) if sum(rows[y][x] == black for x in range(x0, x1)) > (x1 - x0) // 2]
    if not box_rows:
        return None
    y0, y1 = min(box_rows), max(box_rows) + 1
    columns = []
    for x in range(x0, x1):
        ys = [y - y0 for y in range(y0, y1) if rows[y][x] == colour]
        columns.append((min(ys), max(ys)) if ys else None)
    return (x0, y0, x1 - x0, y1 - y0), columns


def dominant_cycles(values):
    """The number of whole cycles across the sequence that holds most of its power (a
    discrete Fourier transform), and that share of the power."""
    n = len(values)
    mean = sum(values) / n
    power = []
    for k in range(1, n // 2 + 1):
        c = sum((v - mean) * cmath.exp(-2j * math.pi * k * i / n) for i, v in enumerate(values))
        power.append((abs(c) ** 2, k))
    total = sum(p for p, _ in power)
    best, k = max(power)
    return k, (best / total if total else 0.0)


def check_tone(rows, width, height, colour, cycles, swing):
    found = trace_columns(width, height, rows, colour)
    if found is None:
        print("tone: no trace")
        return False
    (x, y, w, h), columns = found
    drawn = [c for c in columns if c is not None]
    if len(drawn) < w * 9 // 10:
        print("tone: the trace runs over %d of the box's %d columns" % (len(drawn), w))
        return False
    # The band the trace moves in: its highest and lowest rows, but for a few columns'
    # worth, so that one stray pixel does not widen it.
    tops, bottoms = sorted(t for t, _ in drawn), sorted(b for _, b in drawn)
    high, low = tops[len(tops) // 50], bottoms[-1 - len(bottoms) // 50]
    band, centre = (low - high + 1) / h, (high + low) / 2 / h
    # Up and down across the box: each column's line runs from where the trace was to
    # where it goes, so its middle follows the trace.
    middles, last = [], None
    for c in columns:
        last = (c[0] + c[1]) / 2 if c is not None else last
        middles.append(last if last is not None else (high + low) / 2)
    found_cycles, share = dominant_cycles(middles)
    print("tone: box %dx%d at %d,%d; the trace swings over %.2f of its height around %.2f and goes up and down "
          "%d times across it (%.0f%% of its movement); expected %.2f around 0.50 and %d times" %
          (w, h, x, y, band, centre, found_cycles, share * 100, swing, cycles))
    return (abs(band - swing) <= 0.1 * swing and abs(centre - 0.5) <= 0.05 and abs(found_cycles - cycles) <= 2 and
            share >= 0.5)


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
    elif len(sys.argv) == 6 and sys.argv[1] == "tone":
        w, h, rows = read_xwd(sys.argv[2])
        colour = tuple(int(sys.argv[3][i:i + 2], 16) for i in (0, 2, 4))
        sys.exit(0 if check_tone(rows, w, h, colour, int(sys.argv[4]), float(sys.argv[5])) else 1)
    else:
        sys.exit(__doc__)


main()
