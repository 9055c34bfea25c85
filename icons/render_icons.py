#!/usr/bin/env python3
"""Renders the application's icon files from the drawing below.

The drawing is a thin cyan ring around a faintly tinted disc with a
stylised "Z" stroke inside, on a transparent background. Every size is
rendered from the same geometry with supersampled anti-aliasing.

Writes, into the icons folder (or --out DIR):
  32x32.png, 128x128.png, 128x128@2x.png (256 x 256),
  icon.icns (PNG members icp4 16, icp5 32, ic07 128, ic08 256),
  icon.ico (one 16 x 16 image, 32 bits, stored as PNG),
  icon-16x16.rgba (the same 16 x 16 image as raw RGBA, rows top to bottom),
  icon-32x32.rgba, icon-48x48.rgba (the larger window and tray sizes, raw RGBA likewise).

The output is reproducible: no time stamps, a fixed compression level and
deterministic filter choice, so every run writes the same bytes.
"""

import argparse
import math
import os
import struct
import sys
import zlib

# --- the drawing ------------------------------------------------------------
# Coordinates are in the unit square, x to the right, y downwards; widths
# are in the same units. Layers are painted in order, each over the last.

CENTRE = (0.5, 0.5)
RING_RADIUS = 0.42  # centre line of the ring

DRAWING = [
    # faint tint inside the ring
    {"shape": "disc", "centre": CENTRE, "radius": RING_RADIUS,
     "colour": (0x27, 0xC8, 0xDB), "opacity": 0.16},
    # the thin ring
    {"shape": "ring", "centre": CENTRE, "radius": RING_RADIUS, "width": 0.06,
     "colour": (0x27, 0xC8, 0xDB), "opacity": 0.92},
    # the "Z": top bar, diagonal, bottom bar, round caps and joins
    {"shape": "polyline",
     "points": [(0.335, 0.34), (0.665, 0.34), (0.335, 0.66), (0.665, 0.66)],
     "width": 0.068,
     "colour": (0x6A, 0xE0, 0xEC), "opacity": 0.95},
]

# Samples per pixel along each axis: small sizes get more, as every pixel
# there is visible.
def samples_per_axis(size):
    return 16 if size <= 32 else 8


# --- geometry -----------------------------------------------------------------

