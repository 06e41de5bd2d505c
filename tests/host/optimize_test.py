"""End-to-end tests of lumareel-host --optimize: the optimised GIF of every
kind of content shows exactly what the plain GIF of the same frames shows at
every hundredth of a second, as giflib's frames composited by disposal and
as Pillow composes them; and a stop, a failure or a full disk while it is
made leaves the destination as the stop rule says.

Usage: optimize_test.py [GROUP...], with LUMAREEL_HOST naming the host.
"""
import os
import re
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from composited import giflib_timeline, pillow_timeline  # noqa: E402
from host_support import HOST, HostTestCase, StopTestCase, staged_leftovers  # noqa: E402
from lumareel_support import CLOSING_BYTES  # noqa: E402

WROTE = re.compile(r"^wrote 'out\.gif' \(([\d.]+ (KB|MB)|\d+ bytes?), optimised\) with ルマリール: (\d+) frames? of "
                   r"\d+x\d+ at [\d.]+ fps\n$")


def raw_frame(width, height, pixel):
    """rgbaf16le bytes of a frame whose pixel (x, y) is (gray, alpha), both
    0..1, premultiplied as the host hands frames on."""
    return b"".join(struct.pack("<4e", g * a, g * a, g * a, a)
                    for y in range(height) for x in range(width) for g, a in [pixel(x, y)])


def raw_clip(width, height, frames, pixel):
    return b"".join(raw_frame(width, height, lambda x, y, f=f: pixel(f, x, y)) for f in range(frames))


OPAQUE, CLEAR = 1.0, 0.0


def screen(f, x, y):
    if 8 + f <= x < 14 + f and 10 <= y < 16:
        return 0.2, OPAQUE
    if x == 50 and 30 <= y < 36 and f % 6 < 3:
        return 0.0, OPAQUE
    return (0.4 if y < 4 else 0.85), OPAQUE


