#!/usr/bin/env python3
"""The converter's --optimize against gifsicle -O3 of the same plain GIF, and
the bytes of ffmpeg's default gray GIF and gifski's (where it is installed),
on the clips of make_clips.sh. For each clip: the plain GIF lumareel-host
writes, then in interleaved rounds (order shuffled every round, the same in
every run, the disk synced before each) gif_optimize_file and gifsicle -O3
on it, both pinned to the same cores. Prints bytes and the median seconds
of each, and the median of the per-round time ratios with the lowest and
highest: of the optimisation's own time (gif_optimize_file --time, from
opening the plain GIF to closing the optimised one: what --optimize adds to
a conversion) to gifsicle's run, and of our whole run (the program's start
included) to gifsicle's. Every optimised GIF is checked against the plain
one with the compositors of tests/support/composited.py. See
bench/README.md."""

import argparse
import fractions
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from composited import giflib_timeline, pillow_timeline  # noqa: E402

# clip, the host's options for it
CLIPS = [
    ("screen.mp4", []),
    ("noisy.mp4", []),
    ("phone.mp4", ["--fps", "30"]),
    ("alpha_png.mov", []),
    ("alpha_vp9.webm", []),
    ("delays.gif", ["--fps", "16"]),
]


def timed(command, cores):
    """Seconds of the whole run, and what it printed."""
    subprocess.run(["sync"], check=True)
    start = time.perf_counter()
    run = subprocess.run(["taskset", "-c", cores, *command], check=True, stdout=subprocess.PIPE, text=True)
    return time.perf_counter() - start, run.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/native")
    parser.add_argument("--work", default="/tmp/lumareel-optimize-bench")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--cores", default="2,3")
    args = parser.parse_args()
    host = os.path.join(args.build, "lumareel-host")
    optimize = os.path.join(args.build, "gif_optimize_file")
    clips = os.path.join(args.work, "clips")
    if not os.path.exists(os.path.join(clips, "delays.gif")):
        subprocess.run(["bash", os.path.join(HERE, "make_clips.sh"), clips], check=True)
    out = os.path.join(args.work, "out")
    os.makedirs(out, exist_ok=True)
    # gifski has no Debian package; its npm package (gifski 1.7.1) holds a
    # build for Debian that reads PNG frames: GIFSKI names it.
    gifski = os.environ.get("GIFSKI") or shutil.which("gifski")
    print("| clip | plain | -O | gifsicle -O3 | -O / gifsicle | ffmpeg gray | gifski | -O s | gifsicle s | "
          "time ratio (lowest..highest) | whole run ratio |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---|")
    order = random.Random(1)
    for clip, options in CLIPS:
        name = clip.rsplit(".", 1)[0]
        source = os.path.join(clips, clip)
        plain, ours, theirs = (os.path.join(out, "%s.%s.gif" % (name, kind)) for kind in ("plain", "O", "gifsicle"))
        subprocess.run([host, "-q", "-i", source, *options, plain], check=True)
        runs = {"ours": [optimize, "--time", plain, ours], "gifsicle": ["gifsicle", "-O3", plain, "-o", theirs]}
        times = {key: [] for key in ("ours", "gifsicle")}
        ratios, whole_ratios = [], []
        for _ in range(args.rounds):
            keys = list(runs)
            order.shuffle(keys)
            round_times = {key: timed(runs[key], args.cores) for key in keys}
            own = float(round_times["ours"][1])
            times["ours"].append(own)
            times["gifsicle"].append(round_times["gifsicle"][0])
            ratios.append(own / round_times["gifsicle"][0])
            whole_ratios.append(round_times["ours"][0] / round_times["gifsicle"][0])
        for timeline in (giflib_timeline, pillow_timeline):
            if timeline(ours) != timeline(plain):
                sys.exit("%s: the optimised GIF shows other pictures (%s)" % (clip, timeline.__name__))
        gray = os.path.join(out, name + ".ffmpeg-gray.gif")
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", source, "-vf", "format=gray", gray],
                       check=True)
        gifski_bytes = "—"
        if gifski:
            made = os.path.join(out, name + ".gifski.gif")
            frames = os.path.join(out, name + ".png")
            shutil.rmtree(frames, ignore_errors=True)
            os.makedirs(frames)
            fps = options[options.index("--fps") + 1] if "--fps" in options else subprocess.run(
                ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=avg_frame_rate",
                 "-of", "csv=p=0", source], check=True, capture_output=True, text=True).stdout.strip()
            fps = "%g" % float(fractions.Fraction(fps))  # ffprobe writes a fraction
            subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", source, "-vf", "fps=" + fps,
                            os.path.join(frames, "f%05d.png")], check=True)
            pngs = sorted(os.path.join(frames, f) for f in os.listdir(frames))
            subprocess.run([gifski, "--fps", fps, "-o", made, *pngs], check=True, capture_output=True)
            shutil.rmtree(frames)
            gifski_bytes = "{:,}".format(os.path.getsize(made))
        size = {path: os.path.getsize(path) for path in (plain, ours, theirs, gray)}
        print("| %s | %s | %s | %s | %.3f | %s | %s | %.4f | %.4f | %.3f (%.3f..%.3f) | %.3f (%.3f..%.3f) |" % (
            clip, "{:,}".format(size[plain]), "{:,}".format(size[ours]), "{:,}".format(size[theirs]),
            size[ours] / size[theirs], "{:,}".format(size[gray]), gifski_bytes, statistics.median(times["ours"]),
            statistics.median(times["gifsicle"]), statistics.median(ratios), min(ratios), max(ratios),
            statistics.median(whole_ratios), min(whole_ratios), max(whole_ratios)))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
