#!/usr/bin/env python3
"""The peer benchmark: our whole export against plain GIF encoders.

Generates deterministic inputs of several kinds of content (premultiplied
half-precision RGBA frames and the index frames they must become; see
generate_frames.cpp), then times, in one run, interleaved and each several
times:

  lumareel   lumareel-host on the half frames: widening, quantisation,
             encoding and the splice, the whole export
  giflib     giflib's encoder on the ready index frames
  cgif       cgif on the ready index frames
  ffmpeg     ffmpeg's GIF encoder on the index frames read as gray video

and prints one table per content: Mpixel/s (median), bytes, peak RSS
(/usr/bin/time -v), the ratio to cgif (median of the per-round ratios, and
their lowest and highest), bytes against giflib's, and whether each file
decodes (giflib) to the expected frames. A second build directory
(--before) adds the same export from another build, for before/after
ratios in the same run.

Usage: run_peers.py --build build/native [--before build/base]
                    [--content title,panel,gradient,noise,video,builtin]
                    [--frames 60] [--size 1920x1080] [--repeat 7]
                    [--work /tmp/lumareel-peer] [--no-ffmpeg] [--cold]

With --cold the inputs are evicted from the page cache before every run
(posix_fadvise DONTNEED after the sync), so that every encoder reads them
from the disk; otherwise they are read once beforehand and stay cached.
"""
import argparse
import os
import random
import re
import statistics
import subprocess
import sys
import time