def stripes(f, x, y):
    # Pixels turning transparent and opaque again as the stripes move.
    return ((x * 7 + y * 3 + f) % 97) / 97, (CLEAR if ((x + 3 * f) // 5) % 2 == 0 else OPAQUE)


def noise(f, x, y):
    return ((x * 7919 + y * 104729 + f * 1299709) % 251) / 251, OPAQUE


def with_transparent_frame(f, x, y):
    return (0.0, CLEAR) if f == 2 else ((x + y + f) / 40, OPAQUE)


def repeats(f, x, y):
    # Pictures a, a, a, b, b, a, c, c, c: repeats at the start, middle and end.
    picture = "aaabbaccc"[f]
    return {"a": (0.3, OPAQUE), "b": (0.6, OPAQUE if x != 3 else CLEAR), "c": (0.9, OPAQUE)}[picture]


class Content(HostTestCase):
    """The optimised GIF against the plain one, on a table of content."""

    CASES = [
        # name, size, frames, pixel, extra options
        ("still screen with small changes", (64, 40), 24, screen, ()),
        ("stripes turning transparent and opaque", (40, 20), 12, stripes, ()),
        ("noise", (32, 24), 8, noise, ()),
        ("a fully transparent frame", (20, 20), 5, with_transparent_frame, ()),
        ("identical frames at the start, middle and end", (8, 6), 9, repeats, ()),
        ("a single frame", (10, 10), 1, noise, ()),
        ("1x1 frames", (1, 1), 9, lambda f, x, y: ((0.5, OPAQUE) if f in (0, 1, 4, 8) else (0.0, CLEAR)), ()),
        ("65535x1 frames", (65535, 1), 3,
         lambda f, x, y: ((0.0, CLEAR) if f == 1 and 20000 < x < 30000 else ((x >> 8) / 256, OPAQUE)), ()),
        # 40000 hundredths a frame: three equal frames are 120000 together.
        ("delays that sum past 65535 when merged", (6, 4), 5,
         lambda f, x, y: ((0.5, OPAQUE) if f < 3 or x > 2 else (0.0, CLEAR)), ("--rate", "1/400")),
        # Few grays, high in the palette: a table cut to them.
        ("four light grays", (48, 24), 10,
         lambda f, x, y: ((1.0, OPAQUE) if 3 * f <= x < 3 * f + 6 and 8 <= y < 16
                          else ((0.8 if x < 24 else 0.9), OPAQUE) if y < 20 else (0.0, CLEAR)), ()),
        # Many grays first, then changes of two.
        ("many grays, then changes of two", (64, 48), 10,
         lambda f, x, y: (((1.0 if (x + y) % 2 else 0.05), OPAQUE) if f and 4 * f <= x < 4 * f + 24 and 10 <= y < 40
                          else (((x * 7 + y * 13) % 255) / 255, OPAQUE)), ()),
        # A title growing at the bottom over transparency, a dot blinking at
        # the top: what turns transparent lies far from what changes.
        ("a dot blinking far from a growing bar", (60, 40), 18,
         lambda f, x, y: ((0.7, OPAQUE) if y >= 30 and x < 4 * (f + 1)
                          else (1.0, OPAQUE) if (x, y) == (2, 2) and f % 6 < 3 else (0.0, CLEAR)), ()),
        # No transparent pixel anywhere, grays that fill a table all but one
        # entry: each frame leaves its unchanged pixels transparent under an
        # entry it does not draw, and the first frame has none (Pillow 9.4
        # takes the first frame's transparent index for every frame after).
        ("opaque, three grays and a box", (40, 24), 12,
         lambda f, x, y: ((0.25, OPAQUE) if 2 * f <= x < 2 * f + 6 and 8 <= y < 14
                          else ((0.5 if x < 20 else 0.75), OPAQUE)), ()),
    ]

    def check_same_pictures(self, args, stdin=b""):
        plain = self.run_host(*args, "plain.gif", stdin=stdin)
        result = self.run_host("-O", "-v", *args, "out.gif", stdin=stdin)
        wrote = WROTE.match(result.stdout.decode())
        self.assertIsNotNone(wrote, result.stdout)
        self.assertRegex(result.stderr.decode(),
                         r"lumareel-host: optimised: .* to .* \([\d.]+ %\), \d+ frames? stored as \d+\n")
        frames = int(plain.stdout.decode().split(": ")[1].split(" ")[0])
        self.assertEqual(int(wrote.group(3)), frames)
        with open(self.path("out.gif"), "rb") as file:
            optimised = file.read()
        self.assertTrue(optimised.endswith(CLOSING_BYTES))
        self.assertLessEqual(len(optimised), os.path.getsize(self.path("plain.gif")))
        for timeline in (giflib_timeline, pillow_timeline):
            want, got = timeline(self.path("plain.gif")), timeline(self.path("out.gif"))
            self.assertEqual(got[:3], want[:3], timeline.__name__)
            self.assertEqual([d for _, d in got[3]], [d for _, d in want[3]], timeline.__name__)
            self.assertTrue(got[3] == want[3], "%s: the pictures differ" % timeline.__name__)
        self.assertEqual(staged_leftovers(self.folder), [])

    def test_table(self):
        for name, (width, height), frames, pixel, extra in self.CASES:
            with self.subTest(name):
                self.check_same_pictures(["--input", "-", "--size", "%dx%d" % (width, height), *extra],
                                         raw_clip(width, height, frames, pixel))

    def test_builtin_animation(self):
        self.check_same_pictures(["--frames", "40"])

    def test_clips_made_with_ffmpeg(self):
        # PNG in MOV with alpha turning off and on; a clip at uneven times
        # resampled, whose repeated frames merge.
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=s=64x36:r=30:d=1,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':"
                    "b='b(X,Y)':a='if(gt(mod(X+T*60,32),16),255,0)'", "-c:v", "png", "alpha.mov")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=s=64x36:r=10:d=2", "-vf",
                    "setpts='(N/10+0.04*mod(N*7,3))/TB'", "-fps_mode", "vfr", "uneven.mp4")
        self.check_same_pictures(["-i", "alpha.mov"])
        self.check_same_pictures(["-i", "uneven.mp4", "--fps", "30"])

    def test_to_standard_output(self):
        # '-O -o -' sends out the same optimised GIF that '-O out.gif' writes.
        self.run_host("-O", "--frames", "40", "out.gif")
        result = self.run_host("-O", "--frames", "40", "-o", "-")
        with open(self.path("out.gif"), "rb") as file:
            self.assertEqual(result.stdout, file.read())
        self.assertRegex(result.stderr.decode(), r"^lumareel-host: wrote standard output \([\d.]+ (KB|bytes?), "
                                                 r"optimised\) with ")
        self.assertEqual(staged_leftovers(self.folder), [])

    def test_without_the_option_the_gif_is_as_before(self):
        self.run_host("--frames", "10", "a.gif")
        self.run_host("--frames", "10", "b.gif")
        with open(self.path("a.gif"), "rb") as a, open(self.path("b.gif"), "rb") as b:
            self.assertEqual(a.read(), b.read())


