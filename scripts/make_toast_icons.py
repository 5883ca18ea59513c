#!/usr/bin/env python3
"""Draws the two toast icons and writes them as C++ byte arrays.

The icons are embedded in the program so a toast never depends on files beside
the executable. The build runs it and hands the two PNG files to the asset
embedder (cmake/embed_assets.cpp --bytes), which writes the C++ source:

    python3 scripts/make_toast_icons.py <folder>

Only the standard library is used, and the output is deterministic (same
drawing, same bytes), so the content-hashed icon file names stay stable
between builds.
"""
import math
import struct
import sys
import zlib
from pathlib import Path


def png(width, height, pixels):
    """pixels: list of rows, each a bytes object of RGBA values."""
    raw = b"".join(b"\x00" + row for row in pixels)

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def render(size, samples, shade):
    """shade(x, y) -> (r, g, b, a) floats 0..1 at a point of the unit square."""
    rows = []
    step = 1.0 / samples
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) * step) / size
                    y = (py + (sy + 0.5) * step) / size
                    r, g, b, a = shade(x, y)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = samples * samples
            a = acc[3] / n
            if a > 0:
                rgb = [acc[i] / acc[3] for i in range(3)]
            else:
                rgb = [0.0, 0.0, 0.0]
            row += bytes(int(round(max(0.0, min(1.0, c)) * 255)) for c in (*rgb, a))
        rows.append(bytes(row))
    return rows


def rounded_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def segment_distance(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy))


def app_icon(x, y):
    # A deep teal tile with four tally strokes and an amber stroke across them.
    if not rounded_rect(x, y, 0.04, 0.04, 0.96, 0.96, 0.2):
        return (0, 0, 0, 0)
    base = (0.05 + 0.06 * (1 - y), 0.32 + 0.12 * (1 - y), 0.38 + 0.10 * (1 - y), 1.0)
    if segment_distance(x, y, 0.22, 0.70, 0.80, 0.30) <= 0.045:
        return (0.98, 0.66, 0.18, 1.0)
    for i in range(4):
        sx = 0.30 + i * 0.13
        if segment_distance(x, y, sx, 0.25, sx, 0.75) <= 0.04:
            return (0.96, 0.97, 0.95, 1.0)
    return base


def alert_icon(x, y):
    # A twelve-point burst, red at the rim shading to orange at the heart.
    dx, dy = x - 0.5, y - 0.5
    r = math.hypot(dx, dy)
    ang = math.atan2(dy, dx)
    spikes = 12
    phase = (ang * spikes / (2 * math.pi)) % 1.0
    tri = abs(phase - 0.5) * 2  # 1 at a spike tip, 0 between two
    edge = 0.30 + 0.18 * tri
    if r > edge:
        return (0, 0, 0, 0)
    t = r / 0.48
    return (0.93 + 0.05 * (1 - t), 0.27 + 0.33 * (1 - t), 0.12, 1.0)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_toast_icons.py <folder>")
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    app = png(512, 512, render(512, 2, app_icon))
    alert = png(32, 32, render(32, 4, alert_icon))
    for name, data in (("app-icon.png", app), ("alert-icon.png", alert)):
        target = out / name
        # Unchanged bytes keep the file's time, so nothing after it reruns.
        if not target.exists() or target.read_bytes() != data:
            target.write_bytes(data)


if __name__ == "__main__":
    main()
