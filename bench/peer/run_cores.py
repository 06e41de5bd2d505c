#!/usr/bin/env python3
"""The export on 1, 2, 4 and 8 cores: how its rate follows the cores.

Generates the peer benchmark's input (generate_frames.cpp; `panel`, the
overlay with a panel of noise, by default) and exports it with lumareel-host
pinned by taskset to the first N cores this process may use, for each N,
interleaved (the order shuffled every round, the same in every run) and
repeated. Prints, for each N: the median wall time, its lowest and highest,
the rate relative to two cores (the median of the per-round ratios, from
runs next to each other in time, with their lowest and highest), and whether
the GIF is byte for byte the one of the first count (`cmp`).

With --wine, the Windows host (build/windows/lumareel-host.exe, through
scripts/wine-run.sh) exports instead, under Wine; --cold evicts the input
from the page cache before every run (posix_fadvise DONTNEED after a sync),
so that each reads it back from the disk.

Usage: run_cores.py --build build/native [--content panel] [--size 1920x1080]
                    [--frames 60] [--cores 1,2,4,8] [--repeat 5] [--wine]
                    [--cold] [--work /tmp/lumareel-cores]
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import time


def evict(path):
    os.sync()
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the native build, whose generator makes the input")
    parser.add_argument("--windows-build", default=None, help="with --wine: the Windows build (default build/windows)")
    parser.add_argument("--content", default="panel")
    parser.add_argument("--size", default="1920x1080")
    parser.add_argument("--frames", type=int, default=60)
    parser.add_argument("--cores", default="1,2,4,8")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--wine", action="store_true")
    parser.add_argument("--cold", action="store_true")
    parser.add_argument("--work", default="/tmp/lumareel-cores")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))
    build = os.path.abspath(args.build)
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    os.makedirs(args.work, exist_ok=True)

    halves = os.path.join(args.work, "%s_%dx%d_%d.raw" % (args.content, width, height, args.frames))
    indices = halves[:-4] + ".idx"
    if not os.path.exists(halves):
        subprocess.run([os.path.join(build, "peer_generate_frames"), args.content, str(width), str(height),
                        str(args.frames), halves, indices], check=True)
        # The file cache holds what was just written in small pages, which
        # the host's reader maps a page at a time (4K panel on 8 cores: 31 to
        # 36 ms of a 145 ms export waiting for it); read back from the disk
        # it is held in large pages (1 to 2 ms), as any input that was read.
        evict(halves)

    allowed = sorted(os.sched_getaffinity(0))
    counts = [int(n) for n in args.cores.split(",")]
    if max(counts) > len(allowed):
        sys.exit("this process may use %d cores, fewer than %d" % (len(allowed), max(counts)))

    def command(n, output):
        cores = ",".join(str(c) for c in allowed[:n])
        if args.wine:
            windows = os.path.abspath(args.windows_build or os.path.join(root, "build", "windows"))
            host = [os.path.join(root, "scripts", "wine-run.sh"), os.path.join(windows, "lumareel-host.exe")]
        else:
            host = [os.path.join(build, "lumareel-host")]
        return ["taskset", "-c", cores] + host + ["-q", "--force", "--input", halves, "--size", args.size,
                                                   "--rate", "30000/1001", output]

    with open("/proc/loadavg") as f:
        print("load average before: %s" % " ".join(f.read().split()[:3]))
    times = {n: [] for n in counts}
    outputs = {n: os.path.join(args.work, "cores_%d.gif" % n) for n in counts}
    for round_number in range(args.repeat):
        order = list(counts)
        random.Random(round_number).shuffle(order)
        for n in order:
            if args.cold:
                evict(halves)
            else:
                with open(halves, "rb") as f:
                    while f.read(1 << 24):
                        pass
                os.sync()
            start = time.perf_counter()
            subprocess.run(command(n, outputs[n]), check=True, stdout=subprocess.DEVNULL)
            times[n].append(time.perf_counter() - start)
    with open("/proc/loadavg") as f:
        print("load average after: %s" % " ".join(f.read().split()[:3]))

    first = counts[0]
    reference = 2 if 2 in counts else first
    print("\n%s, %d frames of %s, %s, %s page cache, %d interleaved rounds" % (
        args.content, args.frames, args.size, "Wine" if args.wine else "native", "cold" if args.cold else "warm",
        args.repeat))
    print("| cores | seconds, median (min-max) | rate vs %d cores, median (min-max) | bytes as on %d core(s) |" % (
        reference, first))
    print("|---:|---:|---:|---|")
    for n in counts:
        ratios = sorted(r / t for r, t in zip(times[reference], times[n]))
        same = subprocess.run(["cmp", "-s", outputs[first], outputs[n]]).returncode == 0
        print("| %d | %.3f (%.3f-%.3f) | %.2f (%.2f-%.2f) | %s |" % (
            n, statistics.median(times[n]), min(times[n]), max(times[n]), statistics.median(ratios), ratios[0],
            ratios[-1], "same bytes" if same else "DIFFERENT"))


if __name__ == "__main__":
    main()
