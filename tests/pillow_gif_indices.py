"""Decodes a single-image GIF with Pillow, for gif89a_test.

Usage: pillow_gif_indices.py IMAGE.gif INDICES

Writes the image's colour indices, row after row, to INDICES and prints two
lines: "WIDTH HEIGHT TRANSPARENT_INDEX" and the colour table as 256 six-digit
hexadecimal RGB values. Exits with 77 when Pillow is not installed.
"""
import sys

try:
    from PIL import Image
except ImportError:
    sys.exit(77)


def main(gif_path, indices_path):
    with Image.open(gif_path) as image:
        image.load()
        if image.mode == "L":
            # Pillow reads a GIF whose colour table is the identity gray ramp
            # as a gray image: the gray levels are then the indices.
            palette = [level for level in range(256) for _ in range(3)]
        elif image.mode == "P":
            palette = image.getpalette()
        else:
            sys.exit("unexpected image mode " + image.mode)
        transparency = image.info.get("transparency", -1)
        with open(indices_path, "wb") as out:
            out.write(image.tobytes())
    print(image.width, image.height, transparency)
    print("".join("%02x%02x%02x" % tuple(palette[i:i + 3]) for i in range(0, 768, 3)))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