def _segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else ((px - ax) * dx + (py - ay) * dy) / length2
    t = min(1.0, max(0.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def signed_distance(layer, x, y):
    """Signed distance (unit coordinates) from (x, y) to the layer's shape:
    negative inside."""
    shape = layer["shape"]
    if shape == "disc":
        cx, cy = layer["centre"]
        return math.hypot(x - cx, y - cy) - layer["radius"]
    if shape == "ring":
        cx, cy = layer["centre"]
        return abs(math.hypot(x - cx, y - cy) - layer["radius"]) - layer["width"] / 2
    if shape == "polyline":
        pts = layer["points"]
        d = min(_segment_distance(x, y, *pts[i], *pts[i + 1]) for i in range(len(pts) - 1))
        return d - layer["width"] / 2
    raise ValueError("unknown shape " + shape)


# --- rendering ------------------------------------------------------------------

def render(size, drawing=DRAWING):
    """Returns size*size*4 bytes of RGBA (straight alpha), rows top to bottom."""
    n = samples_per_axis(size)
    offsets = [(i + 0.5) / n for i in range(n)]
    # A pixel whose centre lies further than half its diagonal from an edge
    # is covered wholly or not at all by that layer.
    margin = math.sqrt(0.5) / size
    out = bytearray(size * size * 4)
    for row in range(size):
        for col in range(size):
            cx, cy = (col + 0.5) / size, (row + 0.5) / size
            # per layer: 0 (outside), 1 (inside) or None (edge: sample it)
            states = []
            for layer in drawing:
                d = signed_distance(layer, cx, cy)
                states.append(0 if d > margin else 1 if d < -margin else None)
            if all(s == 0 for s in states):
                continue
            if None in states:
                points = [((col + ox) / size, (row + oy) / size) for oy in offsets for ox in offsets]
            else:
                points = [(cx, cy)]
            acc_r = acc_g = acc_b = acc_a = 0.0
            for (x, y) in points:
                r = g = b = a = 0.0  # premultiplied
                for layer, state in zip(drawing, states):
                    inside = state if state is not None else signed_distance(layer, x, y) < 0
                    if inside:
                        la = layer["opacity"]
                        lr, lg, lb = (c / 255.0 for c in layer["colour"])
                        r = lr * la + r * (1 - la)
                        g = lg * la + g * (1 - la)
                        b = lb * la + b * (1 - la)
                        a = la + a * (1 - la)
                acc_r += r
                acc_g += g
                acc_b += b
                acc_a += a
            count = len(points)
            alpha = acc_a / count
            a8 = int(alpha * 255 + 0.5)
            if a8 == 0:
                continue
            px = (row * size + col) * 4
            out[px:px + 4] = bytes((
                min(255, int(acc_r / acc_a * 255 + 0.5)),
                min(255, int(acc_g / acc_a * 255 + 0.5)),
                min(255, int(acc_b / acc_a * 255 + 0.5)),
                a8,
            ))
    return bytes(out)


# --- PNG ---------------------------------------------------------------------------

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
COMPRESSION_LEVEL = 9


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def _filter_row(kind, row, prev, bpp):
    out = bytearray(len(row))
    for i, x in enumerate(row):
        a = row[i - bpp] if i >= bpp else 0
        b = prev[i]
        c = prev[i - bpp] if i >= bpp else 0
        if kind == 0:
            p = 0
        elif kind == 1:
            p = a
        elif kind == 2:
            p = b
        elif kind == 3:
            p = (a + b) // 2
        else:
            p = _paeth(a, b, c)
        out[i] = (x - p) & 0xFF
    return bytes(out)


def encode_png(width, height, rgba):
    """8-bit RGBA PNG. Each row takes the filter whose output has the least
    sum of absolute signed bytes (ties to the lower filter number)."""
    stride = width * 4
    prev = bytes(stride)
    raw = bytearray()
    for y in range(height):
        row = rgba[y * stride:(y + 1) * stride]
        best = None
        for kind in range(5):
            filtered = _filter_row(kind, row, prev, 4)
            cost = sum(v if v < 128 else 256 - v for v in filtered)
            if best is None or cost < best[0]:
                best = (cost, kind, filtered)
        raw.append(best[1])
        raw += best[2]
        prev = row
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (PNG_SIGNATURE + _chunk(b"IHDR", ihdr)
            + _chunk(b"IDAT", zlib.compress(bytes(raw), COMPRESSION_LEVEL))
            + _chunk(b"IEND", b""))


# --- containers -----------------------------------------------------------------------

def encode_ico(png16):
    """ICO with exactly one 16 x 16, 32-bit entry whose image is stored as PNG."""
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, len(png16), 6 + 16)
    return header + entry + png16


def encode_icns(members):
    """ICNS from (type, png) pairs."""
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in members)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def build_outputs():
    """File name -> bytes for every icon file."""
    images = {size: render(size) for size in (16, 32, 48, 128, 256)}
    pngs = {size: encode_png(size, size, rgba) for size, rgba in images.items()}
    return {
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.icns": encode_icns([(b"icp4", pngs[16]), (b"icp5", pngs[32]),
                                  (b"ic07", pngs[128]), (b"ic08", pngs[256])]),
        "icon.ico": encode_ico(pngs[16]),
        "icon-16x16.rgba": images[16],
        "icon-32x32.rgba": images[32],
        "icon-48x48.rgba": images[48],
    }


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)),
                        help="folder to write into (default: the icons folder)")
    args = parser.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    for name, data in build_outputs().items():
        with open(os.path.join(args.out, name), "wb") as f:
            f.write(data)
        print("%s: %d bytes" % (name, len(data)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
