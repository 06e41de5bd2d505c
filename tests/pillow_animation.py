"""Decodes an animated GIF with Pillow, as a viewer would show it.

Usage: pillow_animation.py ANIMATION.gif

Prints "WIDTH HEIGHT LOOP FRAMES" (LOOP is -1 when the file has no loop
block), then one line per frame: its duration in milliseconds and its
pixels as RGBA, in hexadecimal. Exits with 77 when Pillow is not installed.
"""
import sys

try:
    from PIL import Image, ImageSequence
except ImportError:
    sys.exit(77)


def main(path):
    with Image.open(path) as animation:
        frames = [(frame.info.get("duration", 0), frame.convert("RGBA").tobytes().hex())
                  for frame in ImageSequence.Iterator(animation)]
        loop = animation.info.get("loop", -1)
        print(animation.width, animation.height, loop, len(frames))
    for duration, pixels in frames:
        print(duration, pixels)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