def evict(path):
    """Drops `path` from the file cache (put on the disk before, by the caller)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def peak_rss_and_seconds(command):
    """Runs `command` under /usr/bin/time -v; returns (seconds, peak RSS bytes)."""
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-v"] + command, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(command), result.stderr[-2000:]))
    rss_kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1))
    return seconds, rss_kb * 1024


def run_content(args, build, content, width, height):
    halves = os.path.join(args.work, "%s_%dx%d_%d.raw" % (content, width, height, args.frames))
    indices = os.path.join(args.work, "%s_%dx%d_%d.idx" % (content, width, height, args.frames))
    if not (os.path.exists(halves) and os.path.exists(indices)):
        subprocess.run([os.path.join(build, "peer_generate_frames"), content, str(width), str(height),
                        str(args.frames), halves, indices], check=True)
        # Put on the disk and dropped from the file cache, so that it is read
        # back as any input that was read is held (in large pages, where
        # what was just written is held in small ones: see run_cores.py).
        os.sync()
        for path in (halves, indices):
            evict(path)

    def out(name):
        return os.path.join(args.work, "%s_%s.gif" % (content, name.replace(" ", "_")))

    size_args = [str(width), str(height)]
    contenders = []

    def ours(name, directory):
        contenders.append((name, [os.path.join(directory, "lumareel-host"), "-q", "--force", "--input", halves,
                                  "--size", args.size, "--rate", "30000/1001", out(name)]))

    ours("lumareel", build)
    if args.before:
        ours("lumareel before", os.path.abspath(args.before))
    contenders.append(("giflib", [os.path.join(build, "peer_giflib_encode")] + size_args + [indices, out("giflib")]))
    if os.path.exists(os.path.join(build, "peer_cgif_encode")):
        contenders.append(("cgif", [os.path.join(build, "peer_cgif_encode")] + size_args + [indices, out("cgif")]))
    if not args.no_ffmpeg:
        contenders.append(("ffmpeg", ["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "gray", "-s",
                                      args.size, "-framerate", "30000/1001", "-i", indices, "-gifflags", "0",
                                      "-loop", "0", out("ffmpeg")]))

    # The inputs come from the page cache for everyone (warm), or, with
    # --cold, from the disk for everyone: evicted before every run.
    def bring_in_inputs():
        for path in (halves, indices):
            if args.cold:
                evict(path)
            else:
                with open(path, "rb") as f:
                    while f.read(1 << 24):
                        pass

    bring_in_inputs()

    times = {name: [] for name, _ in contenders}
    peaks = {name: [] for name, _ in contenders}
    for round_number in range(args.repeat):
        # Interleaved, so that drifts in load hit all alike, and in an order
        # of its own every round (shuffled, the same in every run), so that
        # none always runs after the same one: at 4K an export that ran right
        # after another export (which had just given its memory back) took
        # up to a third less time than one right after giflib or cgif.
        # (Turning the order by one every round keeps who follows whom.)
        # Before each run the files written so far are put on the disk
        # (untimed): the encoders here leave theirs to the system, whose
        # writeback would otherwise land on whoever runs next, by 10 to 60 %
        # for 1080p noise (our export syncs its own file).
        order = list(contenders)
        random.Random(round_number).shuffle(order)
        for name, command in order:
            os.sync()
            if args.cold:
                bring_in_inputs()
            seconds, rss = peak_rss_and_seconds(command)
            times[name].append(seconds)
            peaks[name].append(rss)

    megapixels = width * height * args.frames / 1e6
    rate = {name: megapixels / statistics.median(times[name]) for name, _ in contenders}
    giflib_bytes = os.path.getsize(out("giflib"))
    print("\n%s: %d frames of %s, %d interleaved runs each" % (content, args.frames, args.size, args.repeat))
    print("| encoder | Mpixel/s | bytes | vs giflib | peak RSS (MB) | ratio to cgif (min-max) | decodes to expected |")
    print("|---|---:|---:|---:|---:|---:|---|")
    for name, _ in contenders:
        check = subprocess.run([os.path.join(build, "peer_check_gif")] + size_args + [indices, out(name)],
                               capture_output=True, text=True).stdout.strip()
        ratio = "-"
        if "cgif" in times:
            # Each round's ratio, from runs next to each other in time.
            ratios = sorted(c / t for c, t in zip(times["cgif"], times[name]))
            ratio = "%.2f (%.2f-%.2f)" % (statistics.median(ratios), ratios[0], ratios[-1])
        size = os.path.getsize(out(name))
        print("| %s | %.0f | %d | %+d (%+.3f%%) | %.1f | %s | %s |" % (
            name, rate[name], size, size - giflib_bytes, 100.0 * (size / giflib_bytes - 1),
            statistics.median(peaks[name]) / 1e6, ratio, check))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--before")
    parser.add_argument("--content", default="title,panel,gradient,noise,video,builtin")
    parser.add_argument("--frames", type=int, default=60)
    parser.add_argument("--size", default="1920x1080")
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--work", default="/tmp/lumareel-peer")
    parser.add_argument("--no-ffmpeg", action="store_true")
    parser.add_argument("--cold", action="store_true", help="evict the inputs from the page cache before every run")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))
    build = os.path.abspath(args.build)
    os.makedirs(args.work, exist_ok=True)
    with open("/proc/loadavg") as f:
        print("load average before: %s" % " ".join(f.read().split()[:3]))
    for content in args.content.split(","):
        run_content(args, build, content, width, height)
    with open("/proc/loadavg") as f:
        print("\nload average after: %s" % " ".join(f.read().split()[:3]))
    # What the export may hold at once, as peak RSS counts it: the host's two
    # raw frames mapped in place (8 bytes a pixel each; file pages, which RSS
    # counts once they are read), and the plug-in's frames in flight: the
    # index block being quantised into (1 byte a pixel) and, for each side
    # lane, its block, its stream and the coder's tables (noise at 4K
    # measured 5 to 7 bytes a pixel a lane, the first lane the most); 32 MB
    # for the program and the rest (a 1-frame export peaks at 32 MB). The
    # export has at most a lane for each core it may use (16 at most), and
    # fewer for large frames (its bound on frames in flight,
    # export/animation_export.cpp: 7 at 4K), so this bounds it from above
    # and is loosest for large frames on many cores.
    lanes = min(len(os.sched_getaffinity(0)), 16)
    pixels = width * height
    mapped = 2 * 8 * pixels
    in_flight = (1 + 7 * lanes) * pixels
    bound = mapped + in_flight + 32 * 2**20
    print("peak RSS bound for the export on %d core(s): mapped frames 16 bytes a pixel (%.1f MB) + frames in "
          "flight (1 + 7 x %d lanes) bytes a pixel (%.1f MB) + 32 MB = %.1f MB" % (
              lanes, mapped / 1e6, lanes, in_flight / 1e6, bound / 1e6))


if __name__ == "__main__":
    main()
