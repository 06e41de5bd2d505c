"""The README's picture of the settings dialog, docs/dialog.png, shows the
dialog as a user sees it (scripts/dialog-screenshot.sh makes it): the window
active, its caption in the active caption's colour rather than the inactive
gray, and the close button's cross drawn from the Marlett font, not the
letter "r" that stands for it when no Marlett font is installed.

Usage: docs_test.py DIALOG_PNG
"""
import sys
import unittest

from PIL import Image

PICTURE = None


class DialogPicture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = Image.open(PICTURE).convert("RGB")

    def test_caption_is_active(self):
        # Wine's classic colours: the active caption runs from dark blue,
        # the inactive one is gray (128, 128, 128).
        red, green, blue = self.image.getpixel((6, 8))
        self.assertGreater(blue, red + 40, (red, green, blue))

    def test_close_button_shows_a_cross(self):
        # The dark pixels of the caption's close button, at its right end.
        width = self.image.width
        dark = {(x, y) for y in range(2, 20) for x in range(width - 24, width - 2)
                if sum(self.image.getpixel((x, y))) < 200}
        self.assertGreater(len(dark), 6, "no glyph on the close button")
        left, right = min(x for x, _ in dark), max(x for x, _ in dark)
        top, bottom = min(y for _, y in dark), max(y for _, y in dark)
        # A cross is as wide as it is high and the same mirrored left to
        # right; an "r" is neither.
        self.assertLessEqual(abs((right - left) - (bottom - top)), 1, (left, right, top, bottom))
        mirrored = {(left + right - x, y) for x, y in dark}
        self.assertGreaterEqual(len(dark & mirrored), 0.9 * len(dark))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    PICTURE = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
