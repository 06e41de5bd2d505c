"""End-to-end tests of lumareel-host with lumareel.dir2, the plug-in driven
through the host: the default job, the settings, cancelling.

host_support.py says how they run.
"""

import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import time
import tty
import unittest

from host_support import (CLOSING_BYTES, DecodedGif, HOST, HostTestCase, expected_delays, fast_rate_warning,
                          flat_stretches, pack_frame, run_on_terminal)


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
        self.assertEqual(result.stdout.decode(), "wrote 'a\\x1B[31mred\\x07.gif' (%d bytes) with ルマリール: 2 frames "
                                                 "of 8x8 at 29.970 fps\n" % os.path.getsize(self.path(name)))
        self.assertEqual(len(DecodedGif(self.path(name)).frames), 2)

    def test_gif_to_standard_output(self):
        # The plug-in writes to a path: the GIF is kept in a temporary file
        # and copied out once complete, byte for byte what a file gets.
        self.run_host("--frames", "12", "file.gif")
        with open(self.path("file.gif"), "rb") as gif:
            expected = gif.read()
        for args in [("-o", "-"), ("-",), ("--", "-"), ("--output=-",)]:
            with self.subTest(args=args):
                result = self.run_host("--frames", "12", *args)
                self.assertEqual(result.stdout, expected)
                line = result.stderr.decode()
                self.assertRegex(line, r"^lumareel-host: wrote standard output \([\d.]+ KB\) with ルマリール: "
                                       r"12 frames of 320x180 at 29\.970 fps\n$")
                self.assert_size_shown(line, len(expected))
        self.assertEqual(sorted(os.listdir(self.folder)), ["file.gif"])
        # A terminal is no place for a GIF; a sink that fails is told.
        controller, terminal = pty.openpty()
        try:
            result = subprocess.run([HOST, "-o", "-"], stdout=terminal, stderr=subprocess.PIPE, cwd=self.folder,
                                    timeout=60)
        finally:
            os.close(terminal)
            os.close(controller)
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"standard output is a terminal", result.stderr)
        with open("/dev/full", "wb") as full:
            result = subprocess.run([HOST, "--frames", "3", "-o", "-"], stdout=full, stderr=subprocess.PIPE,
                                    cwd=self.folder, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr.decode(), r"^lumareel-host: write error on standard output after .*\n$")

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
        status, text = run_on_terminal([HOST, "--frames", "30", "out.gif"], self.folder)
        self.assertEqual(status, 0)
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
                self.assertEqual(result.stdout.decode(),
                                 "wrote 'out.gif' (%.1f KB) with %s: 1 frame of 320x180 at 29.970 fps\n"
                                 % (os.path.getsize(self.path("out.gif")) / 1000, name))
        self.assertEqual(len(DecodedGif(self.path("out.gif")).frames), 1)

    def shown_on_terminal(self, args, columns, resize_to=None):
        """What the host shows on a terminal `columns` wide, after an export
        that succeeded; with `resize_to`, the terminal is made that wide once
        the bar shows."""
        status, text = run_on_terminal([HOST, *args], self.folder, columns=columns, resize_to=resize_to)
        self.assertEqual(status, 0)
        return text

    def test_progress_bar_on_a_narrow_terminal(self):
        # One line, redrawn in place: no line feed, and every redraw
        # narrower than the terminal, which would otherwise wrap it.
        text = self.shown_on_terminal(["--frames", "40", "out.gif"], 50)
        self.assertNotIn("\n", text)
        redraws = [part.replace("\x1b[K", "") for part in text.split("\r") if part.replace("\x1b[K", "")]
        self.assertEqual(len(redraws), 40, redraws[:3])
        for redraw in redraws:
            self.assertLess(len(redraw), 50, redraw)
        self.assertRegex(redraws[-1], r"^\[[#.]{10,}\] 39/40 frames  [\d.]+ fps  0:\d\d left$")

    def test_progress_bar_follows_a_resize(self):
        # A larger picture, so that the export lasts past the resize.
        text = self.shown_on_terminal(["--size", "640x360", "--frames", "60", "out.gif"], 100, resize_to=30)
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
        # A new file and standard output keep the frames done, as a complete GIF.
        for output, holder in [("out.gif", "'out.gif'"), ("-", "standard output")]:
            with self.subTest(output=output):
                self.interrupt_mid_export(output, holder)

    def interrupt_mid_export(self, output, holder):
        width, height = 16, 16
        frame = pack_frame([(x / 16, y / 16, 0.5, 1) for y in range(height) for x in range(width)])
        process = subprocess.Popen([HOST, "--input", "-", "--size", "16x16", "--frames", "10", output],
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
        message = re.fullmatch(r"lumareel-host: cancelled: %s holds the first ([34]) of 10 frames\n" % holder,
                               stderr.decode())
        self.assertIsNotNone(message, stderr)
        kept = int(message.group(1))
        if output == "-":
            self.write("out.gif", stdout)
        else:
            self.assertEqual(stdout, b"")
        gif = DecodedGif(self.path("out.gif"))
        self.assertTrue(gif.bytes.endswith(CLOSING_BYTES))
        self.assertEqual(len(gif.frames), kept)
        self.assert_delays(gif, expected_delays(30000, 1001, kept))
        self.assertEqual(len(set(gif.frames)), 1)
        os.remove(self.path("out.gif"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
