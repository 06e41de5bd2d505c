#!/usr/bin/env python3
"""Converting a clip: `lumareel-host -q --input CLIP out.gif` against ffmpeg's
own gray GIF (`ffmpeg -i CLIP -vf format=gray out.gif`), on clips made here
with ffmpeg, in interleaved rounds. Prints, per clip, the median seconds of
each, the ratio (the median of the per-round ratios, with the lowest and
highest) and where a frame's time goes. See bench/README.md."""

import argparse
import os
import resource
import shlex
import statistics
import subprocess
import sys
import time

# The clips: (name, ffmpeg's input arguments, encoder arguments, file name
# extension). {w}x{h}, {s} (seconds) and {r} (rate) are filled in.
KINDS = {
    # A moving test pattern, clean, in H.264 (yuv420p, 8 bits).
    "clean": (["-f", "lavfi", "-i", "testsrc2=size={w}x{h}:rate={r}:duration={s}"],
              ["-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p"], "mp4"),
    # The same with sensor-like noise, new in every frame, slightly blurred,
    # as camera footage is; H.264.
    "noise": (["-f", "lavfi", "-i",
               "testsrc2=size={w}x{h}:rate={r}:duration={s},noise=alls=14:allf=t+u,gblur=sigma=0.6"],
              ["-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p"], "mp4"),
    # A title-like overlay with alpha: a test pattern of half the size
    # sliding over transparency, in QuickTime Animation (argb, 8 bits), as
    # editors export overlays.
    "alpha": (["-f", "lavfi", "-i", "color=c=black@0:size={w}x{h}:rate={r}:duration={s},format=rgba[bg];"
               "testsrc2=size={hw}x{hh}:rate={r}:duration={s},format=rgba[fg];"
               "[bg][fg]overlay=x='t*{w}/{s}/2':y={h}/4:format=auto:shortest=1"],
              ["-c:v", "qtrle", "-pix_fmt", "argb"], "mov"),
}
SIZES = {"360p": (640, 360), "1080p": (1920, 1080)}
RATE = "30000/1001"


def make_clip(work, kind, size, seconds):
    width, height = SIZES[size]
    source, encoder, extension = KINDS[kind]
    path = os.path.join(work, "%s-%s-%gs.%s" % (kind, size, seconds, extension))
    if not os.path.exists(path):
        fill = dict(w=width, h=height, hw=width // 2, hh=height // 2, s=seconds, r=RATE)
        arguments = [a.format(**fill) for a in source]
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", *arguments, *encoder, path + ".part." + extension],
                       check=True)
        os.replace(path + ".part." + extension, path)
    return path


