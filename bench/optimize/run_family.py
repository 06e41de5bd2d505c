#!/usr/bin/env python3
"""--optimize against gifsicle -O3 on families of generated clips: for each
kind, size and seed, raw frames made here go through lumareel-host (plain
and -O), and gifsicle -O3 optimises the plain GIF. Prints, per kind and
size, the median and worst ratio of our bytes to gifsicle's and how many
clips came out larger; every optimised GIF is checked against the plain one
with giflib's frames composited by disposal. See bench/README.md."""

import argparse
import os
import random
import statistics
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from composited import giflib_timeline  # noqa: E402


def pixel(gray, alpha=1.0):
    return struct.pack("<4e", gray * alpha, gray * alpha, gray * alpha, alpha)


CLEAR = pixel(0.0, 0.0)


def screen(rng, width, height, frames):
    """A still window of random panes, a box moving, a caret blinking."""
    base = [bytearray(pixel(0.88) * width) for _ in range(height)]
    for _ in range(rng.randint(2, 6)):
        x, y = rng.randrange(width - 8), rng.randrange(height - 8)
        w, h = rng.randint(8, width - x), rng.randint(8, height - y)
        fill = pixel(rng.choice([0.2, 0.5, 0.7, 0.95]))
        for row in base[y:y + h]:
            row[8 * x:8 * (x + w)] = fill * w
    box, bw, bh = pixel(rng.random()), rng.randint(4, 20), rng.randint(4, 20)
    bx, by, dx = rng.randrange(width - bw), rng.randrange(height - bh), rng.choice([1, 2, 3, -2])
    cx, cy = rng.randrange(width), rng.randrange(height - 10)
    out = []
    for f in range(frames):
        rows = [bytearray(r) for r in base]
        x = (bx + dx * f) % (width - bw)
        for row in rows[by:by + bh]:
            row[8 * x:8 * (x + bw)] = box * bw
        if f % 10 < 5:
            for row in rows[cy:cy + 10]:
                row[8 * cx:8 * cx + 8] = pixel(0.0)
        out.append(b"".join(rows))
    return out


def overlay(rng, width, height, frames):
    """A title overlay: a bar sliding in over transparency, a blinking dot."""
    out = []
    bar_h, gray, y0 = rng.randint(6, height // 3), rng.random(), rng.randrange(height // 2, height - 6)
    speed = rng.randint(2, 8)
    for f in range(frames):
        rows = [bytearray(CLEAR * width) for _ in range(height)]
        w = min(width, speed * (f + 1))
        for row in rows[y0:min(height, y0 + bar_h)]:
            row[0:8 * w] = pixel(gray) * w
        if f % 6 < 3:
            rows[2][16:24] = pixel(1.0)
        out.append(b"".join(rows))
    return out


KINDS = {"screen": screen, "overlay": overlay}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/native")
    parser.add_argument("--seeds", type=int, default=10)
    parser.add_argument("--frames", type=int, default=30)
    args = parser.parse_args()
    host = os.path.join(args.build, "lumareel-host")
    print("| kind | size | clips | median -O / gifsicle -O3 | worst | larger than gifsicle |")
    print("|---|---|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as work:
        for kind, make in KINDS.items():
            for width, height in ((64, 48), (160, 90), (320, 180)):
                ratios = []
                for seed in range(args.seeds):
                    rng = random.Random(seed * 1000 + width)
                    raw = b"".join(make(rng, width, height, args.frames))
                    plain, ours, theirs = (os.path.join(work, n) for n in ("plain.gif", "ours.gif", "theirs.gif"))
                    size = "%dx%d" % (width, height)
                    for options, out in (([], plain), (["-O"], ours)):
                        subprocess.run([host, "-q", *options, "--input", "-", "--size", size, out], input=raw,
                                       check=True)
                    subprocess.run(["gifsicle", "-O3", plain, "-o", theirs], check=True)
                    if giflib_timeline(ours) != giflib_timeline(plain):
                        sys.exit("%s %s seed %d: the optimised GIF shows other pictures" % (kind, size, seed))
                    ratios.append(os.path.getsize(ours) / os.path.getsize(theirs))
                print("| %s | %dx%d | %d | %.3f | %.3f | %d |" % (kind, width, height, len(ratios),
                                                                 statistics.median(ratios), max(ratios),
                                                                 sum(r > 1 for r in ratios)))
                sys.stdout.flush()


if __name__ == "__main__":
    main()
