"""Decodes the animations plugin_test.exe exported through the Windows
plug-in and demands exactly what the export promises: the gray indices of
every frame (computed here from the frames the host served, with the same
single-precision arithmetic), the delays, the loop count, transparency,
disposal, the comment block and the trailer.

Usage: check_exports.py DIR   (DIR holds NAME.json, NAME.frames and the GIFs)
"""
import json
import pathlib
import struct
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
import lumareel_support  # noqa: E402
from lumareel_support import CLOSING_BYTES, GRAY_PALETTE, expected_delays, gray_index, widen  # noqa: E402


def expected_indices(halves, straighten):
    """The indices of a frame given as its binary16 values, four a pixel."""
    return bytes(gray_index(*(widen(h) for h in halves[i:i + 4]), straighten) for i in range(0, len(halves), 4))


# Exports whose delays must add up to a known running time.
KNOWN_TOTALS = {
    "rate_120000_1001": 500,  # 600 frames at 119.88 fps
    "rate_1000000_1": 1,  # 10,000 frames at 10^6 fps
    "rate_30000_1001": 1001,  # 300 frames at 29.97 fps
    "rate_240000_10000": 104,  # 25 frames at 24 fps
}


def check(record_path):
    record = json.loads(record_path.read_text())
    directory = record_path.parent
    gif_path = directory / record["gif"]
    problems = []
    if not record["returned"]:
        problems.append("export_animation returned false")
    written = record["frame_count"] if record["abort_at"] < 0 else min(record["abort_at"], record["frame_count"])
    written = max(0, written)
    if written == 0:
        # An export that ends before its first frame writes no file.
        if gif_path.exists():
            problems.append("an export of no frames left a file of %d bytes" % gif_path.stat().st_size)
        return problems
    data = gif_path.read_bytes()
    width, height = record["width"], record["height"]
    raw = (directory / record["frames"]).read_bytes()
    halves = struct.unpack("<%dH" % (len(raw) // 2), raw)
    per_frame = width * height * 4
    distinct = [halves[k * per_frame:(k + 1) * per_frame] for k in range(record["distinct_frames"])]

    if not data.endswith(CLOSING_BYTES):
        problems.append("the file does not end with the ZPH comment block and the trailer")

    expected_frames = [expected_indices(distinct[i % len(distinct)], record["straighten"]) for i in range(written)]
    if record["hand_indices"] is not None and list(expected_frames[0]) != record["hand_indices"]:
        problems.append("the reference quantisation disagrees with the indices worked out by hand")
    delays = expected_delays(record["rate"], record["scale"], written)
    total = KNOWN_TOTALS.get(record_path.stem)
    if total is not None and sum(delays) != total:
        problems.append("the delays add up to %d, not %d" % (sum(delays), total))
    loop = record["repeat"] & 0xFFFF

    # The header and loop block, byte for byte.
    header = b"GIF89a" + struct.pack("<HH", width, height)
    if data[:10] != header or data[10] & 0x87 != 0x87:
        problems.append("header or screen descriptor differs")
    if data[781:800] != b"\x21\xFF\x0BNETSCAPE2.0\x03\x01" + struct.pack("<H", loop) + b"\x00":
        problems.append("the loop block at 781 differs")

    decoded = lumareel_support.giflib_decode(gif_path)
    if decoded["global_colours"] != GRAY_PALETTE:
        problems.append("giflib: global colour table is not the gray palette")
    if decoded["loop_count"] != loop:
        problems.append("giflib: loop count %r, want %d" % (decoded["loop_count"], loop))
    if decoded["comments"] != [b"ZPH"]:
        problems.append("giflib: comments %r" % decoded["comments"])
    if len(decoded["frames"]) != written:
        problems.append("giflib: %d frames, want %d" % (len(decoded["frames"]), written))
    for i, (frame, want) in enumerate(zip(decoded["frames"], expected_frames)):
        where = "giflib frame %d: " % i
        if (frame["left"], frame["top"], frame["width"], frame["height"]) != (0, 0, width, height):
            problems.append(where + "placed or sized wrongly")
        if frame["local_colours"] is not None:
            problems.append(where + "has a local colour table")
        if frame["indices"] != want:
            bad = sum(1 for a, b in zip(frame["indices"], want) if a != b)
            problems.append(where + "%d of %d indices differ" % (bad, len(want)))
        if (frame["delay"], frame["disposal"], frame["transparent"]) != (delays[i], 2, 0):
            problems.append(where + "delay, disposal, transparent = %r, %r, %r; want %d, 2, 0"
                            % (frame["delay"], frame["disposal"], frame["transparent"], delays[i]))

    pillow = lumareel_support.pillow_first_frame(gif_path)
    if pillow["indices"] != expected_frames[0]:
        problems.append("Pillow: first frame's indices differ")
    if pillow["frames"] != written:
        problems.append("Pillow: %d frames" % pillow["frames"])
    if pillow["loop"] != loop:
        problems.append("Pillow: loop %r, want %d" % (pillow["loop"], loop))
    if pillow["transparency"] != 0:
        problems.append("Pillow: transparency %r" % pillow["transparency"])

    times = lumareel_support.ffprobe_frames(gif_path)
    if len(times) != written:
        problems.append("ffprobe: %d frames, want %d" % (len(times), written))
    elif all(d >= 2 for d in delays):  # ffmpeg replaces shorter delays with its own default
        starts = [sum(delays[:i]) for i in range(written)]
        if times != starts:
            problems.append("ffprobe: frame times %r, want %r" % (times, starts))
    return problems


def main(directory):
    records = sorted(pathlib.Path(directory).glob("*.json"))
    if not records:
        print("no exports described in %s" % directory)
    return lumareel_support.report(records, check, lambda record: record.stem)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