class Stops(StopTestCase):
    """A stop or a full disk while the GIF is optimised."""

    def run_stopped_at(self, delay, old):
        if old is not None:
            self.write("out.gif", old)
        process = self.start("-O", "--frames", "120", "--size", "640x360", "out.gif")
        time.sleep(delay)
        process.send_signal(signal.SIGINT)
        status, stderr = self.finish(process, within=60)
        self.assertEqual(staged_leftovers(self.folder), [])
        lines = [line for line in stderr.splitlines() if line and line != self.NOTICE]
        if status == 0:
            self.assertEqual(lines, [])
            return "complete"
        self.assertEqual(len(lines), 1, stderr)
        kept = self.KEPT.match(lines[0])
        if kept:
            self.assertIsNone(old, "a stopped export replaced an existing GIF")
            frames = self.kept_frames(kept)
            # The kept GIF shows the first frames of the whole export.
            self.run_host("--frames", str(frames), "--size", "640x360", "plain.gif")
            self.assertEqual(giflib_timeline(self.path("out.gif")), giflib_timeline(self.path("plain.gif")))
            return "kept"
        self.assertRegex(lines[0], self.LEFT)
        if old is None:
            self.assertFalse(os.path.exists(self.path("out.gif")))
        else:
            with open(self.path("out.gif"), "rb") as file:
                self.assertEqual(file.read(), old)
        return "left"

    def test_stop_at_every_stage(self):
        # Stops spread over the export, its optimisation and the move.
        outcomes = set()
        for step in range(12):
            for old in (None, self.OLD_GIF):
                with self.subTest(delay=step, old=old is not None):
                    outcomes.add(self.run_stopped_at(0.05 + step * 0.12, old))
                    for name in os.listdir(self.folder):
                        os.remove(self.path(name))
        self.assertIn("left", outcomes)

    def optimised_output_open(self, process):
        """Whether the host has the optimised GIF's unnamed staged file open
        beside out.gif (the plain GIF is staged in its private folder)."""
        folder = os.path.realpath(self.folder)
        return any(link.startswith(folder + "/#") and link.endswith(" (deleted)")
                   for link in self.open_files(process).values())

    def test_stop_while_optimising(self):
        # The plain GIF is complete in the host's private folder and the
        # optimised one is being written beside the destination.
        os.mkdir(self.path("tmp"))
        env = dict(os.environ, TMPDIR=self.path("tmp"))
        for old in (None, self.OLD_GIF):
            with self.subTest(old=old is not None):
                if old is not None:
                    self.write("out.gif", old)
                process = self.start("-O", "--frames", "60", "--size", "1920x1080", "out.gif", env=env)
                while not self.optimised_output_open(process):
                    self.assertIsNone(process.poll(), "the host ended before it optimised")
                    time.sleep(0.001)
                process.send_signal(signal.SIGINT)
                status, stderr = self.finish(process, within=60)
                self.assertEqual(status, 130, stderr)
                self.assertEqual(staged_leftovers(self.folder), [])
                self.assertEqual(os.listdir(self.path("tmp")), [])
                if old is None:
                    kept = self.KEPT.match(stderr.strip())
                    self.assertIsNotNone(kept, stderr)
                    self.run_host("--frames", str(self.kept_frames(kept)), "--size", "1920x1080", "plain.gif")
                    self.assertEqual(giflib_timeline(self.path("out.gif")), giflib_timeline(self.path("plain.gif")))
                else:
                    self.assertRegex(stderr.strip(), self.LEFT)
                    with open(self.path("out.gif"), "rb") as file:
                        self.assertEqual(file.read(), old)
                for name in os.listdir(self.folder):
                    if name != "tmp":
                        os.remove(self.path(name))

    def test_a_stop_in_the_export_keeps_the_frames_optimised(self):
        # Stopped while the plug-in still writes its plain GIF (in the
        # host's private folder, at least one frame of it done): at a new
        # path the frames done are kept optimised, the very bytes an
        # export of that many frames with -O makes.
        os.mkdir(self.path("tmp"))
        env = dict(os.environ, TMPDIR=self.path("tmp"))
        # The plug-in's staged file in the host's private folder: unnamed,
        # or named so. Only there: a sanitiser's runtime keeps unnamed files
        # of its own in $TMPDIR too (tsan.rodata.N), which are there before
        # the host has set up its handling of Ctrl-C.
        staged = re.compile(r"^%s/lumareel-host-[^/]+/([^/]* \(deleted\)|\.[^/]*\.lumareel-[^/]*)$"
                            % re.escape(os.path.realpath(self.path("tmp"))))
        process = self.start("-O", "--frames", "60", "--size", "1920x1080", "out.gif", env=env)
        for _ in range(20000):
            self.assertIsNone(process.poll(), "the host ended before the plug-in wrote a frame")
            sizes = []
            for descriptor, link in self.open_files(process).items():
                try:
                    if staged.search(link):
                        sizes.append(os.stat(descriptor).st_size)
                except OSError:
                    pass
            if any(size > 100000 for size in sizes):
                break
            time.sleep(0.001)
        process.send_signal(signal.SIGINT)
        status, stderr = self.finish(process, within=60)
        self.assertEqual(status, 130, stderr)
        kept = self.KEPT.match(stderr.strip())
        self.assertIsNotNone(kept, stderr)
        frames = self.kept_frames(kept)
        self.assertLess(frames, 60)
        self.run_host("-O", "--frames", str(frames), "--size", "1920x1080", "whole.gif")
        with open(self.path("out.gif"), "rb") as kept_gif, open(self.path("whole.gif"), "rb") as whole:
            self.assertEqual(kept_gif.read(), whole.read())
        self.assertEqual(staged_leftovers(self.folder), [])
        self.assertEqual(os.listdir(self.path("tmp")), [])

    def test_full_file_system_while_optimising(self):
        # Room beside the output for half the plain GIF of noise, so not for
        # its optimised copy, which is about as large; the plain GIF goes to
        # the temporary folder, elsewhere.
        self.skip_without_private_mounts()
        self.write("noise.raw", raw_clip(64, 64, 30, noise))
        self.run_host("--input", "noise.raw", "--size", "64x64", "plain.gif")
        room = os.path.getsize(self.path("plain.gif")) // 2 // 4096 * 4096
        self.write("old.gif", self.OLD_GIF)
        for old in (True, False):
            with self.subTest(old=old):
                os.mkdir(self.path("small"))
                script = ('mount -t tmpfs -o size=%d tmpfs small && %s'
                          '"$0" -O --input noise.raw --size 64x64 small/out.gif; echo "status $?"; '
                          'cat small/out.gif > kept.gif 2>/dev/null; ls -A small > listing'
                          % (room, "cp old.gif small/out.gif && " if old else ""))
                result = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, HOST],
                                        capture_output=True, cwd=self.folder, timeout=120)
                self.assertIn(b"status 1\n", result.stdout, result.stderr)
                left = "'small/out.gif' was left as it was" if old else "no GIF was written"
                self.assertRegex(result.stderr.decode(), r"^lumareel-host: writing the optimised GIF failed: "
                                                         r"No space left on device; %s\n$" % left)
                with open(self.path("kept.gif"), "rb") as file:
                    self.assertEqual(file.read(), self.OLD_GIF if old else b"")
                with open(self.path("listing")) as file:
                    self.assertEqual(file.read(), "out.gif\n" if old else "")
                os.rmdir(self.path("small"))

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
