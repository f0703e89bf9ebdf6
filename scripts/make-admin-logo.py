#!/usr/bin/env python3
"""Draws the admin console's logo, src/api/adminui/brindlow-logo.png.

A small graph on a dark rounded tile: six nodes on a hexagon joined to their
neighbours and to a bright centre, the picture of a proximity graph. Only the
standard library: the PNG is written with zlib and struct. Re-run after
changing the drawing and commit the image.
"""
import math
import os
import struct
import zlib

SIZE = 64
SS = 4  # supersampling per axis, for smooth edges
N = SIZE * SS


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(len(a)))


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def main():
    c = SIZE / 2
    ring = [(c + 19 * math.cos(math.pi / 6 + k * math.pi / 3), c + 19 * math.sin(math.pi / 6 + k * math.pi / 3))
            for k in range(6)]
    edges = [(ring[k], ring[(k + 1) % 6]) for k in range(6)] + [((c, c), p) for p in ring[::2]]
    bg_top, bg_bottom = (20, 31, 54, 255), (9, 14, 28, 255)
    line, node, core = (94, 234, 212, 255), (125, 211, 252, 255), (250, 204, 21, 255)

    acc = [[0.0, 0.0, 0.0, 0.0] for _ in range(SIZE * SIZE)]
    for sy in range(N):
        y = (sy + 0.5) / SS
        for sx in range(N):
            x = (sx + 0.5) / SS
            # Rounded tile, radius 14.
            qx, qy = max(abs(x - c) - (c - 14), 0), max(abs(y - c) - (c - 14), 0)
            if math.hypot(qx, qy) > 14:
                col = (0, 0, 0, 0)
            else:
                col = mix(bg_top, bg_bottom, y / SIZE)
                if min(seg_dist(x, y, *a, *b) for a, b in edges) < 1.3:
                    col = line
                if min(math.hypot(x - px, y - py) for px, py in ring) < 4.2:
                    col = node
                if math.hypot(x - c, y - c) < 6:
                    col = core
            a = acc[(sy // SS) * SIZE + sx // SS]
            for i in range(3):
                a[i] += col[i] * col[3] / 255
            a[3] += col[3]

    samples = SS * SS
    raw = bytearray()
    for py in range(SIZE):
        raw.append(0)  # no filter
        for px in range(SIZE):
            r, g, b, al = acc[py * SIZE + px]
            alpha = al / samples
            if alpha == 0:
                raw += bytes(4)
            else:
                scale = 255 / al
                raw += bytes([round(r * scale), round(g * scale), round(b * scale), round(alpha)])

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "api", "adminui", "brindlow-logo.png")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
