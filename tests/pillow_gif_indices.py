"""Decodes a single-image GIF with Pillow, for gif89a_test.

Usage: pillow_gif_indices.py IMAGE.gif INDICES

Writes the image's colour indices, row after row, to INDICES and prints two
lines: "WIDTH HEIGHT TRANSPARENT_INDEX" and the colour table as 256 six-digit
hexadecimal RGB values. Exits with 77 when Pillow is not installed.
"""
import pathlib
import sys

try:
    import PIL  # noqa: F401
except ImportError:
    sys.exit(77)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "support"))
from lumareel_support import pillow_first_frame  # noqa: E402


def main(gif_path, indices_path):
    image = pillow_first_frame(gif_path)
    with open(indices_path, "wb") as out:
        out.write(image["indices"])
    transparency = image["transparency"]
    print(image["width"], image["height"], -1 if transparency is None else transparency)
    print("".join("%06x" % colour for colour in image["palette"][:256]))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
