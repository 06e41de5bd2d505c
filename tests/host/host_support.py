"""What the end-to-end tests of lumareel-host share: the host to run, frames
for it, and the base cases with their scratch folders.

The tests themselves are one file a folder of the host (session, frames,
convert, cli, system); each runs its groups (TestCase classes) as
`python3 tests/host/AREA_test.py [GROUP...]`, with LUMAREEL_HOST naming the
host binary and LUMAREEL_BASH_COMPLETION the completion script the build
made; ctest runs one group at a time.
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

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


def read_terminal(controller, resize_to=None):
    """Everything a pseudo-terminal shows until its other side closes; with
    `resize_to`, the terminal is made that wide once a progress bar shows."""
    shown = b""
    while True:
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # the terminal's other side has closed
            return shown
        if not chunk:
            return shown
        shown += chunk
        if resize_to and b" frames" in shown:
            fcntl.ioctl(controller, termios.TIOCSWINSZ, struct.pack("HHHH", 24, resize_to, 0, 0))
            resize_to = None


def run_on_terminal(command, cwd, columns=None, resize_to=None, feed=None, env=None, timeout=120):
    """Runs `command` in `cwd` with its standard error on a pseudo-terminal,
    `columns` wide when given (with `resize_to`, made that wide once the
    progress bar shows), and its standard output kept apart. `feed`, when
    given, is called with the command's standard input, which is closed
    after it; otherwise there is none. Returns the exit status and all the
    terminal showed."""
    controller, terminal = pty.openpty()
    if columns:
        fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    try:
        process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.PIPE if feed else subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=terminal, env=env)
        os.close(terminal)
        terminal = -1
        if feed:
            feed(process.stdin)
            process.stdin.close()
        shown = read_terminal(controller, resize_to)
        status = process.wait(timeout=timeout)
        process.stdout.close()
    finally:
        os.close(controller)
        if terminal >= 0:
            os.close(terminal)
    return status, shown.decode()


def pack_frame(pixels):
    """rgbaf16le bytes of a frame given as a flat list of (r, g, b, a)."""
    return b"".join(struct.pack("<4e", *pixel) for pixel in pixels)


# What the host says of a clip of many partly transparent pixels, such as
# FfmpegClips.ALPHA_CLIP_FILTER's, whatever their share.
SOFT_EDGES = re.compile(r"'[^']*' is partly transparent in \d+\.\d% of its pixels, which the plug-in makes fully "
                        r"opaque: soft edges and shadows come out hard; --alpha-threshold 50% makes those below "
                        r"half opaque transparent")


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

    def skip_without_private_mounts(self):
        """Skips the test where it cannot mount a small file system in a
        mount namespace of its own (unshare(1) as root)."""
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare(1) to mount a small tmpfs in a private mount namespace")
        probe = subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest("unshare -m is not allowed here: %s" % probe.stderr.decode().strip())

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
        self.assert_warnings(result.stderr.decode(), warnings)
        self.assertRegex(result.stdout.decode(),
                         r"^wrote '.*' \([\d.]+ (bytes|KB|MB)\) with ルマリール: \d+ frames? of \d+x\d+ at [\d.]+ fps\n$")
        self.assert_size_shown(result.stdout.decode(), os.path.getsize(self.path(output)))
        gif = DecodedGif(self.path(output))
        self.assertEqual(gif.bytes[:6], b"GIF89a")
        self.assertTrue(gif.bytes.endswith(CLOSING_BYTES))
        self.assertEqual(gif.transparency, 0)
        return gif

    def assert_size_shown(self, line, size):
        """The size in the final line is the file's, to the figures shown:
        "(812 bytes)", "(24.4 KB)", "(299 MB)", in units of 1000."""
        shown = re.search(r"\((\d+(?:\.\d+)?) (bytes|KB|MB|GB)\)", line)
        self.assertIsNotNone(shown, line)
        value, unit = shown.group(1), {"bytes": 1, "KB": 1e3, "MB": 1e6, "GB": 1e9}[shown.group(2)]
        last_figure = unit * (0.1 if "." in value else 1)
        self.assertLessEqual(abs(float(value) * unit - size), last_figure / 2 + 1e-9, (line, size))
        if unit == 1:
            self.assertEqual(int(value), size)

    def assert_warnings(self, stderr, warnings):
        """`stderr` holds the `warnings` and nothing else, in that order; a
        warning may be a compiled pattern, for one whose numbers vary."""
        shown = stderr.splitlines()
        self.assertEqual(len(shown), len(warnings), stderr)
        for line, warning in zip(shown, warnings):
            if isinstance(warning, re.Pattern):
                self.assertRegex(line, "^lumareel-host: warning: " + warning.pattern + "$")
            else:
                self.assertEqual(line, "lumareel-host: warning: " + warning)

    def ffmpeg(self, *args):
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", *args], check=True, cwd=self.folder, timeout=120)

    def assert_delays(self, gif, delays):
        self.assertEqual(gif.pillow_delays, delays)
        self.assertEqual(gif.ffprobe_delays, [max(delay, 1) for delay in delays])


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

    def expected_frames(self, clip, count, width, height, straighten=True, before=(), after=(), below=None):
        """What the plug-in makes of the clip's first `count` frames; with
        count None, of all the frames ffmpeg gives, however many. `below`,
        a fraction (numerator, denominator) of full alpha, makes the pixels
        whose alpha is below it transparent first, as --alpha-threshold."""
        raw = self.decoded_rgba64(clip, count or 100000, before, after)
        pixels = width * height
        if count is None:
            self.assertEqual(len(raw) % (pixels * 8), 0)
            count = len(raw) // (pixels * 8)
        self.assertEqual(len(raw), count * pixels * 8)
        frames = []
        for frame in range(count):
            values = struct.unpack_from("<%dH" % (pixels * 4), raw, frame * pixels * 8)
            pixels_of = [values[i:i + 4] for i in range(0, pixels * 4, 4)]
            if below:
                pixels_of = [(0, 0, 0, 0) if pixel[3] * below[1] < below[0] * 65535 else pixel for pixel in pixels_of]
            frames.append(bytes(gray_index(*premultiplied_half(pixel), straighten) for pixel in pixels_of))
        return frames

    def partly_transparent_warning(self, clip, share):
        """What the host says of a clip of which `share` of the pixels are partly transparent."""
        return ("'%s' is partly transparent in %s of its pixels, which the plug-in makes fully opaque: soft edges "
                "and shadows come out hard; --alpha-threshold 50%% makes those below half opaque transparent"
                % (clip, share))


# ---------------------------------------------------------------------------

def gif_length_ms(gif):
    """A decoded GIF's total duration in milliseconds, as Pillow gives it."""
    return sum(gif.pillow_delays) * 10


def runs_of_equal_frames(frames):
    """How many runs of equal consecutive frames there are: the input's own
    frames, when each differs from the one before, however often repeated."""
    return sum(1 for i, frame in enumerate(frames) if i == 0 or frame != frames[i - 1])


# ---------------------------------------------------------------------------

def staged_leftovers(folder):
    """Files the host stages beside a destination, left behind."""
    return [name for name in os.listdir(folder) if ".lumareel-" in name or name.startswith(".lumareel-")]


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

    @staticmethod
    def open_files(process):
        """What `process` holds open, by descriptor: {its /proc path: where it
        leads}; a descriptor closed meanwhile is left out."""
        descriptors = "/proc/%d/fd" % process.pid
        held = {}
        for fd in os.listdir(descriptors):
            path = os.path.join(descriptors, fd)
            try:
                held[path] = os.readlink(path)
            except OSError:
                pass
        return held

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