def timed(command, **kwargs):
    """Wall seconds and CPU seconds (user + system, with the children's) of `command`."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(command, check=True, **kwargs)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def frame_count(clip):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_packets", "-of", "csv=p=0", clip], capture_output=True, text=True,
                         check=True).stdout
    return int(out.strip().split(",")[0])


def decoder_command(host, clip, work):
    """The ffmpeg command line the host runs for `clip`, from its -v."""
    gif = os.path.join(work, "probe.gif")
    result = subprocess.run([host, "-v", "--frames", "1", "--input", clip, "--force", gif], capture_output=True,
                            text=True, check=True)
    for line in result.stderr.splitlines():
        if line.startswith("lumareel-host: running ffmpeg "):
            command = shlex.split(line[len("lumareel-host: running "):])
            at = command.index("-frames:v")  # the one frame asked for here
            return command[:at] + command[at + 2:]
    raise RuntimeError("no ffmpeg command in: " + result.stderr)


def widening_ms(build, width, height, deep, opaque):
    """Milliseconds of CPU the host takes to widen one frame, on one thread,
    from bench_host_frames (Google Benchmark), when it is built."""
    program = os.path.join(build, "bench_host_frames")
    if not os.path.exists(program):
        return None
    name = "widen_rgba64" if deep else "widen_rgba8"
    result = subprocess.run([program, "--benchmark_filter=^%s/%d/%d/%d$" % (name, width, height, opaque),
                             "--benchmark_format=csv"], capture_output=True, text=True, check=True)
    for line in result.stdout.splitlines():
        if line.startswith('"%s/' % name):
            fields = line.split(",")
            return float(fields[3])  # cpu_time, in milliseconds
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default="build/native", help="the build with lumareel-host and lumareel.dir2")
    parser.add_argument("--before", help="another build whose host joins the same rounds")
    parser.add_argument("--work", default="/tmp/lumareel-convert")
    parser.add_argument("--kinds", default="clean,noise,alpha")
    parser.add_argument("--sizes", default="360p,1080p")
    parser.add_argument("--seconds", default="360p=10,1080p=3", help="clip length per size")
    parser.add_argument("--repeat", type=int, default=3, help="interleaved rounds (0: none)")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    seconds = dict((k, float(v)) for k, v in (item.split("=") for item in args.seconds.split(",")))
    hosts = [("lumareel", os.path.join(args.build, "lumareel-host"))]
    if args.before:
        hosts.append(("before", os.path.join(args.before, "lumareel-host")))
    clips = [(kind, size, make_clip(args.work, kind, size, seconds[size]))
             for size in args.sizes.split(",") for kind in args.kinds.split(",")]
    out = os.path.join(args.work, "out.gif")
    load_at_start = os.getloadavg()

    times = {}  # (clip, tool) -> [wall seconds]
    for round_number in range(args.repeat):
        for kind, size, clip in clips:
            tools = [(name, [host, "-q", "--force", "--input", clip, out]) for name, host in hosts]
            tools.append(("ffmpeg", ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clip, "-vf", "format=gray",
                                     out]))
            # Interleaved, and the order turned every round.
            if round_number % 2:
                tools.reverse()
            for name, command in tools:
                times.setdefault((clip, name), []).append(timed(command)[0])
            print("round %d: %s %s done" % (round_number + 1, kind, size), file=sys.stderr)

    print("load average (1, 5, 15 min) at the start %.2f %.2f %.2f, at the end %.2f %.2f %.2f, %d cores" %
          (*load_at_start, *os.getloadavg(), os.cpu_count()))
    print()
    if args.repeat > 0:  # --repeat 0: only where the time goes
        print("| clip | frames | %s | ffmpeg gray GIF | ratio median (lowest–highest) |" %
              " | ".join("%s-host s" % name for name, _ in hosts))
        print("|---|---:|" + "---:|" * len(hosts) + "---:|---|")
        for kind, size, clip in clips:
            ffmpeg = times[(clip, "ffmpeg")]
            cells = []
            for name, _ in hosts:
                ratios = [a / b for a, b in zip(times[(clip, name)], ffmpeg)]
                cells.append("%s %.2f (%.2f–%.2f)" % (name, statistics.median(ratios), min(ratios), max(ratios)))
            print("| %s %s | %d | %s | %.2f | %s |" %
                  (kind, size, frame_count(clip),
                   " | ".join("%.2f" % statistics.median(times[(clip, name)]) for name, _ in hosts),
                   statistics.median(ffmpeg), "; ".join(cells)))

    # Where a frame's time goes, for the first host: ffmpeg decoding to the
    # host's pixels alone, the host's widening, and the whole conversion.
    print()
    print("| clip | whole ms/frame (CPU) | ffmpeg decoding alone ms/frame (CPU) | widening ms/frame (1 thread) | "
          "pixels from ffmpeg |")
    print("|---|---:|---:|---:|---|")
    host = hosts[0][1]
    for kind, size, clip in clips:
        frames = frame_count(clip)
        decoder = decoder_command(host, clip, args.work)
        with open(os.devnull, "wb") as null:
            decode_wall, decode_cpu = timed(decoder, stdout=null, stderr=null)
        whole_wall, whole_cpu = timed([host, "-q", "--force", "--input", clip, out])
        pixels = decoder[decoder.index("-pix_fmt") + 1]
        width, height = SIZES[size]
        widen = widening_ms(args.build, width, height, pixels == "rgba64le", kind != "alpha")
        print("| %s %s | %.1f (%.1f) | %.1f (%.1f) | %s | %s |" %
              (kind, size, 1000 * whole_wall / frames, 1000 * whole_cpu / frames, 1000 * decode_wall / frames,
               1000 * decode_cpu / frames, "%.2f" % widen if widen is not None else "-", pixels))


if __name__ == "__main__":
    main()
