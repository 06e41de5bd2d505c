"""End-to-end tests of lumareel-host with lumareel.dir2.

Each test runs the host binary, as a user would, and decodes the GIF it
wrote with decoders nobody here wrote: ffprobe for the frame count and the
frame durations, Pillow for the loop count, the transparent index and every
pixel's colour index.

Usage: host_test.py [GROUP...], with LUMAREEL_HOST naming the host binary
and LUMAREEL_BASH_COMPLETION the completion script the build made; ctest
runs one group (a TestCase class below) at a time.
"""

import fcntl
import json
import os
import pty
import random
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import tty
import time
import unittest

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from lumareel_support import (CLOSING_BYTES, DecodedGif, ScratchFolderCase, expected_delays, f32,  # noqa: E402
                              gray_index, half)

HOST = os.environ.get("LUMAREEL_HOST", "")

# The host shows the plug-in's Japanese name under a UTF-8 locale, and its
# ASCII name under any other; the tests run under a UTF-8 one unless they
# say otherwise.
os.environ["LC_ALL"] = "C.UTF-8"

# ---------------------------------------------------------------------------
# Frames for the host, and what it says of them. The plug-in's own
# arithmetic (gray_index, expected_delays) is in support/lumareel_support.py.

def premultiplied_half(rgba64):
    """A straight-alpha pixel of 16-bit channels as the host hands it on:
    each channel over 65535 in single precision, colours times alpha,
    narrowed to half precision."""
    red, green, blue, alpha = (f32(channel / 65535.0) for channel in rgba64)
    return (half(f32(red * alpha)), half(f32(green * alpha)), half(f32(blue * alpha)), half(alpha))


def stored_pixel_format(clip, before=()):
    """ffprobe's name for the pixel format of the clip's first video stream;
    of `before`, only an image sequence's -start_number matters."""
    numbering = []
    if "-start_number" in before:
        at = list(before).index("-start_number")
        numbering = list(before[at:at + 2])
    probe = subprocess.run(["ffprobe", "-v", "error", *numbering, "-select_streams", "v:0", "-show_entries",
                            "stream=pix_fmt", "-of", "json", "-i", clip],
                           capture_output=True, check=True, text=True, timeout=60).stdout
    return json.loads(probe)["streams"][0]["pix_fmt"]


_PIXEL_FORMAT_DEPTHS = {}


def pixel_format_depth(name):
    """The most bits in any channel of ffmpeg's pixel format `name`, from
    ffmpeg's own table of its formats."""
    if not _PIXEL_FORMAT_DEPTHS:
        table = json.loads(subprocess.run(["ffprobe", "-v", "error", "-show_pixel_formats", "-of", "json"],
                                          capture_output=True, check=True, text=True, timeout=60).stdout)
        for entry in table["pixel_formats"]:
            _PIXEL_FORMAT_DEPTHS[entry["name"]] = max([c["bit_depth"] for c in entry.get("components", [])] or [16])
    return _PIXEL_FORMAT_DEPTHS.get(name, 16)


def read_terminal(controller):
    """Everything a pseudo-terminal shows until its other side closes."""
    shown = b""
    while True:
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # the terminal's other side has closed
            return shown
        if not chunk:
            return shown
        shown += chunk


def pack_frame(pixels):
    """rgbaf16le bytes of a frame given as a flat list of (r, g, b, a)."""
    return b"".join(struct.pack("<4e", *pixel) for pixel in pixels)


def fast_rate_warning(fps):
    """The warning for a rate above 50 frames per second."""
    return ("at %s fps some delays are below 2 hundredths of a second, which browsers play as 10 "
            "(the GIF then runs slower); use --fps 50 or lower" % fps)


# ---------------------------------------------------------------------------
# Reading the GIFs back (DecodedGif: support/lumareel_support.py).

def flat_stretches(row, least=8):
    """The values of the runs of at least `least` equal, non-transparent
    indices along a row, left to right."""
    stretches, start = [], 0
    for x in range(1, len(row) + 1):
        if x == len(row) or row[x] != row[start]:
            if x - start >= least and row[start] != 0:
                stretches.append(row[start])
            start = x
    return stretches


# ---------------------------------------------------------------------------

class HostTestCase(ScratchFolderCase):
    """Runs the host in a scratch folder of its own."""

    SCRATCH_PREFIX = "lumareel-host-"

    def setUp(self):
        if not HOST:
            self.fail("LUMAREEL_HOST must name the lumareel-host binary")
        super().setUp()

    def run_host(self, *args, stdin=b"", status=0, env=None):
        result = subprocess.run([HOST, *args], input=stdin, capture_output=True, cwd=self.folder, timeout=240,
                                env=env)
        self.assertEqual(result.returncode, status,
                         "lumareel-host %s\nstdout: %s\nstderr: %s" % (" ".join(args), result.stdout, result.stderr))
        return result

    def export(self, *args, stdin=b"", output="out.gif", warnings=()):
        """Runs an export that must succeed and decodes its GIF."""
        result = self.run_host(*args, output, stdin=stdin)
        # Standard error is no terminal here: no progress bar, no chatter,
        # only the warnings expected.
        self.assertEqual(result.stderr.decode(), "".join("lumareel-host: warning: %s\n" % w for w in warnings))
        self.assertRegex(result.stdout.decode(), r"^wrote '.*' with ルマリール: \d+ frames? of \d+x\d+ at [\d.]+ fps\n$")
        gif = DecodedGif(self.path(output))
        self.assertEqual(gif.bytes[:6], b"GIF89a")
        self.assertTrue(gif.bytes.endswith(CLOSING_BYTES))
        self.assertEqual(gif.transparency, 0)
        return gif

    def ffmpeg(self, *args):
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", *args], check=True, cwd=self.folder, timeout=120)

    def assert_delays(self, gif, delays):
        self.assertEqual(gif.pillow_delays, delays)
        self.assertEqual(gif.ffprobe_delays, [max(delay, 1) for delay in delays])


# ---------------------------------------------------------------------------

class DefaultJob(HostTestCase):
    """The main job: the built-in animation through the plug-in."""

    # The ribbon's flat colours, left to right, as grays: red, yellow,
    # green, cyan, blue, magenta, white.
    RIBBON_GRAYS = [76, 226, 150, 179, 29, 105, 255]
    # In the 180-row frame the ribbon fully covers rows 130 to 164; from row
    # 149 down it fades towards a quarter of full alpha.
    OPAQUE_RIBBON_ROWS = range(130, 149)
    FADING_RIBBON_ROWS = range(149, 165)

    def test_default_job(self):
        gif = self.export()
        self.assertEqual(gif.size, (320, 180))
        self.assertEqual(len(gif.frames), 90)
        self.assert_delays(gif, expected_delays(30000, 1001, 90))
        self.assertEqual(gif.ffprobe_delays[:6], [3, 3, 4, 3, 3, 4])
        self.assertEqual(gif.loop, 0)
        for frame in range(90):
            pixels = gif.frames[frame]
            for corner in (0, 319, 179 * 320, 180 * 320 - 1):
                self.assertEqual(pixels[corner], 0, "frame %d corner %d is transparent" % (frame, corner))
            # Undoing premultiplied alpha gives the faded part of the
            # ribbon the same grays as its opaque part.
            for y in [*self.OPAQUE_RIBBON_ROWS, *self.FADING_RIBBON_ROWS]:
                self.assertEqual(flat_stretches(gif.row(frame, y)), self.RIBBON_GRAYS, "frame %d row %d" % (frame, y))
        # The shapes move.
        self.assertEqual(len(set(gif.frames)), 90)

    def test_animation_loops_without_a_jump(self):
        gif = self.export("--frames", "91", "--size", "160x90")
        self.assertEqual(len(gif.frames), 91)
        self.assertEqual(gif.frames[90], gif.frames[0])
        self.assertNotEqual(gif.frames[45], gif.frames[0])

    def test_size_and_rate_of_the_builtin_animation(self):
        cases = [
            (["--size", "64x36", "--frames", "5"], (64, 36), expected_delays(30000, 1001, 5)),
            (["--size", "1x1", "--frames", "3", "--rate", "24"], (1, 1), [4, 4, 4]),
            (["--frames", "12", "--rate", "24/1"], (320, 180), [4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 5]),
            (["--frames", "6", "--rate", "60"], (320, 180), [1, 2, 2, 1, 2, 2]),
            (["--frames", "4", "--rate", "240000/10000"], (320, 180), [4, 4, 4, 4]),
        ]
        for args, size, delays in cases:
            with self.subTest(args=args):
                gif = self.export(*args, warnings=[fast_rate_warning(60)] if "60" in args else [])
                self.assertEqual(gif.size, size)
                self.assertEqual(len(gif.frames), len(delays))
                self.assert_delays(gif, delays)

    def test_output_names_in_any_script(self):
        for name in ("ルマリール.gif", "with space.gif", "-dash.gif"):
            with self.subTest(name=name):
                result = self.run_host("--frames", "2", "--", name)
                self.assertIn(name, result.stdout.decode())
                self.assertEqual(len(DecodedGif(self.path(name)).frames), 2)

    def test_control_characters_in_names_are_shown_escaped(self):
        name = "a\x1b[31mred\x07.gif"
        result = self.run_host("--frames", "2", "--size", "8x8", name)
        self.assertEqual(result.stdout.decode(), "wrote 'a\\x1B[31mred\\x07.gif' with ルマリール: 2 frames of 8x8 at "
                                                 "29.970 fps\n")
        self.assertEqual(len(DecodedGif(self.path(name)).frames), 2)

    def test_standard_output_failing_after_the_gif_is_written(self):
        # The GIF is in place, but its report could not be written: both said.
        with open("/dev/full", "wb") as full:
            result = subprocess.run([HOST, "--frames", "2", "--size", "8x8", "out.gif"], stdout=full,
                                    stderr=subprocess.PIPE, cwd=self.folder, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(),
                         "lumareel-host: write error on standard output; the GIF is in place as 'out.gif'\n")
        self.assertEqual(len(DecodedGif(self.path("out.gif")).frames), 2)

    def test_progress_bar_on_a_terminal(self):
        controller, terminal = pty.openpty()
        try:
            process = subprocess.Popen([HOST, "--frames", "30", "out.gif"], cwd=self.folder,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=terminal)
            os.close(terminal)
            terminal = -1
            shown = read_terminal(controller)
            self.assertEqual(process.wait(timeout=120), 0)
            process.stdout.close()
        finally:
            os.close(controller)
            if terminal >= 0:
                os.close(terminal)
        text = shown.decode()
        for done in range(30):
            self.assertRegex(text, r"\r\[[#.]+\] %d/30 frames" % done)
        self.assertNotIn("30/30", text)
        self.assertRegex(text, r"29/30 frames  [\d.]+ fps  0:\d\d left")
        # The bar is wiped once the export ends.
        self.assertTrue(text.endswith("\r\x1b[K"), repr(text[-40:]))

    def test_one_frame_and_the_name_under_each_locale(self):
        # A UTF-8 locale counts as one even where it is not installed.
        for locale, name in (("C.UTF-8", "ルマリール"), ("xx_YY.utf8", "ルマリール"), ("C", "lumareel"),
                             ("POSIX", "lumareel"), ("", "lumareel")):
            with self.subTest(locale=locale):
                env = {key: value for key, value in os.environ.items() if key not in ("LC_CTYPE", "LANG")}
                result = self.run_host("--frames", "1", "out.gif", env={**env, "LC_ALL": locale})
                self.assertEqual(result.stdout.decode(), "wrote 'out.gif' with %s: 1 frame of 320x180 at 29.970 fps\n"
                                 % name)
        self.assertEqual(len(DecodedGif(self.path("out.gif")).frames), 1)

    def run_on_terminal(self, args, columns, resize_to=None):
        """What the host shows on a terminal `columns` wide; with
        `resize_to`, the terminal is made that wide once the bar shows."""
        controller, terminal = pty.openpty()
        fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        try:
            process = subprocess.Popen([HOST, *args], cwd=self.folder, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=terminal)
            os.close(terminal)
            terminal = -1
            shown = b""
            while True:
                try:
                    chunk = os.read(controller, 4096)
                except OSError:  # the terminal's other side has closed
                    break
                if not chunk:
                    break
                shown += chunk
                if resize_to and b" frames" in shown:
                    fcntl.ioctl(controller, termios.TIOCSWINSZ, struct.pack("HHHH", 24, resize_to, 0, 0))
                    resize_to = None
            self.assertEqual(process.wait(timeout=120), 0)
            process.stdout.close()
        finally:
            os.close(controller)
            if terminal >= 0:
                os.close(terminal)
        return shown.decode()

    def test_progress_bar_on_a_narrow_terminal(self):
        # One line, redrawn in place: no line feed, and every redraw
        # narrower than the terminal, which would otherwise wrap it.
        text = self.run_on_terminal(["--frames", "40", "out.gif"], 50)
        self.assertNotIn("\n", text)
        redraws = [part.replace("\x1b[K", "") for part in text.split("\r") if part.replace("\x1b[K", "")]
        self.assertEqual(len(redraws), 40, redraws[:3])
        for redraw in redraws:
            self.assertLess(len(redraw), 50, redraw)
        self.assertRegex(redraws[-1], r"^\[[#.]{10,}\] 39/40 frames  [\d.]+ fps  0:\d\d left$")

    def test_progress_bar_follows_a_resize(self):
        # A larger picture, so that the export lasts past the resize.
        text = self.run_on_terminal(["--size", "640x360", "--frames", "60", "out.gif"], 100, resize_to=30)
        redraws = [part.replace("\x1b[K", "") for part in text.split("\r") if part.replace("\x1b[K", "")]
        self.assertGreater(max(len(redraw) for redraw in redraws[:2]), 40, redraws[:2])
        self.assertLess(len(redraws[-1]), 30, redraws[-1])
        self.assertTrue(redraws[-1].startswith("59/60 frames"), redraws[-1])

    def test_bash_completion_offers_every_option(self):
        # The script the build made from the host's table of options.
        script = os.environ["LUMAREEL_BASH_COMPLETION"]

        def completions(*words):
            # What the completion function offers for the command line
            # `lumareel-host WORDS...`, the cursor at the end of the last.
            line = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _lumareel_host; '
                    'printf "%s\\n" "${COMPREPLY[@]}"')
            result = subprocess.run(["bash", "-c", line, "bash", script, "lumareel-host", *words],
                                    capture_output=True, text=True, check=True, timeout=30)
            return sorted(word for word in result.stdout.split("\n") if word)

        help_text = self.run_host("--help").stdout.decode()
        in_help = sorted(option for pair in re.findall(r"^(?:  (-\w), |      )(--[a-z-]+)", help_text, re.M)
                         for option in pair if option)
        self.assertIn("--fit", in_help)
        self.assertIn("-i", in_help)
        self.assertEqual(completions("-"), in_help)
        self.assertEqual(completions("--in"), ["--input"])
        self.assertEqual(completions("-i", "clip.mov", "--no-"), ["--no-clobber", "--no-straighten"])
        # A value, or a file left to bash's own completion: nothing offered.
        self.assertEqual(completions("--fps", ""), [])
        self.assertEqual(completions("--input", ""), [])

    def test_help_and_version(self):
        help_text = self.run_host("--help").stdout.decode()
        self.assertTrue(help_text.startswith("Usage: lumareel-host [OPTION]... OUTPUT.gif\n"))
        self.assertIn("Exit status:", help_text)
        self.assertEqual(self.run_host("-h").stdout.decode(), help_text)
        self.assertRegex(self.run_host("--version").stdout.decode(), r"^lumareel-host \d+\.\d+\.\d+\n$")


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


# ---------------------------------------------------------------------------

class FfmpegClips(HostTestCase):
    """Clips made with ffmpeg, and what the plug-in makes of them."""

    # A moving test picture whose alpha is a left-to-right ramp, with a
    # fully transparent bottom-right corner.
    ALPHA_CLIP_FILTER = ("testsrc2=size=48x32:rate={rate}:duration=1,format=rgba,"
                         "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(gt(X,31)*gt(Y,20),0,min(255,X*6))'")

    def decoded_rgba64(self, clip, frames, before=(), after=()):
        """The clip's frames as ffmpeg itself decodes them to 16-bit RGBA,
        with input options `before` and output options `after`; a clip of
        8 bits or fewer a channel decoded to 8 bits and widened exactly
        (c * 257), as the host does."""
        deep = pixel_format_depth(stored_pixel_format(clip, before)) > 8
        result = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", *before, "-i", clip, "-frames:v", str(frames),
                                 *after, "-f", "rawvideo", "-pix_fmt", "rgba64le" if deep else "rgba", "-"],
                                capture_output=True, check=True, timeout=120)
        if deep:
            return result.stdout
        return struct.pack("<%dH" % len(result.stdout), *(level * 257 for level in result.stdout))

    def expected_frames(self, clip, count, width, height, straighten=True, before=(), after=()):
        """What the plug-in makes of the clip's first `count` frames; with
        count None, of all the frames ffmpeg gives, however many."""
        raw = self.decoded_rgba64(clip, count or 100000, before, after)
        pixels = width * height
        if count is None:
            self.assertEqual(len(raw) % (pixels * 8), 0)
            count = len(raw) // (pixels * 8)
        self.assertEqual(len(raw), count * pixels * 8)
        frames = []
        for frame in range(count):
            values = struct.unpack_from("<%dH" % (pixels * 4), raw, frame * pixels * 8)
            frames.append(bytes(gray_index(*premultiplied_half(values[i:i + 4]), straighten)
                                for i in range(0, pixels * 4, 4)))
        return frames



