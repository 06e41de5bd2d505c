"""End-to-end tests of lumareel-host with lumareel.dir2, the reference host's
frames: raw frames, mapped and cut short, and sides past 32767.

host_support.py says how they run.
"""

import os
import random
import signal
import sys
import time
import unittest

from host_support import (HostTestCase, StopTestCase, expected_delays, fast_rate_warning, gray_index, half,
                          pack_frame, staged_leftovers)


# ---------------------------------------------------------------------------

class RawFrames(HostTestCase):
    """Raw rgbaf16le frames, from a file and from standard input."""

    WIDTH, HEIGHT = 4, 3
    NAN = float("nan")
    # Three frames of 4x3 premultiplied pixels, each chosen for what the
    # plug-in does with it.
    FRAMES = [
        [(1, 1, 1, 1), (0.5, 0.5, 0.5, 1), (0.25, 0.25, 0.25, 0.5), (1, 0, 0, 1),
         (0, 1, 0, 1), (0, 0, 1, 1), (0, 0, 0, 1), (2, 2, 2, 1),
         (0.7, 0.1, 0.9, 0), (1, 1, 1, -0.5), (NAN, 0.5, 0.5, 1), (1.5, 0, 0, 1)],
        [(0.1, 0.2, 0.3, 0.4), (0, 0, 0, 0), (0.001, 0.002, 0.003, 0.004), (0.5, 0.25, 0.125, 0.75),
         (1, 1, 1, NAN), (0.3, 0.3, 0.3, 1), (-1, -1, -1, 1), (0.2, 0.4, 0.6, 0.6),
         (1e-7, 1e-7, 1e-7, 6e-8), (65504, 0, 0, 1), (0.9, 0.9, 0.9, 0.95), (0.05, 0.05, 0.05, 0.1)],
        [(i / 16, (11 - i) / 16, i / 24, (i + 1) / 12) for i in range(12)],
    ]

    def raw_bytes(self, frames=None):
        return b"".join(pack_frame(frame) for frame in (frames or self.FRAMES))

    def expected_frames(self, straighten, frames=None):
        return [bytes(gray_index(*(half(v) for v in pixel), straighten) for pixel in frame)
                for frame in (frames or self.FRAMES)]

    def test_raw_file_gives_exact_indices(self):
        raw = self.write("frames.raw", self.raw_bytes())
        for straighten in (True, False):
            with self.subTest(straighten=straighten):
                args = ["--input", raw, "--size", "4x3", "--rate", "24"]
                gif = self.export(*args, *([] if straighten else ["--no-straighten"]))
                self.assertEqual(gif.size, (4, 3))
                self.assertEqual(gif.frames, self.expected_frames(straighten))
                self.assert_delays(gif, [4, 4, 4])
        # The named cases of the first frame, as grays.
        self.assertEqual(list(self.expected_frames(True)[0]), [255, 128, 128, 76, 150, 29, 1, 255, 0, 0, 1, 114])
        self.assertEqual(list(self.expected_frames(False)[0])[:3], [255, 128, 64])

    def test_standard_input(self):
        cases = [
            ("read to its end first", [], 3),
            ("read as it comes", ["--frames", "3"], 3),
            ("only the first two frames", ["--frames", "2"], 2),
        ]
        for name, args, count in cases:
            with self.subTest(name):
                gif = self.export("--input", "-", "--size", "4x3", *args, stdin=self.raw_bytes())
                self.assertEqual(gif.frames, self.expected_frames(True)[:count])
                self.assert_delays(gif, expected_delays(30000, 1001, count))

    def test_frames_option_on_a_file(self):
        raw = self.write("frames.raw", self.raw_bytes())
        for limit, count in (("1", 1), ("2", 2), ("3", 3), ("1000", 3)):
            with self.subTest(limit=limit):
                gif = self.export("--input", raw, "--size", "4x3", "--frames", limit)
                self.assertEqual(gif.frames, self.expected_frames(True)[:count])

    def test_rates(self):
        frames = [self.FRAMES[i % 3] for i in range(24)]
        raw = self.write("frames.raw", self.raw_bytes(frames))
        cases = [
            ("24", expected_delays(24, 1, 24)),
            ("240000/10000", expected_delays(24, 1, 24)),
            ("60", [1, 2, 2] * 8),
            ("30000/1001", expected_delays(30000, 1001, 24)),
            ("1", [100] * 24),
            ("100", [1] * 24),
            ("1000", [0] * 9 + [1] + [0] * 9 + [1] + [0] * 4),
        ]
        self.assertEqual(expected_delays(24, 1, 6), [4, 4, 4, 4, 4, 5])
        for rate, delays in cases:
            with self.subTest(rate=rate):
                fast = [fast_rate_warning(rate)] if int(rate.split("/")[0]) > 50 * int((rate + "/1").split("/")[1]) else []
                gif = self.export("--input", raw, "--size", "4x3", "--rate", rate, warnings=fast)
                self.assert_delays(gif, delays)
                self.assertEqual(gif.frames, self.expected_frames(True, frames))


class MappedStops(StopTestCase):
    """A stop during an export of a raw file, whose frames are mapped and
    handed to the plug-in in place: the prefetcher, which may be mapping the
    next frame, is done with the file before the export's end is judged
    (the tsan stage runs these under ThreadSanitizer)."""

    def wait_for_export(self, process):
        """Waits until the export has staged its output."""
        for _ in range(3000):
            if staged_leftovers(self.folder) or process.poll() is not None:
                return
            time.sleep(0.01)
        self.fail("the export did not begin")

    def test_stops_at_random_moments(self):
        frames = 300
        with open(self.path("in.raw"), "wb") as file:
            file.truncate(frames * 320 * 180 * 8)  # sparse zeros
        rng = random.Random(28)
        for run in range(12):
            number = rng.choice((signal.SIGTERM, signal.SIGINT))
            delay = rng.uniform(0, 0.4)
            with self.subTest(run=run, signal=number.name, delay=delay):
                if os.path.exists(self.path("out.gif")):
                    os.remove(self.path("out.gif"))
                process = self.start("-i", "in.raw", "--size", "320x180", "out.gif")
                self.wait_for_export(process)
                time.sleep(delay)
                process.send_signal(number)
                status, stderr = self.finish(process, within=120)
                self.assertIn(status, (0, 128 + number), stderr)
                self.assert_outcome(status, stderr, None, complete_frames=frames)


class LargeSides(HostTestCase):
    """A side past 32767 pixels, which some decoders refuse: written all the
    same, as a GIF may hold up to 65535, and warned of."""

    def test_sides_around_32768(self):
        refused = ("a GIF of %s has a side of more than 32767 pixels, which some decoders (Chromium's among them) "
                   "refuse to show")
        for size in ("32767x2", "32768x2", "2x32768", "65535x1"):
            width, height = (int(side) for side in size.split("x"))
            with self.subTest(size=size):
                warnings = [refused % size] if max(width, height) > 32767 else []
                gif = self.export("--size", size, "--frames", "2", warnings=warnings)
                self.assertEqual(gif.size, (width, height))
                self.assertEqual(len(gif.frames), 2)
                # Raw frames of that size, every pixel transparent.
                self.write("in.raw", bytes(width * height * 8))
                gif = self.export("--input", "in.raw", "--size", size, warnings=warnings)
                self.assertEqual(gif.frames, [bytes(width * height)])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
