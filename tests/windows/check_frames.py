"""Decodes the single-frame streams platform_test.exe saved through GDI+ and
demands exactly the indices it gave the encoder.

Usage: check_frames.py DIR   (DIR holds gdiplus_N.gif with gdiplus_N.idx)
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
import lumareel_support  # noqa: E402

GRAY_PALETTE = lumareel_support.GRAY_PALETTE


def check(gif_path):
    expected = gif_path.with_suffix(".idx").read_bytes()
    problems = []
    layout = gif_path.read_bytes()
    if layout[781:784] != b"\x21\xF9\x04" or layout[787] != 0:
        problems.append("no graphic control extension naming index 0 at 781")

    decoded = lumareel_support.giflib_decode(gif_path)
    if decoded["global_colours"] != GRAY_PALETTE:
        problems.append("giflib: global colour table is not the gray palette")
    if len(decoded["frames"]) != 1:
        problems.append("giflib: %d images" % len(decoded["frames"]))
    else:
        frame = decoded["frames"][0]
        if frame["local_colours"] is not None:
            problems.append("giflib: the image has a local colour table")
        if frame["transparent"] != 0:
            problems.append("giflib: transparent index %r" % frame["transparent"])
        if frame["indices"] != expected:
            problems.append("giflib: indices differ")

    pillow = lumareel_support.pillow_first_frame(gif_path)
    if pillow["indices"] != expected:
        problems.append("Pillow: indices differ")
    if pillow["transparency"] != 0:
        problems.append("Pillow: transparency %r" % pillow["transparency"])
    if pillow["palette"][:256] != GRAY_PALETTE:
        problems.append("Pillow: palette is not the gray palette")
    return problems


def main(directory):
    gifs = sorted(pathlib.Path(directory).glob("gdiplus_*.gif"))
    if not gifs:
        print("no GDI+ streams in %s" % directory)
    return lumareel_support.report(gifs, check, lambda gif: gif.name)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