class ProtocolNames(FfmpegClips):
    """An input is the local file of that name, whatever it looks like to
    ffmpeg: a name that begins like one of its protocols, or like an
    option, is never read as one (another file, a part of one, the network)."""

    def setUp(self):
        super().setUp()
        # What the protocols would read instead: three frames, where each
        # input file holds two.
        self.ffmpeg("-f", "lavfi", "-i", self.ALPHA_CLIP_FILTER.format(rate=10), "-frames:v", "3", "-c:v", "png",
                    "clip.mov")
        self.ffmpeg("-f", "lavfi", "-i", self.ALPHA_CLIP_FILTER.format(rate=10), "-frames:v", "2", "-c:v", "png",
                    "local.mov")
        self.expected = self.expected_frames(self.path("local.mov"), 2, 48, 32)

    @staticmethod
    def protocols():
        """Every protocol this ffmpeg knows, for input or output."""
        listing = subprocess.run(["ffmpeg", "-hide_banner", "-protocols"], capture_output=True, text=True,
                                 check=True, timeout=60).stdout
        names = {line.strip() for line in listing.splitlines() if line.startswith(" ") and line.strip()}
        assert {"file", "concat", "subfile", "cache", "http"} <= names, listing
        return sorted(names)

    def export_named(self, name):
        """Exports the local file `name`, a copy of local.mov; bounded, since
        a name read as a protocol may wait on the network or a pipe."""
        folder = os.path.dirname(self.path(name))
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(self.path("local.mov"), self.path(name))
        try:
            result = subprocess.run([HOST, "-i", name, "out.gif"], capture_output=True, cwd=self.folder, timeout=60,
                                    stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            self.fail("the export of %r did not end within 60 s" % name)
        finally:
            os.remove(self.path(name))
        self.assertEqual((result.returncode, result.stderr.decode()), (0, ""), name)
        gif = DecodedGif(self.path("out.gif"))
        self.assertEqual(gif.size, (48, 32), name)
        self.assertEqual(gif.frames, self.expected, name)
        os.remove(self.path("out.gif"))

    def test_every_protocol_prefix_names_a_local_file(self):
        names = ["%s:clip.mov" % protocol for protocol in self.protocols()]
        names += ["%s,option:clip.mov" % protocol for protocol in self.protocols()]
        names += [
            "concat:clip.mov|clip.mov",
            "concatf:clip.mov",
            "subfile,,start,0,end,0,,:clip.mov",
            "async:cache:clip.mov",
            "hls+file:clip.mov",
            "file:clip.mov",
            "file:" + self.path("clip.mov"),
            "http://127.0.0.1:9/clip.mov",
            "data:video/quicktime;base64,AAAA",
        ]
        for name in names:
            with self.subTest(name=name):
                self.export_named(name)

    def test_names_like_options(self):
        for name in ["-clip.mov", "-i", "-y", "-f", "--", "-protocol_whitelist", "-codec:v"]:
            with self.subTest(name=name):
                self.export_named(name)

    def test_image_sequence_named_like_a_protocol(self):
        # ffmpeg's image2 reader takes a file: URL's pattern as it takes a
        # name: the frames are cache:f-000.png and on, not f-000.png and on.
        self.ffmpeg("-i", "local.mov", "-start_number", "0", "f-%03d.png")
        for number in range(2):
            os.rename(self.path("f-%03d.png" % number), self.path("cache:f-%03d.png" % number))
        self.ffmpeg("-i", "clip.mov", "-start_number", "0", "f-%03d.png")
        gif = self.export("--input", "cache:f-%03d.png")
        self.assertEqual(gif.frames, self.expected)

    def test_missing_file_with_a_protocol_name(self):
        for name in ["http:x.mov", "concat:clip.mov|clip.mov", "-x.mov", "file:clip2.mov"]:
            with self.subTest(name=name):
                result = self.run_host("-i", name, "out.gif", status=1)
                self.assertEqual(result.stderr.decode(), "lumareel-host: cannot open %s: No such file or directory\n"
                                 % ("'%s'" % name))
                self.assertFalse(os.path.exists(self.path("out.gif")))


class FfmpegInput(FfmpegClips):
    """Video and image sequences decoded by ffmpeg."""

    def test_eight_bit_gray_ramp_round_trips_exactly(self):
        # Every level of an 8-bit source, opaque, comes out as that very
        # gray (0 as 1, the darkest opaque entry); a transparent pixel as
        # the transparent entry. Read back by Pillow, as indices and as
        # colours.
        width, rows = 256, 4
        gray = Image.new("L", (width, rows))
        gray.putdata([x for _ in range(rows) for x in range(width)])
        gray.save(self.path("ramp-gray.png"))
        gray.convert("RGB").save(self.path("ramp-rgb.png"))
        rgba = gray.convert("RGBA")
        rgba.putdata([(x, x, x, 0 if y == rows - 1 else 255) for y in range(rows) for x in range(width)])
        rgba.save(self.path("ramp-rgba.png"))
        self.ffmpeg("-i", "ramp-rgb.png", "-c:v", "png", "ramp-rgb.mov")
        self.ffmpeg("-i", "ramp-rgba.png", "-c:v", "qtrle", "ramp-argb.mov")
        self.ffmpeg("-i", "ramp-rgb.png", "-c:v", "ffv1", "-pix_fmt", "bgr0", "ramp-bgr0.mkv")
        no_alpha = "'%s' has no alpha channel (%s): every pixel will be opaque"
        cases = [
            # (input, its pixel format, whether its last row is transparent)
            ("ramp-gray.png", "gray", False),
            ("ramp-rgb.mov", "rgb24", False),
            ("ramp-bgr0.mkv", "bgr0", False),
            ("ramp-rgba.png", "rgba", True),
            ("ramp-argb.mov", "argb", True),
        ]
        for clip, pixel_format, transparent_row in cases:
            with self.subTest(clip=clip):
                self.assertEqual(stored_pixel_format(self.path(clip)), pixel_format)
                gif = self.export("--input", clip, "--rate", "25",
                                  warnings=[] if transparent_row else [no_alpha % (clip, pixel_format)])
                expected = [max(x, 1) for _ in range(rows - 1) for x in range(width)]
                expected += [0 if transparent_row else max(x, 1) for x in range(width)]
                self.assertEqual(list(gif.frames[0]), expected)
                with Image.open(self.path("out.gif")) as image:
                    colours = list(image.convert("RGBA").getdata())
                self.assertEqual(colours, [(0, 0, 0, 0) if index == 0 else (index, index, index, 255)
                                           for index in expected])
                os.remove(self.path("out.gif"))

    def test_clip_with_alpha(self):
        cases = [
            ("30000/1001", "png", "mov", expected_delays(30000, 1001, 30)),
            ("25", "qtrle", "mov", [4] * 25),
            ("24", "ffv1", "mkv", expected_delays(24, 1, 24)),
        ]
        for rate, codec, container, delays in cases:
            with self.subTest(codec=codec, rate=rate):
                clip = "clip-%s.%s" % (codec, container)
                self.ffmpeg("-f", "lavfi", "-i", self.ALPHA_CLIP_FILTER.format(rate=rate), "-c:v", codec,
                            *(["-pix_fmt", "yuva420p"] if codec == "ffv1" else []), clip)
                gif = self.export("--input", clip)
                self.assertEqual(gif.size, (48, 32))
                self.assertEqual(len(gif.frames), len(delays))
                self.assert_delays(gif, delays)
                expected = self.expected_frames(self.path(clip), len(delays), 48, 32)
                self.assertEqual(gif.frames, expected)
                # Transparent where the clip is, gray elsewhere.
                self.assertEqual(gif.frames[0][0], 0)
                self.assertEqual(gif.frames[0][32 * 48 - 1], 0)
                self.assertNotEqual(gif.frames[0][47], 0)

    def test_clip_with_alpha_without_straightening(self):
        clip = "clip.mov"
        self.ffmpeg("-f", "lavfi", "-i", self.ALPHA_CLIP_FILTER.format(rate=25), "-c:v", "png", clip)
        gif = self.export("--input", clip, "--frames", "5", "--no-straighten")
        self.assertEqual(gif.frames, self.expected_frames(self.path(clip), 5, 48, 32, straighten=False))
        self.assertNotEqual(gif.frames, self.expected_frames(self.path(clip), 5, 48, 32, straighten=True))

    def test_missing_alpha_told_where_it_matters(self):
        # A codec that never holds alpha (H.264) is opaque as a rule: said
        # only with -v. One that can (PNG, ProRes 4444, VP9, QuickTime
        # Animation) holding none is worth a warning, the clip being perhaps
        # not the one its user meant.
        cases = [
            # (codec and its options, file, -v, the pixel format warned of, or None)
            (["libx264", "-pix_fmt", "yuv420p"], "h264.mp4", False, None),
            (["libx264", "-pix_fmt", "yuv420p"], "h264-v.mp4", True, "yuv420p"),
            (["png", "-pix_fmt", "rgb24"], "png.mov", False, "rgb24"),
            (["prores_ks", "-profile:v", "4444", "-pix_fmt", "yuv444p10le"], "prores.mov", False, "yuv444p12le"),
            (["libvpx-vp9", "-pix_fmt", "yuv420p"], "vp9.webm", False, "yuv420p"),
            (["qtrle", "-pix_fmt", "rgb24"], "qtrle.mov", False, "rgb24"),
        ]
        for codec, clip, verbose, pixel_format in cases:
            with self.subTest(clip=clip):
                self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=32x24:rate=10:duration=0.2", "-c:v", *codec, clip)
                output = clip + ".gif"
                result = self.run_host(*(["-v"] if verbose else []), "--input", clip, output)
                warning = ("lumareel-host: warning: '%s' has no alpha channel (%s): every pixel will be opaque\n"
                           % (clip, pixel_format)) if pixel_format else ""
                if verbose:
                    self.assertIn(warning, result.stderr.decode())
                else:
                    self.assertEqual(result.stderr.decode(), warning)
                self.assertEqual(len(DecodedGif(self.path(output)).frames), 2)

    def test_opaque_video(self):
        clip = "opaque.mkv"
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=40x30:rate=30:duration=0.5", "-c:v", "ffv1", clip)
        gif = self.export("--input", clip,
                          warnings=["'opaque.mkv' has no alpha channel (yuv420p): every pixel will be opaque"])
        self.assertEqual(len(gif.frames), 15)
        self.assert_delays(gif, expected_delays(30, 1, 15))
        self.assertEqual(gif.frames, self.expected_frames(self.path(clip), 15, 40, 30))
        for frame in gif.frames:
            self.assertNotIn(0, frame)

    def test_image_sequence(self):
        self.ffmpeg("-f", "lavfi", "-i", self.ALPHA_CLIP_FILTER.format(rate=10), "-frames:v", "4", "seq-%03d.png")
        # ffmpeg reads an image sequence at 25 frames per second unless told otherwise.
        gif = self.export("--input", "seq-%03d.png")
        self.assertEqual(len(gif.frames), 4)
        self.assert_delays(gif, [4, 4, 4, 4])
        self.assertEqual(gif.frames, self.expected_frames(self.path("seq-%03d.png"), 4, 48, 32))

    def test_first_frames_and_other_rate(self):
        clip = "clip.mov"
        self.ffmpeg("-f", "lavfi", "-i", self.ALPHA_CLIP_FILTER.format(rate=25), "-c:v", "png", clip)
        gif = self.export("--input", clip, "--frames", "7", "--rate", "10")
        self.assertEqual(len(gif.frames), 7)
        self.assert_delays(gif, [10] * 7)
        self.assertEqual(gif.frames, self.expected_frames(self.path(clip), 7, 48, 32))

    def test_spelt_as_ffmpeg_users_spell_it(self):
        clip = "clip.mov"
        self.ffmpeg("-f", "lavfi", "-i", self.ALPHA_CLIP_FILTER.format(rate=25), "-c:v", "png", clip)
        # -i, a decimal rate and a time with a unit: 12.5 fps over the
        # second from 200 ms on (12 or 13 frames, by where ffmpeg's fps
        # filter rounds), each 8 hundredths of a second.
        gif = self.export("-i", clip, "--fps", "12.5", "--start", "200ms")
        self.assertIn(len(gif.frames), (10, 11))
        self.assert_delays(gif, [8] * len(gif.frames))
        self.assertEqual(gif.frames, self.expected_frames(self.path(clip), None, 48, 32, before=["-ss", "0.2"],
                                                          after=["-vf", "fps=25/2"]))
        # NTSC's rounded rates are the exact ones; -v says what was chosen,
        # and which of two values holds.
        result = self.run_host("-i", clip, "--fps", "29.97", "--frames", "3", "--frames", "4", "-v", "out.gif")
        stderr = result.stderr.decode()
        self.assertIn("lumareel-host: --fps 29.97 taken as 30000/1001 (the NTSC rate it rounds)\n", stderr)
        self.assertIn("lumareel-host: --frames given more than once: the last, '4', holds\n", stderr)
        self.assertIn("rate 30000, scale 1001", stderr)
        self.assertIn("fps=30000/1001", stderr)
        gif = DecodedGif(self.path("out.gif"))
        self.assert_delays(gif, [3, 3, 4, 3])

    def test_stretch_warned_and_fit(self):
        clip = "clip.mov"
        self.ffmpeg("-f", "lavfi", "-i", self.ALPHA_CLIP_FILTER.format(rate=25), "-c:v", "png", "-frames:v", "2", clip)
        gif = self.export("-i", clip, "--width", "30", "--height", "30",
                          warnings=["--width 30 --height 30 stretches 'clip.mov' (48x32); --fit 30x30 scales it "
                                    "to fit inside and keeps its shape"])
        self.assertEqual(gif.size, (30, 30))
        self.assertEqual(self.export("-i", clip, "--fit", "30x30").size, (30, 20))
        self.assertEqual(self.export("-i", clip, "--fit", "300x40").size, (60, 40))


# ---------------------------------------------------------------------------

class Converting(FfmpegClips):
    """The host as a converter: alpha, resampling, scaling, trimming, turning
    upright, one decoding pass, and the warnings."""

    def alpha_clip(self, name, codec, rate=25, duration=0.4, extra=()):
        self.ffmpeg("-f", "lavfi", "-i", self.ALPHA_CLIP_FILTER.format(rate=rate).replace("duration=1",
                                                                                          "duration=%s" % duration),
                    "-c:v", codec, *extra, name)
        return name

    def test_vpx_alpha_is_kept(self):
        cases = [("vp9.webm", "libvpx-vp9"), ("vp8.webm", "libvpx")]
        for clip, decoder in cases:
            with self.subTest(clip=clip):
                self.alpha_clip(clip, decoder, extra=("-pix_fmt", "yuva420p", "-auto-alt-ref", "0"))
                gif = self.export("--input", clip)
                self.assertEqual(gif.size, (48, 32))
                # Every frame is there, from the container's length alone,
                # and the run counts as a success.
                expected = self.expected_frames(self.path(clip), None, 48, 32, before=("-c:v", decoder))
                self.assertEqual(len(expected), 10)
                self.assertEqual(gif.frames, expected)
                for frame in gif.frames:
                    self.assertEqual(frame[0], 0, "the left edge is transparent")
                    self.assertEqual(frame[32 * 48 - 1], 0, "the bottom-right corner is transparent")
                    self.assertNotEqual(frame[47], 0)

    def test_fps_resamples_at_the_same_speed_and_rate_changes_it(self):
        clip = self.alpha_clip("clip.mov", "png", rate=25, duration=1)
        cases = [
            # (options, frames, delays): one second of the clip either way
            # with --fps; --rate plays all 25 frames at 10 fps.
            (["--fps", "10"], 10, [10] * 10),
            (["--fps", "50"], 50, [2] * 50),
            (["--fps", "30000/1001"], 30, expected_delays(30000, 1001, 30)),
            (["--rate", "10"], 25, [10] * 25),
        ]
        for args, count, delays in cases:
            with self.subTest(args=args):
                gif = self.export("--input", clip, *args)
                self.assert_delays(gif, delays)
                filters = ["-vf", "fps=" + args[1]] if args[0] == "--fps" else []
                self.assertEqual(gif.frames, self.expected_frames(self.path(clip), None, 48, 32, after=filters))
                self.assertEqual(len(gif.frames), count)
        self.assertIn("this changes the speed", self.run_host("--help").stdout.decode())

    def test_scaling(self):
        clip = self.alpha_clip("clip.mov", "png", duration=0.2)
        stretched = ("--width 10 --height 40 stretches 'clip.mov' (48x32); --fit 10x40 scales it to fit inside "
                     "and keeps its shape")
        cases = [
            (["--width", "24"], (24, 16), []),
            (["--height", "20"], (30, 20), []),
            (["--width", "20"], (20, 14), []),  # 13.33 rounds to an even 14, as scale=20:-2
            (["--width", "10", "--height", "40"], (10, 40), [stretched]),
            (["--width", "36", "--height", "24"], (36, 24), []),
            (["--fit", "10x40"], (10, 7), []),
            (["--scale", "0.5"], (24, 16), []),
            (["--scale", "1.5"], (72, 48), []),
        ]
        for args, size, warnings in cases:
            with self.subTest(args=args):
                gif = self.export("--input", clip, *args, warnings=warnings)
                self.assertEqual(gif.size, size)
                self.assertEqual(gif.frames, self.expected_frames(self.path(clip), 5, *size,
                                                                  after=["-vf", "scale=%d:%d" % size]))

    def test_start_and_duration(self):
        clip = self.alpha_clip("clip.mov", "png", rate=25, duration=1)
        cases = [
            (["--start", "0.4"], "0.4", None, 15),
            (["--start", "00:00:00.200", "--duration", "0.32"], "0.2", "0.32", 8),
            (["--duration", "0.2"], None, "0.2", 5),
            (["--start", "0.6", "--duration", "5"], "0.6", "5", 10),
        ]
        for args, start, duration, count in cases:
            with self.subTest(args=args):
                gif = self.export("--input", clip, *args)
                before = (["-ss", start] if start else []) + (["-t", duration] if duration else [])
                expected = self.expected_frames(self.path(clip), None, 48, 32, before=before)
                self.assertEqual(len(expected), count)
                self.assertEqual(gif.frames, expected)
                self.assert_delays(gif, [4] * count)
        result = self.run_host("--input", clip, "--start", "2", "late.gif", status=1)
        self.assertEqual(result.stderr.decode(),
                         "lumareel-host: --start 2 is past the end of 'clip.mov' (1.000 seconds long)\n")
        self.assertFalse(os.path.exists(self.path("late.gif")))

    def test_image_sequence_numbers(self):
        self.ffmpeg("-f", "lavfi", "-i", self.ALPHA_CLIP_FILTER.format(rate=10), "-frames:v", "3",
                    "-start_number", "9", "seq-%03d.png")
        gif = self.export("--input", "seq-%03d.png", "--start-number", "9")
        self.assertEqual(gif.frames, self.expected_frames(self.path("seq-%03d.png"), None, 48, 32,
                                                          before=["-start_number", "9"]))
        self.assertEqual(len(gif.frames), 3)
        cases = [
            ([], "cannot open the image sequence 'seq-%03d.png': its first file 'seq-000.png' is not there, "
                 "nor any up to 'seq-004.png'; give the first number with --start-number N"),
            (["--start-number", "5"], "cannot open the image sequence 'seq-%03d.png': its first file 'seq-005.png' "
                                      "(--start-number 5) is not there"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.run_host("--input", "seq-%03d.png", *args, "none.gif", status=1)
                self.assertEqual(result.stderr.decode(), "lumareel-host: " + message + "\n")

    def test_rotation_is_honoured(self):
        # A lossless clip, then the same stored frames marked to be shown
        # turned; ffmpeg itself shows them upright that way.
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=0.2", "-c:v", "png", "base.mov")
        base = self.expected_frames(self.path("base.mov"), None, 64, 48)
        for rotate, size in ((90, (48, 64)), (180, (64, 48)), (270, (48, 64))):
            with self.subTest(rotate=rotate):
                clip = "rot%d.mov" % rotate
                self.ffmpeg("-i", "base.mov", "-c", "copy", "-metadata:s:v:0", "rotate=%d" % rotate, clip)
                gif = self.export("--input", clip,
                                  warnings=["'%s' has no alpha channel (rgb24): every pixel will be opaque" % clip])
                self.assertEqual(gif.size, size)
                upright = self.expected_frames(self.path(clip), None, *size)
                self.assertEqual(gif.frames, upright)
                # The same pixels as the stored frames, turned.
                width, height = size
                for turned, stored in zip(gif.frames, base):
                    self.assertEqual(sorted(turned), sorted(stored))
                    self.assertNotEqual(turned, stored)

    def test_each_input_is_decoded_once(self):
        # ffprobe and ffmpeg are run through stand-ins that note their
        # arguments: ffprobe must only read the header, ffmpeg run once.
        tools = self.path("tools")
        os.mkdir(tools)
        log = self.path("runs.log")
        for program in ("ffmpeg", "ffprobe"):
            real = subprocess.run(["sh", "-c", "command -v " + program], capture_output=True, text=True).stdout.strip()
            with open(os.path.join(tools, program), "w") as script:
                script.write('#!/bin/sh\necho "%s $*" >> "%s"\nexec "%s" "$@"\n' % (program, log, real))
            os.chmod(os.path.join(tools, program), 0o755)
        self.alpha_clip("clip.mov", "png", duration=0.4)
        self.alpha_clip("clip.mkv", "ffv1", duration=0.4, extra=("-pix_fmt", "yuva420p"))
        self.alpha_clip("clip.webm", "libvpx-vp9", duration=0.4, extra=("-pix_fmt", "yuva420p"))
        environment = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"])
        for clip, decoder in (("clip.mov", []), ("clip.mkv", []), ("clip.webm", ["-c:v", "libvpx-vp9"])):
            with self.subTest(clip=clip):
                if os.path.exists(log):
                    os.remove(log)
                result = subprocess.run([HOST, "--input", clip, "out.gif"], capture_output=True, cwd=self.folder,
                                        env=environment, timeout=240)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(log) as file:
                    runs = file.read().splitlines()
                self.assertEqual([run.split()[0] for run in runs], ["ffprobe", "ffmpeg"], runs)
                for decoding in ("-count_frames", "-count_packets", "-show_frames", "-show_packets", "-read_intervals"):
                    self.assertNotIn(decoding, runs[0].split())
                gif = DecodedGif(self.path("out.gif"))
                expected = self.expected_frames(self.path(clip), None, 48, 32, before=decoder)
                self.assertEqual(len(expected), 10)
                self.assertEqual(gif.frames, expected)
                self.assertIn("10 frames of 48x32", result.stdout.decode())

    def test_warnings(self):
        clip = self.alpha_clip("clip.mov", "png", rate=60, duration=0.1)
        fast = fast_rate_warning(60)
        gif = self.export("--input", clip, warnings=[fast])
        self.assert_delays(gif, [1, 2, 2, 1, 2, 2])
        gif = self.export("--input", clip, "--fps", "50")
        self.assert_delays(gif, [2] * 5)
        gif = self.export("--frames", "3", "--rate", "60", warnings=[fast])
        self.assertEqual(len(gif.frames), 3)
        # The size is judged before the export, which here cannot open its file.
        result = self.run_host("--size", "4000x3000", "--frames", "90", "no/such/folder/big.gif", status=1)
        self.assertEqual(result.stderr.decode().splitlines()[0],
                         "lumareel-host: warning: 'no/such/folder/big.gif' may grow past 100 MB (about 108 MB for "
                         "90 frames of 4000x3000); --width, --fps or --duration make it smaller")
        # Raw frames need their size.
        self.write("frames.raw", b"\0" * 1024)
        result = self.run_host("--input", "frames.raw", "out.gif", status=1)
        self.assertEqual(result.stderr.decode(),
                         "lumareel-host: cannot read 'frames.raw' as video: raw frames need --size WxH\n")

    def test_progress_while_probing_and_estimating(self):
        self.alpha_clip("clip.webm", "libvpx-vp9", duration=0.4, extra=("-pix_fmt", "yuva420p"))
        controller, terminal = pty.openpty()
        try:
            process = subprocess.Popen([HOST, "--input", "clip.webm", "out.gif"], cwd=self.folder,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=terminal)
            os.close(terminal)
            terminal = -1
            shown = read_terminal(controller)
            self.assertEqual(process.wait(timeout=120), 0)
            process.stdout.close()
        finally:
            os.close(controller)
            if terminal >= 0:
                os.close(terminal)
        text = shown.decode()
        self.assertTrue(text.startswith("\rprobing 'clip.webm'"), repr(text[:80]))
        # WebM keeps no frame count: 0.4 s at 25 fps is about 10.
        self.assertRegex(text, r"\r\[[#.]+\] 0/~10 frames")
        self.assertRegex(text, r"9/~10 frames  [\d.]+ fps  ~0:\d\d left")
        self.assertEqual(len(DecodedGif(self.path("out.gif")).frames), 10)


# ---------------------------------------------------------------------------

def gif_length_ms(gif):
    """A decoded GIF's total duration in milliseconds, as Pillow gives it."""
    return sum(gif.pillow_delays) * 10


def runs_of_equal_frames(frames):
    """How many runs of equal consecutive frames there are: the input's own
    frames, when each differs from the one before, however often repeated."""
    return sum(1 for i, frame in enumerate(frames) if i == 0 or frame != frames[i - 1])


class Timing(FfmpegClips):
    """Every frame of a real clip at the clip's own timing, whatever its
    header says; damage the decoder meets is reported."""

    def own_count(self, clip):
        """The frames ffmpeg itself decodes from the clip, one for one."""
        raw = subprocess.run(["ffmpeg", "-v", "quiet", "-nostdin", "-i", clip, "-fps_mode", "passthrough",
                              "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                             capture_output=True, cwd=self.folder, timeout=120).stdout
        return len(raw) // (64 * 36)

    # 64x36 pictures each far from the one before, so that a GIF's frames
    # show which of the input's frames they are.
    PICTURES = "nullsrc=size=64x36:rate={rate}:duration={seconds},geq=lum='mod(N*37+X*2\\,220)+16':cb=128:cr=128"

    def parts(self, *pieces):
        """MPEG-TS clips of 64x36 pictures, one per (rate, seconds)."""
        names = []
        for index, (rate, seconds) in enumerate(pieces):
            name = "part%d.ts" % index
            self.ffmpeg("-f", "lavfi", "-i", self.PICTURES.format(rate=rate, seconds=seconds),
                        "-c:v", "libx264", "-g", "15", name)
            names.append(name)
        return names

    def test_variable_frame_rate_keeps_its_timing(self):
        # One second at 30 fps, then two at 10 fps, joined by ffmpeg's
        # concat demuxer into one clip: 50 frames over 3 seconds.
        parts = self.parts((30, 1), (10, 2))
        with open(self.path("list.txt"), "w") as listing:
            listing.write("".join("file %s\n" % part for part in parts))
        # An animated GIF whose delays vary, 8 seconds in all.
        Image.new("L", (64, 36)).save(self.path("varied.gif"), save_all=True, append_images=[
            Image.new("L", (64, 36), 20 * level) for level in range(1, 8)],
            duration=[100, 500, 200, 1000, 1000, 2000, 2000, 1200], loop=0)
        cases = [("vfr.mp4", 30, 3000, 50), ("vfr.mkv", 30, 3000, 50), ("varied.gif", 10, 8000, 8)]
        for clip, rate, length_ms, own_frames in cases:
            with self.subTest(clip=clip):
                if clip != "varied.gif":
                    self.ffmpeg("-f", "concat", "-i", "list.txt", "-c", "copy", clip)
                self.assertEqual(self.own_count(clip), own_frames)
                result = self.run_host("--input", clip, "out.gif")
                gif = DecodedGif(self.path("out.gif"))
                # As long as the clip, within one frame, every frame of it there.
                # (GIF delays are whole hundredths: 89 frames at 30 fps last 2.96 s.)
                self.assertLessEqual(abs(gif_length_ms(gif) - length_ms), 1000 // rate + 10, gif.pillow_delays)
                self.assertLessEqual(abs(len(gif.frames) - length_ms * rate // 1000), 1)
                self.assertEqual(runs_of_equal_frames(gif.frames), own_frames)
                self.assertEqual(gif.pillow_delays, expected_delays(rate, 1, len(gif.frames)))
                resampled = re.search(r"^lumareel-host: warning: '%s' has frames at uneven times \(a variable frame "
                                      r"rate\): they were resampled to %d fps by their timestamps, (\d+) repeated "
                                      r"and 0 "
                                      r"dropped, so that the GIF lasts as long as the input$" % (re.escape(clip), rate),
                                      result.stderr.decode(), re.M)
                self.assertIsNotNone(resampled, result.stderr)
                self.assertEqual(int(resampled.group(1)), len(gif.frames) - own_frames)
                self.assertIn("wrote 'out.gif' with ルマリール: %d frames of 64x36 at %d.000 fps\n"
                              % (len(gif.frames), rate),
                              result.stdout.decode())

    def test_no_header_count_cuts_the_clip(self):
        # Fragmented MP4 counts the frames of its first fragment in its
        # header; MPEG-TS files joined with cat say the first one's length.
        self.ffmpeg("-f", "lavfi", "-i", self.PICTURES.format(rate=30, seconds=5), "-c:v", "libx264", "clip.mp4")
        for flags in ("frag_every_frame", "frag_keyframe"):
            self.ffmpeg("-i", "clip.mp4", "-c", "copy", "-movflags", flags, flags + ".mp4")
        with open(self.path("joined.ts"), "wb") as joined:
            for part in self.parts((30, 3), (30, 3), (30, 3)):
                with open(self.path(part), "rb") as file:
                    joined.write(file.read())
        for clip, frames in (("frag_every_frame.mp4", 150), ("frag_keyframe.mp4", 150), ("joined.ts", 270)):
            with self.subTest(clip=clip):
                self.assertEqual(self.own_count(clip), frames)
                gif = self.export("--input", clip)
                self.assertEqual(len(gif.frames), frames)
                self.assertEqual(gif_length_ms(gif), frames * 1000 // 30)
                self.assertEqual(runs_of_equal_frames(gif.frames), frames)

    def test_damaged_inputs_are_reported(self):
        # A clip cut in half: the decoder's complaints, each once and without
        # the addresses of its objects, and how far it came against what its
        # header said; the frames that are there are all kept.
        for container in ("mp4", "mkv"):
            self.ffmpeg("-f", "lavfi", "-i", self.PICTURES.format(rate=25, seconds=3.6), "-c:v", "libx264", "-g", "1",
                        *(["-movflags", "faststart"] if container == "mp4" else []), "whole." + container)
            with open(self.path("whole." + container), "rb") as file:
                data = file.read()
            self.write("cut." + container, data[:len(data) // 2])
        cases = [("cut.mp4", r"'cut\.mp4' ended after %d frames; its header said 90"),
                 ("cut.mkv",
                  r"'cut\.mkv' ended after %d frames \([\d.]+ s; its header said 3\.60 s, about 90 frames\)")]
        for clip, ending in cases:
            with self.subTest(clip=clip):
                own = self.own_count(clip)
                self.assertTrue(10 < own < 80, own)
                result = self.run_host("--input", clip, "out.gif")
                gif = DecodedGif(self.path("out.gif"))
                self.assertEqual(runs_of_equal_frames(gif.frames), own)
                lines = result.stderr.decode().splitlines()
                self.assertRegex(lines[-1], "^lumareel-host: warning: " + ending % len(gif.frames) + "$")
                messages = lines[:-1]
                self.assertGreater(len(messages), 0, result.stderr)
                self.assertEqual(len(messages), len(set(messages)))
                for message in messages:
                    self.assertTrue(message.startswith("lumareel-host: warning: ffmpeg: "), message)
                    self.assertNotIn("@ 0x", message)


    def test_gap_in_an_image_sequence(self):
        # ffmpeg stops at the first missing file: the files after it are
        # named, not silently left out.
        self.ffmpeg("-f", "lavfi", "-i", self.PICTURES.format(rate=25, seconds=1.2), "-frames:v", "30",
                    "-start_number", "0", "seq-%03d.png")
        os.remove(self.path("seq-009.png"))
        self.assertEqual(self.own_count("seq-%03d.png"), 9)
        result = self.run_host("--input", "seq-%03d.png", "out.gif")
        gif = DecodedGif(self.path("out.gif"))
        self.assertEqual(len(gif.frames), 9)
        self.assertEqual(gif_length_ms(gif), 9 * 40)
        lines = result.stderr.decode().splitlines()
        self.assertEqual(lines[0], "lumareel-host: warning: 'seq-%03d.png' has no alpha channel (rgb24): every pixel "
                                   "will be opaque")
        self.assertEqual(lines[-2:], [
            "lumareel-host: warning: the image sequence 'seq-%03d.png' stops after 9 files: 'seq-009.png' is "
            "missing, and the 20 files after it were not read",
            "lumareel-host: warning: 'seq-%03d.png' ended after 9 frames (0.36 s; its header said 1.20 s, about 30 "
            "frames)"])
        # ffmpeg's own complaints, each once.
        for line in lines[1:-2]:
            self.assertTrue(line.startswith("lumareel-host: warning: ffmpeg: "), line)
            self.assertNotIn("Last message repeated", line)
        self.assertEqual(len(lines[1:-2]), len(set(lines[1:-2])))


class Pipes(FfmpegClips):
    """Inputs that can be read only once: every frame from the first."""

    def test_inputs_read_once(self):
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x36:rate=25:duration=8", "-c:v", "libx264", "clip.ts")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x36:rate=25:duration=2", "-c:v", "libx264", "clip.mp4")
        os.mkfifo(self.path("fifo"))
        for clip, frames in (("clip.ts", 200), ("clip.mp4", 50)):
            reference = self.export("--input", clip, output="reference.gif")
            self.assertEqual(len(reference.frames), frames)
            cases = [
                ("process substitution", ["bash", "-c", '"$0" --input <(cat %s) out.gif' % clip, HOST], None),
                ("FIFO", [HOST, "--input", "fifo", "out.gif"], None),
                ("standard input", [HOST, "--input", "-", "out.gif"], clip),
            ]
            private_temp = self.path("temporary")
            os.makedirs(private_temp, exist_ok=True)
            for how, command, stdin_file in cases:
                with self.subTest(clip=clip, input=how):
                    writer = None
                    if how == "FIFO":
                        writer = subprocess.Popen(["sh", "-c", "cat %s > fifo" % clip], cwd=self.folder)
                    stdin = open(self.path(stdin_file), "rb") if stdin_file else subprocess.DEVNULL
                    try:
                        # Through a pipe, not the file itself.
                        feeder = subprocess.Popen(["cat"], stdin=stdin, stdout=subprocess.PIPE) if stdin_file else None
                        result = subprocess.run(command, stdin=feeder.stdout if feeder else subprocess.DEVNULL,
                                                capture_output=True, cwd=self.folder, timeout=60,
                                                env=dict(os.environ, TMPDIR=private_temp))
                        if feeder:
                            feeder.stdout.close()
                            feeder.wait()
                    finally:
                        if stdin_file:
                            stdin.close()
                        if writer:
                            writer.wait(timeout=60)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stderr.decode(), "")
                    self.assertIn("%d frames of 64x36 at 25.000 fps" % frames, result.stdout.decode())
                    gif = DecodedGif(self.path("out.gif"))
                    self.assertEqual(gif.frames, reference.frames)
                    self.assertEqual(gif.pillow_delays, reference.pillow_delays)
                    # The host's temporary copy is gone (a folder of its own,
                    # as other tests running at the same time make theirs).
                    self.assertEqual(os.listdir(private_temp), [])


class Settings(HostTestCase):
    """The settings, entered through the plug-in's dialog."""

    def test_summary(self):
        cases = [
            ([], "straighten,1,repeat,0"),
            (["--loop", "5"], "straighten,1,repeat,5"),
            (["--no-straighten"], "straighten,0,repeat,0"),
            (["--loop", "65535", "--no-straighten"], "straighten,0,repeat,65535"),
            (["--loop", "0"], "straighten,1,repeat,0"),
        ]
        for args, summary in cases:
            with self.subTest(args=args):
                result = self.run_host("--summary", *args)
                self.assertEqual(result.stdout.decode(), summary + "\n")
                self.assertEqual(result.stderr, b"")
                self.assertEqual(os.listdir(self.folder), [])

    def test_loop_count_in_the_file(self):
        for loop in (0, 1, 3, 255, 256, 65535):
            with self.subTest(loop=loop):
                gif = self.export("--frames", "2", "--size", "32x18", "--loop", str(loop))
                self.assertEqual(gif.loop, loop)
                self.assertEqual(gif.bytes[781:800],
                                 b"\x21\xff\x0bNETSCAPE2.0\x03\x01" + struct.pack("<H", loop) + b"\x00")

    def test_summary_with_an_export(self):
        result = self.run_host("--summary", "--loop", "2", "--frames", "2", "out.gif")
        lines = result.stdout.decode().splitlines()
        self.assertEqual(lines[0], "straighten,1,repeat,2")
        self.assertTrue(lines[1].startswith("wrote 'out.gif'"))
        self.assertEqual(DecodedGif(self.path("out.gif")).loop, 2)

    def test_no_straighten_darkens_what_is_partly_transparent(self):
        straight = self.export("--frames", "3", output="straight.gif")
        plain = self.export("--frames", "3", "--no-straighten", output="plain.gif")
        for frame in range(3):
            # Opaque pixels keep their gray, transparent ones stay transparent.
            for y in DefaultJob.OPAQUE_RIBBON_ROWS:
                self.assertEqual(flat_stretches(plain.row(frame, y)), DefaultJob.RIBBON_GRAYS)
            for a, b in zip(straight.frames[frame], plain.frames[frame]):
                self.assertEqual(a == 0, b == 0)
                self.assertLessEqual(b, a)
            # Down the fading part of the ribbon every flat colour darkens
            # or holds, and white darkens from row to row.
            previous = DefaultJob.RIBBON_GRAYS
            for y in DefaultJob.FADING_RIBBON_ROWS:
                grays = flat_stretches(plain.row(frame, y))
                self.assertEqual(len(grays), len(previous), "row %d" % y)
                self.assertTrue(all(now <= before for now, before in zip(grays, previous)), "row %d" % y)
                self.assertLess(grays[-1], previous[-1], "row %d" % y)
                previous = grays
            # The last row keeps about 30 % alpha.
            self.assertEqual(previous, [23, 68, 45, 54, 9, 32, 77])
        self.assertNotEqual(straight.frames, plain.frames)

    def test_config_at_a_terminal(self):
        # The person at the terminal types 7 into the loop-count box, unticks
        # the check box and presses OK, each at the dialog's "> " prompt.
        controller, terminal = pty.openpty()
        try:
            process = subprocess.Popen([HOST, "--config", "--summary", "--frames", "2", "out.gif"],
                                       cwd=self.folder, stdin=terminal, stdout=terminal, stderr=terminal,
                                       start_new_session=True)
            os.close(terminal)
            terminal = -1
            screen = b""
            for command in (b"3 7\n", b"4\n", b"1\n", None):
                prompts = screen.count(b"> ")
                while screen.count(b"> ") == prompts or command is None:
                    ready, _, _ = select.select([controller], [], [], 60)
                    self.assertTrue(ready, "the dialog stopped answering: %r" % screen[-300:])
                    try:
                        chunk = os.read(controller, 4096)
                    except OSError:  # the host has ended and closed the terminal
                        chunk = b""
                    if not chunk:
                        break
                    screen += chunk
                if command is not None:
                    os.write(controller, command)
            self.assertEqual(process.wait(timeout=120), 0, screen[-300:])
        finally:
            os.close(controller)
            if terminal >= 0:
                os.close(terminal)
        text = screen.decode()
        self.assertIn("ルマリールの設定", text)
        self.assertIn("\nstraighten,0,repeat,7\r\n", text)
        self.assertIn("wrote 'out.gif'", text)
        gif = DecodedGif(self.path("out.gif"))
        self.assertEqual(gif.loop, 7)

    def test_config_ignores_an_endless_line(self):
        # A line of 64 MiB at the dialog's prompt (a terminal in raw mode
        # takes lines of any length) is read to its end but not kept: the
        # host's peak stays below half of it, with room for a sanitizer's
        # own memory (a sanitized host starts at about 16 MiB).
        controller, terminal = pty.openpty()
        tty.setraw(terminal)
        line_bytes = 64 << 20
        try:
            process = subprocess.Popen([HOST, "--config", "--summary"], cwd=self.folder, stdin=terminal,
                                       stdout=terminal, stderr=terminal, start_new_session=True)
            os.close(terminal)
            terminal = -1
            screen = b""

            def read_until(text):
                nonlocal screen
                while text not in screen:
                    ready, _, _ = select.select([controller], [], [], 60)
                    self.assertTrue(ready, "the dialog stopped answering: %r" % screen[-300:])
                    try:
                        chunk = os.read(controller, 65536)
                    except OSError:
                        chunk = b""
                    self.assertTrue(chunk, "the host ended: %r" % screen[-300:])
                    screen += chunk

            read_until(b"> ")
            chunk = b"1" * (1 << 20)
            for _ in range(line_bytes // len(chunk)):
                os.write(controller, chunk)
            os.write(controller, b"\n")
            read_until(b"That line is longer than 4096 bytes; it was ignored.")
            with open("/proc/%d/status" % process.pid) as status:
                peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
            self.assertLess(peak * 1024, line_bytes // 2, "the host kept the line")
            os.write(controller, b"q\n")
            read_until(b"straighten,1,repeat,0")
            self.assertEqual(process.wait(timeout=60), 0)
        finally:
            os.close(controller)
            if terminal >= 0:
                os.close(terminal)

    def test_config_needs_a_terminal(self):
        result = self.run_host("--config", "--frames", "2", "out.gif", status=1)
        self.assertEqual(result.stderr.decode(),
                         "lumareel-host: --config: the settings dialog is shown at the terminal, "
                         "and standard input is not one\n")
        self.assertFalse(os.path.exists(self.path("out.gif")))


# ---------------------------------------------------------------------------

class Cancellation(HostTestCase):
    """Ctrl-C during an export: the plug-in finishes a shorter, valid GIF."""

    def test_interrupt_mid_export(self):
        width, height = 16, 16
        frame = pack_frame([(x / 16, y / 16, 0.5, 1) for y in range(height) for x in range(width)])
        process = subprocess.Popen([HOST, "--input", "-", "--size", "16x16", "--frames", "10", "out.gif"],
                                   cwd=self.folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            # Three frames and part of the fourth: the host is then waiting
            # inside the plug-in's fetch of frame 3, past its cancel check,
            # once it has taken every byte from the pipe.
            process.stdin.write(frame * 3 + frame[:1000])
            process.stdin.flush()
            unread = bytearray(4)
            while True:
                fcntl.ioctl(process.stdin.fileno(), termios.FIONREAD, unread)
                if struct.unpack("<i", unread)[0] == 0:
                    break
                self.assertIsNone(process.poll(), "the host ended early")
                time.sleep(0.01)
            # The host reads a frame ahead, so the pipe empties while the
            # plug-in may still encode frame 2: give it time to come to
            # frame 3.
            time.sleep(0.5)
            process.send_signal(signal.SIGINT)
            # Either the stop ends the wait for frame 3 at once, or the rest
            # of frame 3 arrives first and completes the fetch in progress;
            # the plug-in then writes that frame and sees the cancel before
            # the next. Which comes first is the scheduler's choice (a slow
            # build, as under a sanitizer, often loses the race).
            stdout, stderr = process.communicate(frame[1000:], timeout=120)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.assertEqual(process.returncode, 130, stderr)
        message = re.fullmatch(r"lumareel-host: cancelled: 'out.gif' holds the first ([34]) of 10 frames\n",
                               stderr.decode())
        self.assertIsNotNone(message, stderr)
        kept = int(message.group(1))
        self.assertEqual(stdout, b"")
        gif = DecodedGif(self.path("out.gif"))
        self.assertTrue(gif.bytes.endswith(CLOSING_BYTES))
        self.assertEqual(len(gif.frames), kept)
        self.assert_delays(gif, expected_delays(30000, 1001, kept))
        self.assertEqual(len(set(gif.frames)), 1)


# ---------------------------------------------------------------------------

class BadInput(HostTestCase):
    """Every bad input: a clear message, a non-zero exit, no GIF left."""

    def test_bad_inputs(self):
        platform_library = os.path.join(os.path.dirname(HOST), "liblumareel-platform.so")
        self.write("text.txt", b"Neither a video nor a library, but long enough to be read as either.\n")
        self.write("partial.raw", b"\0" * (4 * 4 * 8 + 5))
        self.write("empty.raw", b"")
        os.mkdir(self.path("folder"))
        self.ffmpeg("-f", "lavfi", "-i", "sine=duration=0.2", "sound.wav")
        # An MP4 cut short: its index, written last, is missing.
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x48:duration=1", "whole.mp4")
        with open(self.path("whole.mp4"), "rb") as whole:
            self.write("cut.mp4", whole.read()[:2000])
        usage_hint = "\nTry 'lumareel-host --help' for more information.\n"
        cases = [
            # (arguments, standard input, exit status, message)
            ([], b"", 2, "missing OUTPUT.gif" + usage_hint),
            (["a.gif", "b.gif"], b"", 2, "one OUTPUT.gif expected, got 2 operands" + usage_hint),
            (["--bogus", "out.gif"], b"", 2, "unknown option '--bogus'" + usage_hint),
            (["--inptu", "clip.mov", "out.gif"], b"", 2,
             "unknown option '--inptu'; did you mean --input?" + usage_hint),
            (["-ss", "5", "out.gif"], b"", 2, "unknown option '-ss'; did you mean --start?" + usage_hint),
            (["-i", "seq/*.png", "out.gif"], b"", 2,
             "--input 'seq/*.png': ffmpeg takes no wildcards here; name numbered images with a pattern like "
             "'seq/%04d.png' (%04d stands for 0001, 0002, ...; %03d for 001)" + usage_hint),
            (["-i", "clip.mov", "--size", "320x180", "out.gif"], b"", 2,
             "--size is for raw frames; to scale 'clip.mov' give --width and --height, or --fit WxH to keep its "
             "shape" + usage_hint),
            (["-i", "clip.mov", "--start", "-5", "out.gif"], b"", 2,
             "--start: '-5': no negative times; a time counts from the input's beginning" + usage_hint),
            (["--input", "-", "--size", "4x4", "--frames", "1", "out.gif"], b"\0" * 100, 1,
             "the export stopped: standard input ended after 0 of 1 frame; no GIF was written\n"),
            (["--size", "64", "out.gif"], b"", 2, "--size: '64' is not a size like 320x180" + usage_hint),
            (["--size", "70000x10", "out.gif"], b"", 2,
             "--size: '70000' is out of range; a width is 1 to 65535" + usage_hint),
            (["--rate", "0/1", "out.gif"], b"", 2,
             "--rate: '0' is out of range; a rate numerator is 1 to 2147483647" + usage_hint),
            (["--rate", "25/0", "out.gif"], b"", 2,
             "--rate: '0' is out of range; a rate denominator is 1 to 2147483647" + usage_hint),
            (["--loop", "70000", "out.gif"], b"", 2,
             "--loop: '70000' is out of range; the loop count is 0 to 65535" + usage_hint),
            (["--input", "-", "out.gif"], b"", 1, "standard input is empty: there is no video to read\n"),
            (["--input", "-", "out.gif"], b"not a video at all", 1,
             "cannot read standard input as video: ffmpeg does not know its format, or it is damaged\n"),
            (["--plugin", "missing.dir2", "out.gif"], b"", 1,
             "cannot load the plug-in 'missing.dir2': there is no such file\n"),
            (["--plugin", "text.txt", "out.gif"], b"", 1,
             "cannot load the plug-in 'text.txt': %s: invalid ELF header\n" % self.path("text.txt")),
            (["--plugin", platform_library, "out.gif"], b"", 1,
             "'%s' is not an output plug-in: it does not export GetOutputPluginTable\n" % platform_library),
            (["--input", "missing.mov", "out.gif"], b"", 1, "cannot open 'missing.mov': No such file or directory\n"),
            (["--input", "text.txt", "out.gif"], b"", 1,
             "cannot read 'text.txt' as video: ffmpeg does not know its format, or it is damaged\n"),
            # ffprobe's own words, which name its internals, only with -v.
            (["--input", "cut.mp4", "out.gif"], b"", 1,
             "cannot read 'cut.mp4' as video: its index (the MP4 or MOV 'moov' part) is missing, as when a "
             "recording is cut short\n"),
            (["--input", "sound.wav", "out.gif"], b"", 1, "'sound.wav' holds no video stream\n"),
            (["--input", "partial.raw", "--size", "4x4", "out.gif"], b"", 1,
             "'partial.raw' is not a whole number of 4x4 rgbaf16le frames (128 bytes each): it holds 133 bytes\n"),
            (["--input", "empty.raw", "--size", "4x4", "out.gif"], b"", 1, "'empty.raw' holds no frames\n"),
            (["--input", "folder", "--size", "4x4", "out.gif"], b"", 1, "cannot read 'folder': it is a directory\n"),
            (["--input", "-", "--size", "4x4", "out.gif"], b"\0" * 200, 1,
             "the export stopped: standard input is not a whole number of 4x4 rgbaf16le frames (128 bytes each): it "
             "holds 200 bytes; no GIF was written\n"),
            (["--input", "-", "--size", "4x4", "out.gif"], b"", 1,
             "standard input gave no frames to export; no GIF was written\n"),
            (["--input", "-", "--size", "4x4", "--frames", "3", "out.gif"], b"\0" * 200, 1,
             "the export stopped: standard input ended after 1 of 3 frames; no GIF was written\n"),
            (["--frames", "2", "no/such/folder/out.gif"], b"", 1,
             "cannot write 'no/such/folder/out.gif': its folder 'no/such/folder' does not exist\n"),
            (["--frames", "2", "/proc/out.gif"], b"", 1,
             "cannot write '/proc/out.gif': no new file can be made in its folder '/proc': No such file or "
             "directory\n"),
            (["--frames", "2", "text.txt/out.gif"], b"", 1,
             "cannot write 'text.txt/out.gif': 'text.txt' is not a folder\n"),
            (["--frames", "2", "folder"], b"", 2,
             "OUTPUT 'folder' is a directory; name a file to write the GIF to" + usage_hint),
            (["--input", "partial.raw", "--size", "4x4", "partial.raw"], b"", 2,
             "OUTPUT 'partial.raw' is the input itself" + usage_hint),
            (["--input", "無い.raw", "--size", "4x4", "out.gif"], b"", 1,
             "cannot open '無い.raw': No such file or directory\n"),
            (["--input", "-", "--size", "4x4", "--frames", "3", "ルマリール.gif"], b"\0" * 200, 1,
             "the export stopped: standard input ended after 1 of 3 frames; no GIF was written\n"),
        ]
        for args, stdin, status, message in cases:
            with self.subTest(args=args):
                before = sorted(os.listdir(self.folder))
                result = self.run_host(*args, stdin=stdin, status=status)
                self.assertEqual(result.stderr.decode(), "lumareel-host: " + message)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(sorted(os.listdir(self.folder)), before, "nothing written")
        # ffprobe's own words, which name its internals, follow ours with -v.
        result = self.run_host("-v", "--input", "cut.mp4", "out.gif", status=1)
        self.assertEqual(result.stderr.decode().splitlines()[-1],
                         "lumareel-host: cannot read 'cut.mp4' as video: its index (the MP4 or MOV 'moov' part) is "
                         "missing, as when a recording is cut short (ffprobe: [mov,mp4,m4a,3gp,3g2,mj2] moov atom not "
                         "found; cut.mp4: Invalid data found when processing input)")

    def test_input_ending_early_leaves_the_old_file(self):
        # The GIF already at the destination stays as it was when the
        # export that was to replace it fails.
        old = self.write("out.gif", b"GIF89a, an older file")
        result = self.run_host("--input", "-", "--size", "4x4", "--frames", "5", "out.gif",
                               stdin=b"\0" * (128 * 2), status=1)
        self.assertEqual(result.stderr.decode(),
                         "lumareel-host: the export stopped: standard input ended after 2 of 5 frames; "
                         "'out.gif' was left as it was\n")
        with open(old, "rb") as file:
            self.assertEqual(file.read(), b"GIF89a, an older file")
        self.assertEqual(os.listdir(self.folder), ["out.gif"])


# ---------------------------------------------------------------------------

def staged_leftovers(folder):
    """Files the host stages beside a destination, left behind."""
    return [name for name in os.listdir(folder) if ".lumareel-" in name or name.startswith(".lumareel-")]


class Overwriting(HostTestCase):
    """What an existing destination may be replaced by, decided before the
    export starts: the export itself never touches it until it has a GIF."""

    OLD_GIF = b"GIF89a, an older GIF"
    VIDEO = b"\x00\x00\x00\x20ftypisom, a video"

    def assert_unchanged(self, name, content):
        with open(self.path(name), "rb") as file:
            self.assertEqual(file.read(), content, "%s was changed" % name)

    def test_rules(self):
        hint = "\nTry 'lumareel-host --help' for more information.\n"
        cases = [
            # (existing file, its content, options, exit status, message or None for a GIF written)
            ("clip.mov", self.VIDEO, [], 2,
             "OUTPUT 'clip.mov' exists and is not a GIF; --force replaces it" + hint),
            ("notes.gif", b"some text", [], 2, "OUTPUT 'notes.gif' exists and is not a GIF; --force replaces it" + hint),
            ("clip.mov", self.VIDEO, ["--force"], 0,
             "warning: 'clip.mov' does not end in .gif; it will hold a GIF all the same\n"),
            ("old.gif", self.OLD_GIF, [], 0, ""),
            ("old.gif", self.OLD_GIF, ["--no-clobber"], 2, "OUTPUT 'old.gif' exists, and --no-clobber keeps it" + hint),
            ("old.gif", self.OLD_GIF, ["-n"], 2, "OUTPUT 'old.gif' exists, and --no-clobber keeps it" + hint),
            ("new.gif", None, ["-n"], 0, ""),
            ("empty.gif", b"", [], 0, ""),
            ("out.png", None, [], 0, "warning: 'out.png' does not end in .gif; it will hold a GIF all the same\n"),
            ("OUT.GIF", None, [], 0, ""),
            ("old.gif", self.OLD_GIF, ["--force", "-n"], 2, "--force and --no-clobber contradict each other" + hint),
        ]
        for name, content, options, status, message in cases:
            with self.subTest(name=name, options=options):
                for leftover in os.listdir(self.folder):
                    os.remove(self.path(leftover))
                if content is not None:
                    self.write(name, content)
                result = self.run_host("--frames", "2", "--size", "8x8", *options, name, status=status)
                self.assertEqual(result.stderr.decode(), "lumareel-host: " + message if message else "")
                if status == 0:
                    self.assertEqual(len(DecodedGif(self.path(name)).frames), 2)
                elif content is not None:
                    self.assert_unchanged(name, content)
                self.assertEqual(staged_leftovers(self.folder), [])

    def test_what_is_no_file_to_write(self):
        hint = "\nTry 'lumareel-host --help' for more information.\n"
        os.mkfifo(self.path("fifo.gif"))
        os.mkdir(self.path("folder.gif"))
        # The plug-in and the program in a folder of their own, and other
        # names for them: a hard link and a symbolic link.
        library = os.path.join(os.path.dirname(HOST), "lumareel.dir2")
        own_host = shutil.copy(HOST, self.path("lumareel-host"))
        own_library = shutil.copy(library, self.path("lumareel.dir2"))
        os.link(own_library, self.path("library-link.gif"))
        os.symlink("lumareel-host", self.path("host-link.gif"))
        cases = [
            ("fifo.gif", "OUTPUT 'fifo.gif' is not a regular file (a FIFO, a device or a socket)"),
            ("/dev/null", "OUTPUT '/dev/null' is not a regular file (a FIFO, a device or a socket)"),
            ("folder.gif", "OUTPUT 'folder.gif' is a directory; name a file to write the GIF to"),
            ("lumareel.dir2", "OUTPUT 'lumareel.dir2' is the plug-in library itself"),
            ("library-link.gif", "OUTPUT 'library-link.gif' is the plug-in library itself"),
            ("lumareel-host", "OUTPUT 'lumareel-host' is this program itself"),
            ("host-link.gif", "OUTPUT 'host-link.gif' is this program itself"),
        ]
        with open(own_library, "rb") as file:
            library_bytes = file.read()
        for name, message in cases:
            with self.subTest(name=name):
                result = subprocess.run([own_host, "--frames", "2", "--size", "8x8", name], capture_output=True,
                                        cwd=self.folder, timeout=60)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stderr.decode(), "lumareel-host: " + message + hint)
        self.assert_unchanged("lumareel.dir2", library_bytes)
        self.assertTrue(os.path.isdir(self.path("folder.gif")))
        self.assertEqual(staged_leftovers(self.folder), [])

    def test_link_to_a_gif_replaces_the_gif(self):
        os.mkdir(self.path("gifs"))
        self.write("gifs/real.gif", self.OLD_GIF)
        os.symlink("gifs/real.gif", self.path("link.gif"))
        self.run_host("--frames", "2", "--size", "8x8", "link.gif")
        self.assertTrue(os.path.islink(self.path("link.gif")))
        self.assertEqual(len(DecodedGif(self.path("gifs/real.gif")).frames), 2)

    def test_mode_of_the_replaced_file(self):
        self.write("old.gif", self.OLD_GIF)
        os.chmod(self.path("old.gif"), 0o640)
        self.run_host("--frames", "1", "--size", "8x8", "old.gif")
        self.assertEqual(os.stat(self.path("old.gif")).st_mode & 0o777, 0o640)
        self.run_host("--frames", "1", "--size", "8x8", "new.gif")
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(os.stat(self.path("new.gif")).st_mode & 0o777, 0o666 & ~umask)

    def test_owner_of_the_replaced_file(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to give a file to another user")
        self.write("old.gif", self.OLD_GIF)
        os.chown(self.path("old.gif"), 1234, 5678)
        os.chmod(self.path("old.gif"), 0o640)
        self.run_host("--frames", "1", "--size", "8x8", "old.gif")
        info = os.stat(self.path("old.gif"))
        self.assertEqual((info.st_uid, info.st_gid, info.st_mode & 0o7777), (1234, 5678, 0o640))
        self.assertEqual(len(DecodedGif(self.path("old.gif")).frames), 1)

    def test_link_to_nothing_yet(self):
        # A link whose target does not exist yet: the GIF is made there, and
        # the link stays a link, as for a link to a file that exists.
        os.mkdir(self.path("gifs"))
        os.symlink("gifs/target.gif", self.path("out.gif"))
        self.run_host("--frames", "2", "--size", "8x8", "out.gif")
        self.assertTrue(os.path.islink(self.path("out.gif")))
        self.assertEqual(len(DecodedGif(self.path("gifs/target.gif")).frames), 2)
        self.assertEqual(sorted(os.listdir(self.folder)), ["gifs", "out.gif"])

    def test_the_plugins_runtime_library_is_no_output(self):
        library = os.path.join(os.path.dirname(HOST), "liblumareel-platform.so")
        if not os.path.exists(library):
            self.skipTest("no platform library beside the host")
        with open(library, "rb") as file:
            before = file.read()
        result = self.run_host("--force", "--frames", "1", "--size", "8x8", library, status=2)
        self.assertEqual(result.stderr.decode(), "lumareel-host: OUTPUT '%s' is the plug-in's runtime library itself\n"
                                                 "Try 'lumareel-host --help' for more information.\n" % library)
        with open(library, "rb") as file:
            self.assertEqual(file.read(), before)

    def test_destination_held_by_another_exporter(self):
        # Another export writing the file directly holds the plug-in's lock
        # on it: the GIF is not pulled from under it.
        self.write("out.gif", self.OLD_GIF)
        with open(self.path("out.gif"), "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            result = self.run_host("--frames", "2", "--size", "8x8", "out.gif", status=1)
        self.assertEqual(result.stderr.decode(),
                         "lumareel-host: cannot write 'out.gif': another program is writing it "
                         "(it holds it locked); 'out.gif' was left as it was\n")
        self.assert_unchanged("out.gif", self.OLD_GIF)
        self.assertEqual(staged_leftovers(self.folder), [])

    def test_quiet_and_verbose(self):
        result = self.run_host("-q", "--frames", "2", "--size", "8x8", "out.png")
        self.assertEqual((result.stdout, result.stderr), (b"", b""))
        self.assertEqual(len(DecodedGif(self.path("out.png")).frames), 2)
        result = self.run_host("--quiet", "--frames", "2", "missing/out.gif", status=1)
        self.assertEqual(result.stderr.decode(),
                         "lumareel-host: cannot write 'missing/out.gif': its folder 'missing' does not exist\n")
        result = self.run_host("-v", "--frames", "2", "--size", "8x8", "out.gif")
        self.assertRegex(result.stderr.decode(),
                         r"^lumareel-host: job: width 8, height 8, rate 30000, scale 1001, frame_count 2, "
                         r"output_path 'out\.gif'\n$")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=16x8:rate=10:duration=0.2", "-c:v", "ffv1", "clip.mkv")
        result = self.run_host("--verbose", "--input", "clip.mkv", "out.gif")
        lines = result.stderr.decode().splitlines()
        # The input goes to them as a local file's URL.
        self.assertTrue(any(line.startswith("lumareel-host: running ffprobe ") and line.endswith(" file:./clip.mkv")
                            for line in lines), lines)
        self.assertTrue(any(line.startswith("lumareel-host: running ffmpeg ") and " -i file:./clip.mkv " in line
                            for line in lines), lines)
        self.assertRegex(lines[-1], r"^lumareel-host: job: width 16, height 8, rate 10, scale 1, frame_count \d+, ")
        self.run_host("-q", "-v", "out.gif", status=2)

    def test_demo_script_twice(self):
        # The demo's output is a GIF: a second run replaces it.
        for _ in range(2):
            self.run_host("--frames", "2", "--size", "8x8", "lumareel-demo.gif")
        self.assertEqual(len(DecodedGif(self.path("lumareel-demo.gif")).frames), 2)



# ---------------------------------------------------------------------------

class StopTestCase(HostTestCase):
    """Runs the host in the background, to be stopped from outside."""

    OLD_GIF = b"GIF89a, the GIF that was there before"
    # What the host may say about a stop, line by line; the GIF's state
    # follows from the line.
    # The total is the input's count, "about N" for an estimate, or none.
    KEPT = re.compile(r"^lumareel-host: cancelled: 'out\.gif' holds the first "
                      r"((\d+)( of (about )?\d+)? frames?|frame)$")
    LEFT = re.compile(r"^lumareel-host: (cancelled before the first frame; (no GIF was written|'out\.gif' was left as "
                      r"it was)|cancelled after \d+( of (about )?\d+)? frames?; (no GIF was written|'out\.gif' was "
                      r"left as it was)|stopped before the "
                      r"export began; nothing was written|stopped at once; the output was left as it was)$")
    # A forced stop after the finished GIF went into place (the run had
    # already printed, or was about to print, what it kept).
    IN_PLACE = "lumareel-host: stopped at once; the GIF was already in place"
    NOTICE = "lumareel-host: stopping after the current frame; once more to stop at once"

    def start(self, *args, env=None):
        process = subprocess.Popen([HOST, *args], cwd=self.folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env)
        self.addCleanup(self.reap, process)
        return process

    @staticmethod
    def reap(process):
        if process.poll() is None:
            process.kill()
        process.wait()
        for stream in (process.stdin, process.stdout, process.stderr):
            if stream is not None:  # not a pipe: the test's own
                stream.close()

    def wait_drained(self, process):
        """Waits until the host has taken everything written to its standard input."""
        unread = bytearray(4)
        while True:
            fcntl.ioctl(process.stdin.fileno(), termios.FIONREAD, unread)
            if struct.unpack("<i", unread)[0] == 0:
                return
            self.assertIsNone(process.poll(), "the host ended early")
            time.sleep(0.01)

    def finish(self, process, within=20):
        """The exit status and standard error of a stopped host, which must
        end `within` seconds; its standard input stays open until then."""
        try:
            status = process.wait(timeout=within)
        except subprocess.TimeoutExpired:
            self.fail("the host did not stop within %d s" % within)
        return status, process.stderr.read().decode()

    def fake_program(self, name, script):
        """A program on the PATH, found before the real one."""
        folder = self.path("bin")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "w") as file:
            file.write("#!/bin/sh\n" + script)
        os.chmod(os.path.join(folder, name), 0o755)
        return dict(os.environ, PATH=folder + os.pathsep + os.environ.get("PATH", ""))

    def wait_for_file(self, name, process):
        for _ in range(1000):
            if os.path.exists(self.path(name)) and os.path.getsize(self.path(name)) > 0:
                with open(self.path(name)) as file:
                    return int(file.read())
            self.assertIsNone(process.poll(), process.stderr.read() if process.poll() is not None else "")
            time.sleep(0.01)
        self.fail("%s did not appear" % name)

    def assert_gone(self, pid):
        with self.assertRaises(ProcessLookupError, msg="the child %d still runs" % pid):
            os.kill(pid, 0)

    @staticmethod
    def kept_frames(kept):
        """The frames a KEPT line says the GIF holds."""
        return int(kept.group(2)) if kept.group(2) else 1

    def assert_outcome(self, status, stderr, old, complete_frames=None):
        """Either the old destination untouched or a well-formed GIF, and a
        message saying which. Returns the frames kept, or None."""
        lines = [line for line in stderr.splitlines() if line and line != self.NOTICE]
        self.assertEqual(staged_leftovers(self.folder), [])
        if lines and lines[-1] == self.IN_PLACE:
            # What came before it, if anything, said what the GIF holds.
            self.assertLessEqual(len(lines), 2, stderr)
            gif = DecodedGif(self.path("out.gif"))
            self.assertTrue(gif.bytes.endswith(CLOSING_BYTES))
            self.assertGreater(len(gif.frames), 0)
            if len(lines) == 2:
                kept = self.KEPT.match(lines[0])
                self.assertIsNotNone(kept, stderr)
                self.assertEqual(len(gif.frames), self.kept_frames(kept))
            return len(gif.frames)
        self.assertEqual(len(lines), 1 if status != 0 else 0, stderr)
        if status == 0:
            self.assertEqual(len(DecodedGif(self.path("out.gif")).frames), complete_frames)
            return complete_frames
        kept = self.KEPT.match(lines[0])
        if kept:
            gif = DecodedGif(self.path("out.gif"))
            self.assertTrue(gif.bytes.endswith(CLOSING_BYTES))
            self.assertEqual(len(gif.frames), self.kept_frames(kept))
            self.assertGreater(len(gif.frames), 0)
            return len(gif.frames)
        self.assertRegex(lines[0], self.LEFT)
        if old is None:
            self.assertFalse(os.path.exists(self.path("out.gif")))
        else:
            with open(self.path("out.gif"), "rb") as file:
                self.assertEqual(file.read(), old, "the old destination was changed")
        return None


class Signals(StopTestCase):
    """Ctrl-C, SIGTERM and SIGHUP at any moment: the old destination stays
    untouched, or a well-formed GIF of the frames so far takes its place."""

    FRAME = pack_frame([(x / 16, y / 16, 0.5, 1) for y in range(16) for x in range(16)])

    def test_stalled_standard_input(self):
        # The host waits for a frame that does not come: a stop ends the wait
        # at once and keeps the frames the plug-in has.
        cases = [(number, frames, old) for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
                 for frames, old in ((0, None), (0, self.OLD_GIF), (2, None), (2, self.OLD_GIF))]
        for number, frames, old in cases:
            with self.subTest(signal=number.name, frames=frames, old=old is not None):
                if os.path.exists(self.path("out.gif")):
                    os.remove(self.path("out.gif"))
                if old is not None:
                    self.write("out.gif", old)
                process = self.start("--input", "-", "--size", "16x16", "--frames", "10", "out.gif")
                process.stdin.write(self.FRAME * frames + self.FRAME[:100])
                process.stdin.flush()
                self.wait_drained(process)
                time.sleep(0.3)  # the host now waits for the rest of a frame
                process.send_signal(number)
                status, stderr = self.finish(process, within=10)
                self.assertEqual(status, 128 + number, stderr)
                kept = self.assert_outcome(status, stderr, old)
                # A stop keeps the frames done only where there was no file.
                self.assertEqual(kept, frames if old is None and frames else None)
                if old is not None and frames:
                    self.assertEqual(stderr, "lumareel-host: cancelled after 2 of 10 frames; 'out.gif' was left as "
                                             "it was\n")

    def test_endless_raw_input_is_read_as_a_stream(self):
        # /dev/zero without --frames: frames are exported as they come, not
        # first kept in a temporary file, until the export is stopped.
        process = self.start("--input", "/dev/zero", "--size", "4x4", "out.gif")
        time.sleep(1.0)
        process.send_signal(signal.SIGINT)
        status, stderr = self.finish(process, within=20)
        self.assertEqual(status, 130, stderr)
        # No total: the input's end is not known.
        kept = re.fullmatch(r"lumareel-host: cancelled: 'out\.gif' holds the first (\d+) frames\n", stderr)
        self.assertIsNotNone(kept, stderr)
        gif = DecodedGif(self.path("out.gif"))
        self.assertEqual(len(gif.frames), int(kept.group(1)))
        self.assertGreater(len(gif.frames), 0)

    def test_a_stop_never_replaces_an_existing_gif(self):
        # A complete GIF is there; an export to it is stopped midway, as by
        # timeout(1) or a hang-up at logout: the GIF stays as it was. The
        # same stop with no file there leaves the frames done.
        self.run_host("--frames", "30", "--size", "64x36", "keep.gif")
        with open(self.path("keep.gif"), "rb") as file:
            complete = file.read()
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            for existing in (True, False):
                with self.subTest(signal=number.name, existing=existing):
                    if existing:
                        self.write("out.gif", complete)
                    elif os.path.exists(self.path("out.gif")):
                        os.remove(self.path("out.gif"))
                    process = self.start("--input", "-", "--size", "16x16", "--frames", "90", "out.gif")
                    process.stdin.write(self.FRAME * 5)
                    process.stdin.flush()
                    self.wait_drained(process)
                    time.sleep(0.3)
                    process.send_signal(number)
                    status, stderr = self.finish(process, within=10)
                    self.assertEqual(status, 128 + number, stderr)
                    self.assertEqual(staged_leftovers(self.folder), [])
                    gif = DecodedGif(self.path("out.gif"))
                    if existing:
                        self.assertEqual(stderr, "lumareel-host: cancelled after 5 of 90 frames; 'out.gif' was left "
                                                 "as it was\n")
                        self.assertEqual(gif.bytes, complete)
                        self.assertEqual(len(gif.frames), 30)
                    else:
                        self.assertEqual(stderr, "lumareel-host: cancelled: 'out.gif' holds the first 5 of 90 "
                                                 "frames\n")
                        self.assertEqual(len(gif.frames), 5)
                        self.assertEqual(gif_length_ms(gif), sum(expected_delays(30000, 1001, 5)) * 10)

    def test_ignored_signals_stay_ignored(self):
        # Started under nohup, the host lets a hang-up pass and finishes.
        self.write("out.gif", self.OLD_GIF)
        process = subprocess.Popen(["nohup", HOST, "--input", "-", "--size", "16x16", "--frames", "6", "out.gif"],
                                   cwd=self.folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.addCleanup(self.reap, process)
        process.stdin.write(self.FRAME * 3)
        process.stdin.flush()
        self.wait_drained(process)
        time.sleep(0.3)
        process.send_signal(signal.SIGHUP)
        time.sleep(0.3)
        process.stdin.write(self.FRAME * 3)
        process.stdin.close()
        status, stderr = self.finish(process, within=20)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(len(DecodedGif(self.path("out.gif")).frames), 6)
        self.assertEqual(staged_leftovers(self.folder), [])

    def test_stops_at_random_moments(self):
        # One, two or three Ctrl-C (or a SIGTERM, a SIGHUP) at a random
        # moment of an export of 720p frames.
        seed = int(os.environ.get("LUMAREEL_TEST_SEED", time.time()))
        chooser = random.Random(seed)
        cases = [(signal.SIGINT, 1), (signal.SIGINT, 2), (signal.SIGINT, 3), (signal.SIGTERM, 1),
                 (signal.SIGHUP, 1), (signal.SIGTERM, 3)]
        for number, count in cases:
            delay = chooser.uniform(0.0, 1.5)
            with self.subTest(signal=number.name, count=count, delay=round(delay, 3), seed=seed):
                self.write("out.gif", self.OLD_GIF)
                process = self.start("--frames", "12", "--size", "1280x720", "out.gif")
                time.sleep(delay)
                for _ in range(count):
                    process.send_signal(number)
                    time.sleep(0.02)
                status, stderr = self.finish(process, within=60)
                if status == -number:
                    # The signal came while the host had no handlers: before
                    # it set them up (a slow start, as under a sanitizer), and
                    # it died before touching anything; or after it took them
                    # down at its very end, once the finished GIF was in place.
                    self.assertEqual(staged_leftovers(self.folder), [])
                    with open(self.path("out.gif"), "rb") as file:
                        now = file.read()
                    if now != self.OLD_GIF:
                        gif = DecodedGif(self.path("out.gif"))
                        self.assertTrue(gif.bytes.endswith(CLOSING_BYTES))
                        self.assertEqual(len(gif.frames), 12, "the old destination was changed")
                    continue
                self.assertIn(status, (0, 128 + number), stderr)
                self.assert_outcome(status, stderr, self.OLD_GIF, complete_frames=12)

    def test_third_stop_during_a_long_frame(self):
        # 4K frames take the plug-in a tenth of a second or more each: the
        # first two Ctrl-C, close together, ask it to stop after the frame,
        # the third stops the host at once and leaves the destination as it
        # was. Enough frames that the export is still running after half a
        # second (three took about that long in all). At a new path the
        # plug-in's empty placeholder goes with the host.
        for old in (self.OLD_GIF, None):
            with self.subTest(old=old is not None):
                if old is not None:
                    self.write("out.gif", old)
                elif os.path.exists(self.path("out.gif")):
                    os.remove(self.path("out.gif"))
                process = self.start("--frames", "40", "--size", "3840x2160", "out.gif")
                time.sleep(0.5)
                for _ in range(3):
                    process.send_signal(signal.SIGINT)
                    time.sleep(0.005)
                status, stderr = self.finish(process, within=10)
                self.assertEqual(status, 130, stderr)
                self.assertIn("lumareel-host: stopped at once; the output was left as it was\n", stderr)
                self.assert_outcome(status, stderr, old)
                if old is None:
                    self.assertEqual(os.listdir(self.folder), [])

    def test_children_that_ignore_sigterm_are_stopped(self):
        # ffmpeg delivers one frame (of an 8-bit clip: 4 bytes a pixel),
        # then hangs and ignores SIGTERM.
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=16x8:rate=10:duration=0.5", "-c:v", "ffv1", "clip.mkv")
        self.assertEqual(pixel_format_depth(stored_pixel_format(self.path("clip.mkv"))), 8)
        env = self.fake_program("ffmpeg", "trap '' TERM\necho $$ > ffmpeg.pid\nhead -c %d /dev/zero\nexec sleep 600\n"
                                % (16 * 8 * 4))
        os.remove(self.path("bin/ffmpeg.pid")) if os.path.exists(self.path("bin/ffmpeg.pid")) else None
        process = self.start("--quiet", "--input", "clip.mkv", "out.gif", env=env)
        pid = self.wait_for_file("ffmpeg.pid", process)
        time.sleep(0.5)
        process.send_signal(signal.SIGINT)
        status, stderr = self.finish(process, within=10)
        self.assertEqual(status, 130, stderr)
        self.assertEqual(self.assert_outcome(status, stderr, None), 1)
        self.assert_gone(pid)

    def test_stop_while_probing(self):
        self.write("clip.mkv", b"not looked at")
        env = self.fake_program("ffprobe", "trap '' TERM\necho $$ > ffprobe.pid\nexec sleep 600\n")
        self.write("out.gif", self.OLD_GIF)
        process = self.start("--input", "clip.mkv", "out.gif", env=env)
        pid = self.wait_for_file("ffprobe.pid", process)
        process.send_signal(signal.SIGTERM)
        status, stderr = self.finish(process, within=10)
        self.assertEqual(status, 143, stderr)
        self.assertEqual(stderr, "lumareel-host: stopped before the export began; nothing was written\n")
        self.assert_outcome(status, stderr, self.OLD_GIF)
        self.assert_gone(pid)


class Ends(StopTestCase):
    """Runs that end otherwise than they began: a failure while the input
    stalls, the file size limit, a reader of the output gone."""

    @staticmethod
    def noisy_frames(count, side=256, seed=7):
        """Frames of noise, whose GIF frames are large."""
        chooser = random.Random(seed)
        return b"".join(pack_frame([(value, value, value, 1.0) for value in
                                    (chooser.random() for _ in range(side * side))]) for _ in range(count))

    def test_a_failed_export_does_not_wait_for_a_stalled_input(self):
        # The file size limit stops the plug-in's writing of the first
        # frame (the signal ignored, as the shell's trap leaves it), which
        # comes once the third is fetched; the host, reading ahead for the
        # fourth, waits on an input that sends nothing more: it exits at once.
        frames = self.noisy_frames(3)
        process = subprocess.Popen(["bash", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" --input - --size 256x256 "
                                    "--frames 10 out.gif", HOST], cwd=self.folder, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.reap, process)
        try:
            process.stdin.write(frames)
            process.stdin.flush()
        except BrokenPipeError:
            pass  # the export failed before it took them all
        status, stderr = self.finish(process, within=20)
        self.assertEqual(status, 1, stderr)
        self.assertRegex(stderr, r"^lumareel-host: the plug-in failed after [1234] of 10 frames \(encoding a frame or "
                                 r"writing the GIF failed\); no GIF was written\n$")
        self.assertEqual(os.listdir(self.folder), [])

    def test_file_size_limit(self):
        for old in (None, self.OLD_GIF):
            with self.subTest(old=old is not None):
                if old is not None:
                    self.write("out.gif", old)
                result = subprocess.run(["bash", "-c", "ulimit -f 100; exec \"$0\" --input - --size 256x256 "
                                         "--frames 4 out.gif", HOST], input=self.noisy_frames(4), capture_output=True,
                                        cwd=self.folder, timeout=60)
                self.assertEqual(result.returncode, 128 + signal.SIGXFSZ, result.stderr)
                self.assertRegex(result.stderr.decode(), r"^lumareel-host: cancelled after [1234] of 4 frames; %s\n$"
                                 % ("no GIF was written" if old is None else "'out.gif' was left as it was"))
                self.assert_outcome(result.returncode, result.stderr.decode(), old)

    def test_reader_of_the_output_gone(self):
        # Standard output and error lead into a pipe nobody reads: the first
        # line written stops the run, which leaves nothing behind.
        for old in (None, self.OLD_GIF):
            with self.subTest(old=old is not None):
                if old is not None:
                    self.write("out.gif", old)
                reading, writing = os.pipe()
                os.close(reading)
                try:
                    process = subprocess.Popen([HOST, "-v", "--frames", "30", "--size", "64x36", "out.gif"],
                                               cwd=self.folder, stdin=subprocess.DEVNULL, stdout=writing,
                                               stderr=writing)
                finally:
                    os.close(writing)
                self.assertEqual(process.wait(timeout=60), 128 + signal.SIGPIPE)
                self.assertEqual(staged_leftovers(self.folder), [])
                if old is None:
                    self.assertFalse(os.path.exists(self.path("out.gif")))
                else:
                    with open(self.path("out.gif"), "rb") as file:
                        self.assertEqual(file.read(), old)


class Totals(StopTestCase):
    """The frame total in the messages of a cancelled or failed export: the
    one the progress bar shows (the job's count, the container's, "about N"
    for an estimate, never the ceiling the job is given), or none."""

    # Raw frames through standard input: with --frames an exact count, without
    # it a stream of unknown length. A clip's frames come from a stand-in for
    # ffmpeg, after ffprobe read the real clip's header: an MP4 states its
    # count (5), a Matroska file only its length (half a second at 10 fps).
    SOURCES = {
        "exact": ["--input", "-", "--size", "%(side)dx%(side)d", "--frames", "10"],
        "one": ["--input", "-", "--size", "%(side)dx%(side)d", "--frames", "1"],
        "unknown": ["--input", "-", "--size", "%(side)dx%(side)d"],
        "container": ["--input", "clip.mp4"],
        "estimate": ["--input", "clip.mkv"],
    }

    def prepare(self, source, frames, side, then):
        """The host's arguments and environment for `frames` frames of
        `source`, `side` pixels square, the input then doing `then` (a
        shell command); and the bytes for its standard input."""
        args = [arg % {"side": side} for arg in self.SOURCES[source]]
        if source not in ("container", "estimate"):
            return args, None, frames
        # The Matroska clip with alpha, whose absence would be worth a warning there.
        for name, codec in (("clip.mp4", ["mpeg4"]), ("clip.mkv", ["ffv1", "-pix_fmt", "yuva420p"])):
            self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=10:duration=0.5" % (side, side), "-c:v",
                        *codec, name)
        # Both clips are 8-bit, which the host has ffmpeg decode to 8-bit RGBA.
        halves = struct.unpack("<%de" % (len(frames) // 2), frames)
        self.write("frames.raw", bytes(min(255, max(0, round(value * 255))) for value in halves))
        env = self.fake_program("ffmpeg", "cat frames.raw\necho $$ > ffmpeg.pid\n%s\n" % then)
        return args, env, b""

    def test_cancelled(self):
        # The input stalls after some frames; Ctrl-C then keeps them in a new
        # GIF, or leaves the file that was there.
        old = self.OLD_GIF
        cases = [
            # (source, frames given, file there before, message)
            ("exact", 2, None, "cancelled: 'out.gif' holds the first 2 of 10 frames"),
            ("exact", 2, old, "cancelled after 2 of 10 frames; 'out.gif' was left as it was"),
            ("container", 2, None, "cancelled: 'out.gif' holds the first 2 of 5 frames"),
            ("container", 2, old, "cancelled after 2 of 5 frames; 'out.gif' was left as it was"),
            # More frames than the header said: the total grows with them.
            ("container", 7, None, "cancelled: 'out.gif' holds the first 7 of 7 frames"),
            ("estimate", 2, None, "cancelled: 'out.gif' holds the first 2 of about 5 frames"),
            ("estimate", 2, old, "cancelled after 2 of about 5 frames; 'out.gif' was left as it was"),
            ("estimate", 7, old, "cancelled after 7 of about 7 frames; 'out.gif' was left as it was"),
            ("unknown", 2, None, "cancelled: 'out.gif' holds the first 2 frames"),
            ("unknown", 1, None, "cancelled: 'out.gif' holds the first frame"),
            ("unknown", 1, old, "cancelled after 1 frame; 'out.gif' was left as it was"),
            ("unknown", 0, old, "cancelled before the first frame; 'out.gif' was left as it was"),
        ]
        for source, count, before, message in cases:
            with self.subTest(source=source, frames=count, old=before is not None):
                for name in ("out.gif", "ffmpeg.pid"):
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                if before is not None:
                    self.write("out.gif", before)
                args, env, stdin = self.prepare(source, Signals.FRAME * count, 16, "exec sleep 600")
                process = self.start(*args, "out.gif", env=env)
                if env is None:
                    process.stdin.write(stdin)
                    process.stdin.flush()
                    self.wait_drained(process)
                    pid = None
                else:
                    pid = self.wait_for_file("ffmpeg.pid", process)
                time.sleep(0.3)  # the host now waits for the next frame
                process.send_signal(signal.SIGINT)
                status, stderr = self.finish(process, within=10)
                self.assertEqual(status, 130, stderr)
                self.assertEqual(stderr, "lumareel-host: %s\n" % message)
                self.assertEqual(self.assert_outcome(status, stderr, before), count if before is None else None)
                if pid is not None:
                    self.assert_gone(pid)

    def test_the_bar_shows_the_total_the_cancel_names(self):
        # On a terminal, the bar's last total is the cancel message's, also
        # for a clip that gave more frames than its length promised.
        cases = [
            # (source, frames given, the bar's last counts, message)
            ("exact", 2, "2/10 frames", "holds the first 2 of 10 frames"),
            ("container", 7, "7/7 frames", "holds the first 7 of 7 frames"),
            ("estimate", 2, "2/~5 frames", "holds the first 2 of about 5 frames"),
            ("estimate", 7, "7/~7 frames", "holds the first 7 of about 7 frames"),
            ("unknown", 2, "2 frames", "holds the first 2 frames"),
        ]
        for source, count, counts, message in cases:
            with self.subTest(source=source, frames=count):
                for name in ("out.gif", "ffmpeg.pid"):
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                args, env, stdin = self.prepare(source, Signals.FRAME * count, 16, "exec sleep 600")
                controller, terminal = pty.openpty()
                fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
                try:
                    process = subprocess.Popen([HOST, *args, "out.gif"], cwd=self.folder, stdin=subprocess.PIPE,
                                               stdout=subprocess.DEVNULL, stderr=terminal, env=env)
                    self.addCleanup(self.reap, process)
                    os.close(terminal)
                    terminal = -1
                    if env is None:
                        process.stdin.write(stdin)
                        process.stdin.flush()
                        self.wait_drained(process)
                    else:
                        self.wait_for_file("ffmpeg.pid", process)
                    time.sleep(0.3)  # the host now waits for the next frame
                    process.send_signal(signal.SIGINT)
                    shown = read_terminal(controller)
                    self.assertEqual(process.wait(timeout=10), 130)
                finally:
                    os.close(controller)
                    if terminal >= 0:
                        os.close(terminal)
                redraws = [part.replace("\x1b[K", "") for part in shown.decode().split("\r")
                           if part.replace("\x1b[K", "").strip()]
                self.assertRegex(redraws[-2], r"(^|\] )%s($|  )" % re.escape(counts), redraws[-3:])
                self.assertEqual(redraws[-1], "lumareel-host: cancelled: 'out.gif' %s" % message)

    def test_failed(self):
        # Writing the first frame of noise goes past the file size limit,
        # whose signal the shell's trap leaves ignored: the plug-in fails.
        cases = [
            # (source, frames of noise, total in the message)
            ("exact", 3, " of 10 frames"),
            ("one", 1, " of 1 frame"),
            ("unknown", 3, " frames?"),
            # As many frames as the header says, so that none is missed: the
            # failure is seen once two more frames are fetched.
            ("container", 5, " of 5 frames"),
            ("estimate", 5, " of about 5 frames"),
        ]
        for source, count, total in cases:
            with self.subTest(source=source):
                args, env, stdin = self.prepare(source, Ends.noisy_frames(count, side=64), 64, "")
                script = "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\""
                result = subprocess.run(["bash", "-c", script, HOST, *args, "out.gif"], input=stdin,
                                        capture_output=True, cwd=self.folder, timeout=60, env=env)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertRegex(result.stderr.decode(), r"^lumareel-host: the plug-in failed after \d+%s \(encoding "
                                 r"a frame or writing the GIF failed\); no GIF was written\n$" % total)
                self.assertFalse(os.path.exists(self.path("out.gif")))
                self.assertEqual(staged_leftovers(self.folder), [])


class Disks(StopTestCase):
    """A full disk, a folder removed mid-export, hosts racing for one file."""

    def test_full_file_system(self):
        # A 256 KiB tmpfs, mounted in a mount namespace of the test's own:
        # room to spare when the export begins, too little for its 120 frames.
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare(1) to mount a small tmpfs in a private mount namespace")
        probe = subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest("unshare -m is not allowed here: %s" % probe.stderr.decode().strip())
        self.write("old.gif", self.OLD_GIF)
        os.mkdir(self.path("small"))
        script = ('mount -t tmpfs -o size=256k tmpfs small && cp old.gif small/out.gif && '
                  '"$0" --frames 120 small/out.gif; echo "status $?"; cat small/out.gif > kept.gif; '
                  'ls -A small > listing')
        result = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, HOST],
                                capture_output=True, cwd=self.folder, timeout=120)
        self.assertIn(b"status 1\n", result.stdout, result.stderr)
        self.assertRegex(result.stderr.decode(),
                         r"^lumareel-host: the plug-in failed after \d+ of 120 frames: No space left on device; "
                         r"'small/out.gif' was left as it was\n$")
        with open(self.path("kept.gif"), "rb") as file:
            self.assertEqual(file.read(), self.OLD_GIF)
        with open(self.path("listing")) as file:
            self.assertEqual(file.read(), "out.gif\n")

    def test_folder_removed_mid_export(self):
        os.mkdir(self.path("gone"))
        process = self.start("--input", "-", "--size", "16x16", "--frames", "3", "gone/out.gif")
        frame = Signals.FRAME
        process.stdin.write(frame)
        process.stdin.flush()
        self.wait_drained(process)
        # The host reads ahead before the plug-in opens its file: wait until
        # the plug-in holds its placeholder of the destination open.
        descriptors = "/proc/%d/fd" % process.pid
        for _ in range(2000):
            names = []
            for fd in os.listdir(descriptors):
                try:
                    names.append(os.readlink(os.path.join(descriptors, fd)))
                except OSError:
                    pass
            if any(name.endswith("/gone/out.gif") for name in names):
                break
            self.assertIsNone(process.poll(), "the host ended early")
            time.sleep(0.005)
        else:
            self.fail("the plug-in never opened its file")
        shutil.rmtree(self.path("gone"))
        process.stdin.write(frame * 2)
        process.stdin.close()
        status, stderr = self.finish(process, within=30)
        self.assertEqual(status, 1, stderr)
        # The plug-in is refused its last frame: its folder is gone.
        self.assertEqual(stderr, "lumareel-host: cannot put the GIF in place as 'gone/out.gif': its folder 'gone' is "
                                 "no longer there (it was moved or removed while the export ran); no GIF was written\n")
        self.assertFalse(os.path.exists(self.path("gone")))

    def test_the_gif_reaches_the_disk_before_its_name(self):
        # The plug-in's unnamed staged file is synced, named beside the
        # destination and renamed into place, once, and the folder synced
        # after, as strace(1) sees the system calls: no file is staged twice.
        if not shutil.which("strace"):
            self.skipTest("needs strace")
        result = subprocess.run(["strace", "-f", "-qq", "-e",
                                 "trace=openat,fsync,fdatasync,link,linkat,rename,renameat,renameat2", "-o",
                                 self.path("calls"), HOST, "--frames", "2", "--size", "8x8", "out.gif"],
                                capture_output=True, cwd=self.folder, timeout=120)
        if result.returncode != 0 and b"ptrace" in result.stderr:
            self.skipTest("ptrace is not allowed here")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.path("calls")) as file:
            calls = [re.sub(r"^\d+\s+", "", line) for line in file.read().splitlines()]
        descriptors = {}
        events = []
        for call in calls:
            # A name opened in the current folder, or through it as a folder
            # open already; an unnamed file made in it.
            opened = re.match(r'openat\((?:AT_FDCWD|\d+), "([^"]*)", ([^)]*)\)\s+= (\d+)$', call)
            if opened:
                descriptors[opened.group(3)] = "(unnamed)" if "O_TMPFILE" in opened.group(2) else opened.group(1)
            synced = re.match(r"f(?:data)?sync\((\d+)\)\s+= 0$", call)
            if synced:
                events.append(("sync", descriptors.get(synced.group(1))))
            linked = re.match(r'linkat\([^,]+, "[^"]*", (?:AT_FDCWD|\d+), "([^"]*)"', call)
            if linked and call.endswith("= 0"):
                events.append(("link", linked.group(1)))
            moved = re.match(r'rename(?:at2?)?\((?:(?:AT_FDCWD|\d+), )?"([^"]*)", (?:(?:AT_FDCWD|\d+), )?"([^"]*)"',
                             call)
            if moved and re.search(r"= 0$", call):
                events.append(("rename", moved.group(1), moved.group(2)))
        renames = [event for event in events if event[0] == "rename"]
        self.assertEqual(len(renames), 1, calls)
        self.assertEqual(renames[0][2], "out.gif")
        staged = renames[0][1]
        self.assertRegex(staged, r"^\.out\.gif\.lumareel-[0-9a-f]{8}$")
        self.assertEqual([event for event in events if event[0] == "link"], [("link", staged)])
        at = events.index(renames[0])
        self.assertIn(("sync", "(unnamed)"), events[:events.index(("link", staged))])
        self.assertIn(("sync", "."), events[at + 1:])

    def test_hosts_racing_for_one_destination(self):
        # A long export and, while it runs, short ones to the same new file:
        # the long one's plug-in holds the file (locked, as exporters lock
        # theirs) until its GIF is in place, so each short one is refused
        # and says so, none removes what another wrote, and the file is the
        # long one's placeholder or one whole GIF.
        long_run = self.start("--frames", "150", "--size", "320x180", "race.gif")
        self.wait_until_held(long_run, "race.gif")
        short_runs = 0
        while long_run.poll() is None or short_runs < 3:
            result = subprocess.run([HOST, "--frames", "1", "--size", "1x1", "race.gif"], capture_output=True,
                                    cwd=self.folder, timeout=240)
            if result.returncode != 0:
                self.assertEqual((result.returncode, result.stderr.decode()),
                                 (1, "lumareel-host: cannot write 'race.gif': another program is writing it (it holds "
                                     "it locked); 'race.gif' was left as it was\n"))
            else:
                self.assertEqual(result.stderr, b"")
            short_runs += 1
            if os.path.getsize(self.path("race.gif")) > 0:
                self.assertIn(len(DecodedGif(self.path("race.gif")).frames), (1, 150))
        status, stderr = self.finish(long_run, within=120)
        self.assertEqual((status, stderr), (0, ""))
        self.assertRegex(long_run.stdout.read().decode(), r"^wrote 'race.gif'")
        self.assertIn(len(DecodedGif(self.path("race.gif")).frames), (1, 150))
        self.assertEqual(sorted(os.listdir(self.path("."))), ["race.gif"])

    def wait_until_held(self, process, name):
        """Waits until `process` (its plug-in) has `name` in the test's folder open."""
        descriptors = "/proc/%d/fd" % process.pid
        for _ in range(4000):
            names = []
            for fd in os.listdir(descriptors):
                try:
                    names.append(os.readlink(os.path.join(descriptors, fd)))
                except OSError:
                    pass
            if os.path.join(os.path.realpath(self.folder), name) in names:
                return
            self.assertIsNone(process.poll(), "the host ended early")
            time.sleep(0.005)
        self.fail("the plug-in never opened %s" % name)


class Limits(StopTestCase):
    """Limits of the process and the user's own protection of a file, named
    as what they are."""

    def test_too_few_open_files_is_named(self):
        # From a limit too low to load the plug-in up to one that lets the
        # export through: each failure says that the open files ran out and
        # what the limit is, never that the GIF is unreadable or that memory
        # ran short, and the destination stays as it was.
        import resource
        with open(HOST, "rb") as file:
            if any(runtime in file.read() for runtime in (b"__asan_init", b"__ubsan_handle", b"__tsan_init")):
                self.skipTest("a sanitizer's runtime needs descriptors of its own (it tests memory through a "
                              "pipe), and reports false faults without them")
        for old in (False, True):
            passed_at = None
            for limit in range(5, 17):
                with self.subTest(old=old, limit=limit):
                    if old:
                        self.write("out.gif", self.OLD_GIF)
                    elif os.path.exists(self.path("out.gif")):
                        os.remove(self.path("out.gif"))
                    result = subprocess.run(
                        [HOST, "-q", "--frames", "2", "--size", "32x18", "out.gif"], capture_output=True,
                        cwd=self.folder, timeout=60,
                        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
                    self.assertEqual(staged_leftovers(self.folder), [])
                    if result.returncode == 0:
                        passed_at = limit
                        self.assertEqual(len(DecodedGif(self.path("out.gif")).frames), 2)
                        break
                    stderr = result.stderr.decode()
                    self.assertEqual(result.returncode, 1, stderr)
                    self.assertRegex(stderr, r"^lumareel-host: [^\n]*([Tt]oo many (open files|files are open))[^\n]*\n$")
                    if "cannot load the plug-in" not in stderr:  # the loader's own words
                        self.assertIn("this program may have at most %d files open at once: ulimit -n" % limit, stderr)
                    if old:
                        with open(self.path("out.gif"), "rb") as file:
                            self.assertEqual(file.read(), self.OLD_GIF)
                    else:
                        self.assertFalse(os.path.exists(self.path("out.gif")))
            self.assertIsNotNone(passed_at, "no limit up to 16 open files let the export through")

    def test_a_read_only_gif_is_replaced_only_with_force(self):
        # The user's own GIF, made read-only: kept as rm(1) would ask to,
        # and replaced with --force by a GIF as read-only as it was.
        if os.geteuid() != 0:
            self.skipTest("needs root to run the host as another user, for whom permissions count")
        user = 1234
        os.chown(self.folder, user, user)
        self.write("out.gif", self.OLD_GIF)
        os.chown(self.path("out.gif"), user, user)
        os.chmod(self.path("out.gif"), 0o444)

        def as_user():
            os.setgid(user)
            os.setuid(user)
        for force, status, said in ((False, 2, "lumareel-host: OUTPUT 'out.gif' is read-only; --force replaces it\n"
                                               "Try 'lumareel-host --help' for more information.\n"),
                                    (True, 0, "")):
            with self.subTest(force=force):
                result = subprocess.run([HOST, "-q", *(["--force"] if force else []), "--frames", "2", "--size",
                                         "8x8", "out.gif"], capture_output=True, cwd=self.folder, timeout=60,
                                        preexec_fn=as_user)
                self.assertEqual((result.returncode, result.stderr.decode()), (status, said))
                self.assertEqual(staged_leftovers(self.folder), [])
                info = os.stat(self.path("out.gif"))
                self.assertEqual((info.st_uid, info.st_mode & 0o7777), (user, 0o444))
                if force:
                    self.assertEqual(len(DecodedGif(self.path("out.gif")).frames), 2)
                else:
                    with open(self.path("out.gif"), "rb") as file:
                        self.assertEqual(file.read(), self.OLD_GIF)


class TemporaryCopies(StopTestCase):
    """The copy of an input that can be read only once goes, however the
    copying ends, and an endless input never fills the temporary folder."""

    def setUp(self):
        super().setUp()
        self.temporary = self.path("temporary")
        os.mkdir(self.temporary)
        self.env = dict(os.environ, TMPDIR=self.temporary)

    def test_a_stop_while_copying(self):
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number.name):
                process = self.start("--input", "-", "out.gif", env=self.env)
                process.stdin.write(b"\x00" * (3 << 20))
                process.stdin.flush()
                self.wait_drained(process)
                process.send_signal(number)
                status, stderr = self.finish(process)
                self.assertEqual((status, stderr),
                                 (128 + number, "lumareel-host: stopped before the export began; nothing was written\n"))
                self.assertEqual(os.listdir(self.temporary), [])
                self.assertFalse(os.path.exists(self.path("out.gif")))

    def test_the_file_size_limit_while_copying(self):
        import resource
        limit = 4 << 20

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        result = subprocess.run([HOST, "--input", "-", "out.gif"], input=b"\x00" * (3 * limit), capture_output=True,
                                cwd=self.folder, timeout=120, env=self.env, preexec_fn=limited)
        self.assertEqual((result.returncode, result.stderr.decode()),
                         (1, "lumareel-host: cannot keep standard input in a temporary file: File too large\n"))
        self.assertEqual(os.listdir(self.temporary), [])

    def test_an_endless_input_stops_before_the_temporary_folder_is_full(self):
        # A 48 MiB tmpfs as the temporary folder, mounted in a mount
        # namespace of the test's own; the copy leaves 32 MiB of it free.
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare(1) to mount a small tmpfs in a private mount namespace")
        probe = subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest("unshare -m is not allowed here: %s" % probe.stderr.decode().strip())
        for how, redirect in (("/dev/zero", '--input /dev/zero'), ("standard input", '--input - < /dev/zero')):
            with self.subTest(input=how):
                script = ('mount -t tmpfs -o size=48m tmpfs temporary && '
                          '"$0" %s out.gif; echo "status $?"; df -B1M --output=avail temporary | tail -1 > free; '
                          'ls -A temporary > listing' % redirect)
                result = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, HOST],
                                        capture_output=True, cwd=self.folder, timeout=120, env=self.env)
                self.assertIn(b"status 1\n", result.stdout, result.stderr)
                name = "'/dev/zero'" if how == "/dev/zero" else how
                self.assertRegex(result.stderr.decode(),
                                 r"^lumareel-host: %s is too large to keep in a temporary file: after 1[56] MiB of it, "
                                 r"'%s' has 3[12] MiB free, which is left to other programs; set TMPDIR to a folder "
                                 r"with more room\n$" % (re.escape(name), re.escape(self.temporary)))
                with open(self.path("listing")) as file:
                    self.assertEqual(file.read(), "")
                with open(self.path("free")) as file:
                    self.assertEqual(int(file.read()), 48)
                self.assertFalse(os.path.exists(self.path("out.gif")))


class ChosenMoments(StopTestCase):
    """What the world outside does at one chosen frame (a file cut short, a
    folder renamed, a stop), made to happen at that frame on every run by the
    interposed plug-in (support/interposed_plugin.cpp), which acts after the
    host has handed the frame over and before the plug-in reads it."""

    RUNS = 5  # each case, though the moment is the same every time

    def setUp(self):
        super().setUp()
        for name in ("LUMAREEL_PLUGIN", "LUMAREEL_INTERPOSING_PLUGIN"):
            if not os.environ.get(name):
                self.fail("%s must name the plug-in to interpose on" % name)

    def interposed(self, *args, at, stdin=subprocess.DEVNULL, env=None, **actions):
        """Runs the host through the interposed plug-in, which acts at frame
        `at` as `actions` say (cut, cut_to, rename, rename_to, signal,
        signal_times); `env` adds to the environment."""
        env = dict(os.environ, **(env or {}), LUMAREEL_INTERPOSED_PLUGIN=os.environ["LUMAREEL_PLUGIN"],
                   LUMAREEL_INTERPOSE_AT=str(at))
        for key, value in actions.items():
            env["LUMAREEL_INTERPOSE_" + key.upper()] = str(value)
        result = subprocess.run([HOST, "--plugin", os.environ["LUMAREEL_INTERPOSING_PLUGIN"], *args], stdin=stdin,
                                capture_output=True, cwd=self.folder, timeout=120, env=env)
        self.assertNotEqual(result.returncode, 99, result.stderr)  # an action failed
        return result.returncode, result.stderr.decode()

    def test_a_raw_file_cut_short_under_a_stop_keeps_no_blank_frame(self):
        # 64x48 frames are six whole pages each. At frame 2 the input is cut
        # short and a stop comes: the plug-in reads zeros where the frame was
        # cut, and a GIF of it is never kept, stopped or not. Cut after the
        # frame handed over, every frame delivered was whole, and a stop keeps
        # them. Opaque noise: a blank stretch in a frame shows as index 0.
        frame_bytes = 64 * 48 * 8
        chooser = random.Random(28)
        frames = [pack_frame([(chooser.random(), chooser.random(), chooser.random(), 1) for _ in range(64 * 48)])
                  for _ in range(8)]
        raw = b"".join(frames)
        cut_in_frame = "'in.raw' shrank while it was read: it no longer holds all of its 8 frames"
        left_new = "no GIF was written"
        left_old = "'out.gif' was left as it was"
        cases = [
            # (where the file is cut, the stop, an old GIF there, status, what is said)
            (2 * frame_bytes + frame_bytes // 2, signal.SIGTERM, False, 143,
             "cancelled after 3 of 8 frames, and %s; %s" % (cut_in_frame, left_new)),
            (2 * frame_bytes, signal.SIGINT, False, 130,
             "cancelled after 3 of 8 frames, and %s; %s" % (cut_in_frame, left_new)),
            (2 * frame_bytes + 4096, signal.SIGTERM, True, 143,
             "cancelled after 3 of 8 frames, and %s; %s" % (cut_in_frame, left_old)),
            (3 * frame_bytes + frame_bytes // 2, signal.SIGTERM, False, 143,
             "cancelled: 'out.gif' holds the first 3 of 8 frames"),
            (2 * frame_bytes + frame_bytes // 2, None, False, 1,
             "the export stopped: %s; %s" % (cut_in_frame, left_new)),
        ]
        for cut_to, number, old, status, said in cases:
            for run in range(self.RUNS):
                with self.subTest(cut_to=cut_to, signal=number and number.name, old=old, run=run):
                    self.write("in.raw", raw)
                    if old:
                        self.write("out.gif", self.OLD_GIF)
                    elif os.path.exists(self.path("out.gif")):
                        os.remove(self.path("out.gif"))
                    actions = dict(cut="in.raw", cut_to=cut_to)
                    if number is not None:
                        actions["signal"] = int(number)
                    got_status, stderr = self.interposed("-q", "-i", "in.raw", "--size", "64x48", "out.gif", at=2,
                                                         **actions)
                    self.assertEqual((got_status, stderr), (status, "lumareel-host: %s\n" % said))
                    self.assertEqual(staged_leftovers(self.folder), [])
                    if said.startswith("cancelled:"):
                        gif = DecodedGif(self.path("out.gif"))
                        self.assertEqual(len(gif.frames), 3)
                        for index, frame in enumerate(gif.frames):
                            self.assertNotIn(0, frame, "frame %d has transparent pixels" % index)
                    elif old:
                        with open(self.path("out.gif"), "rb") as file:
                            self.assertEqual(file.read(), self.OLD_GIF)
                    else:
                        self.assertFalse(os.path.exists(self.path("out.gif")))

    def test_a_raw_file_cut_at_its_last_frames(self):
        # The plug-in puts its GIF in place right after reading its last
        # frame, with no call in between: a cut in the frame before is found
        # as the last is asked for, and the plug-in is refused it; the last
        # frame itself comes from a copy of the host's, whole however the
        # file is cut after it was handed over.
        frame_bytes = 64 * 48 * 8
        chooser = random.Random(29)
        raw = b"".join(pack_frame([(chooser.random(), chooser.random(), chooser.random(), 1) for _ in range(64 * 48)])
                       for _ in range(8))
        cut = "'in.raw' shrank while it was read: it no longer holds all of its 8 frames"
        cases = [
            # (frame at which the file is cut, in the middle of that frame; an old GIF there; status; what is said)
            (6, False, 1, "the export stopped: %s; no GIF was written" % cut),
            (6, True, 1, "the export stopped: %s; 'out.gif' was left as it was" % cut),
            (7, False, 0, None),
            (7, True, 0, None),
        ]
        for at, old, status, said in cases:
            with self.subTest(at=at, old=old):
                self.write("in.raw", raw)
                if old:
                    self.write("out.gif", self.OLD_GIF)
                elif os.path.exists(self.path("out.gif")):
                    os.remove(self.path("out.gif"))
                got_status, stderr = self.interposed("-q", "-i", "in.raw", "--size", "64x48", "out.gif", at=at,
                                                     cut="in.raw", cut_to=at * frame_bytes + frame_bytes // 2)
                self.assertEqual((got_status, stderr), (status, "lumareel-host: %s\n" % said if said else ""))
                self.assertEqual(staged_leftovers(self.folder), [])
                if status == 0:
                    gif = DecodedGif(self.path("out.gif"))
                    self.assertEqual(len(gif.frames), 8)
                    for index, frame in enumerate(gif.frames):
                        self.assertNotIn(0, frame, "frame %d has transparent pixels" % index)
                elif old:
                    with open(self.path("out.gif"), "rb") as file:
                        self.assertEqual(file.read(), self.OLD_GIF)
                else:
                    self.assertFalse(os.path.exists(self.path("out.gif")))

    def test_a_forced_stop_takes_the_copy_of_a_piped_input(self):
        # The third Ctrl-C at frame 1 of a clip from standard input: the
        # host ends at once, and takes its copy of the clip with it.
        self.ffmpeg_clip("clip.mp4")
        temporary = self.path("temporary")
        os.mkdir(temporary)
        with open(self.path("clip.mp4"), "rb") as clip:
            status, stderr = self.interposed("-q", "--input", "-", "out.gif", at=1, signal=int(signal.SIGINT),
                                             signal_times=3, stdin=clip, env=dict(TMPDIR=temporary))
        self.assertEqual(status, 130, stderr)
        self.assertIn("lumareel-host: stopped at once; the output was left as it was\n", stderr)
        self.assertEqual(os.listdir(temporary), [])
        self.assertEqual(staged_leftovers(self.folder), [])
        self.assertFalse(os.path.exists(self.path("out.gif")))

    def ffmpeg_clip(self, name):
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=64x36:rate=25:duration=1", "-c:v", "libx264", name],
                       check=True, cwd=self.folder, timeout=120)

    def test_output_folder_renamed_during_the_export(self):
        # The staged GIF goes with its folder, and is removed there: no
        # hidden GIF is left in the folder's new place.
        gone = ("cannot put the GIF in place as 'sub/out.gif': its folder 'sub' is no longer there (it was moved or "
                "removed while the export ran)")
        cases = [
            # (an old GIF there, the stop, what is said)
            (False, None, "%s; no GIF was written" % gone),
            (True, None, "%s; 'sub/out.gif' was left as it was" % gone),
            (False, signal.SIGTERM, "%s; no GIF was written" % gone),
        ]
        for old, number, said in cases:
            with self.subTest(old=old, signal=number and number.name):
                shutil.rmtree(self.path("moved"), ignore_errors=True)
                os.mkdir(self.path("sub"))
                if old:
                    self.write("sub/out.gif", self.OLD_GIF)
                actions = dict(rename="sub", rename_to="moved")
                if number is not None:
                    actions["signal"] = int(number)
                status, stderr = self.interposed("-q", "--frames", "4", "--size", "16x16", "sub/out.gif", at=1,
                                                 **actions)
                self.assertEqual((status, stderr), (1, "lumareel-host: %s\n" % said))
                self.assertEqual(sorted(os.listdir(self.path("moved"))), ["out.gif"] if old else [])
                if old:
                    with open(self.path("moved/out.gif"), "rb") as file:
                        self.assertEqual(file.read(), self.OLD_GIF)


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


class ClosedStandardStreams(HostTestCase):
    """A host started with standard input, output or error closed (`<&-`,
    `>&-`, `2>&-`) runs as with /dev/null there: nothing it opens takes
    their place, so no wait on a pipe of its own as its input, and no GIF
    or message where the others should go."""

    def run_closed(self, closed, args, env=None):
        """The host's exit status, standard output and error (each None
        when closed), run with file descriptor `closed` closed."""
        streams = {0: subprocess.DEVNULL, 1: subprocess.PIPE, 2: subprocess.PIPE}
        streams[closed] = None
        try:
            result = subprocess.run([HOST, *args], stdin=streams[0], stdout=streams[1], stderr=streams[2],
                                    cwd=self.folder, timeout=60, env=env, preexec_fn=lambda: os.close(closed))
        except subprocess.TimeoutExpired:
            self.fail("lumareel-host %s with descriptor %d closed did not end within 60 s" % (" ".join(args), closed))
        return (result.returncode, None if result.stdout is None else result.stdout.decode(),
                None if result.stderr is None else result.stderr.decode())

    def test_each_stream_closed(self):
        no_frames = "lumareel-host: standard input gave no frames to export; no GIF was written\n"
        no_video = "lumareel-host: standard input is empty: there is no video to read\n"
        wrote = r"^wrote 'out\.gif' with ルマリール: 3 frames of 8x8 at [\d.]+ fps\n$"
        cases = [
            # closed, arguments, status, standard output (a pattern), standard error, frames in out.gif
            (0, ["-i", "-", "--size", "4x4"], 1, "^$", no_frames, None),
            (0, ["-i", "-"], 1, "^$", no_video, None),
            (0, ["--frames", "3", "--size", "8x8"], 0, wrote, "", 3),
            (1, ["--frames", "3", "--size", "8x8"], 0, None, "", 3),
            (1, ["-i", "-", "--size", "4x4"], 1, None, no_frames, None),
            (2, ["--frames", "3", "--size", "8x8", "--rate", "60"], 0, wrote, None, 3),
            (2, ["-i", "missing.raw", "--size", "4x4"], 1, "^$", None, None),
        ]
        temporary = self.path("tmp")
        os.mkdir(temporary)
        env = dict(os.environ, TMPDIR=temporary)
        for closed, args, status, stdout, stderr, frames in cases:
            with self.subTest(closed=closed, args=args):
                if os.path.exists(self.path("out.gif")):
                    os.remove(self.path("out.gif"))
                got_status, got_stdout, got_stderr = self.run_closed(closed, [*args, "out.gif"], env)
                self.assertEqual((got_status, got_stderr), (status, stderr), got_stdout)
                if stdout is not None:
                    self.assertRegex(got_stdout, stdout)
                if frames is None:
                    self.assertFalse(os.path.exists(self.path("out.gif")))
                else:
                    gif = DecodedGif(self.path("out.gif"))
                    self.assertTrue(gif.bytes.endswith(CLOSING_BYTES))
                    self.assertEqual(len(gif.frames), frames)
                self.assertEqual(staged_leftovers(self.folder), [])
                self.assertEqual(os.listdir(temporary), [])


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


class ForeignFaults(StopTestCase):
    """A SIGBUS that is not a raw file's frame cut short ends the host as it
    would have without the guard on mapped frames: the plug-in's placeholder
    removed, the process killed by the signal, never spinning on the same
    fault."""

    def test_plugin_library_cut_short_under_a_mapped_export(self):
        # The plug-in's code pages are a mapped file too: cut, they raise
        # SIGBUS on the plug-in's threads, outside any mapped frame.
        plugin = os.path.join(os.path.dirname(HOST), "lumareel.dir2")
        for run in range(3):
            with self.subTest(run=run):
                shutil.copyfile(plugin, self.path("lib.dir2"))
                # Sparse zeros: about three seconds of export at 1 ms a frame.
                with open(self.path("in.raw"), "wb") as file:
                    file.truncate(3000 * 32 * 32 * 8)
                process = self.start("--plugin", "lib.dir2", "-i", "in.raw", "--size", "32x32", "out.gif")
                # The plug-in holds the new path with its placeholder once it exports.
                for _ in range(1000):
                    if os.path.exists(self.path("out.gif")) or process.poll() is not None:
                        break
                    time.sleep(0.01)
                time.sleep(0.2)
                self.assertIsNone(process.poll(), "the export ended before the library was cut")
                os.truncate(self.path("lib.dir2"), 0)
                status, stderr = self.finish(process, within=20)
                self.assertEqual(status, -signal.SIGBUS, stderr)
                self.assertEqual(staged_leftovers(self.folder), [])
                self.assertFalse(os.path.exists(self.path("out.gif")))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
