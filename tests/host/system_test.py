"""End-to-end tests of lumareel-host with lumareel.dir2, stops, signals, disks
and limits: what a stopped or failing export leaves.

host_support.py says how they run.
"""

import fcntl
import os
import pty
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time
import unittest

from host_support import (CLOSING_BYTES, DecodedGif, HOST, StopTestCase, expected_delays, gif_length_ms,
                          pack_frame, pixel_format_depth, read_terminal, run_on_terminal, staged_leftovers,
                          stored_pixel_format)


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
        self.skip_without_private_mounts()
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
        for _ in range(2000):
            if any(name.endswith("/gone/out.gif") for name in self.open_files(process).values()):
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
        # The unnamed staged file is synced, named beside the destination and
        # renamed into place, once, and the folder synced after, as strace(1)
        # sees the system calls: no file is staged twice. The plug-in does
        # this for a plain GIF; with -O the host does it for the optimised
        # one, the plug-in's plain GIF going to the host's private folder in
        # the temporary folder, as it does with -o -, where nothing is
        # renamed beside the output at all.
        if not shutil.which("strace"):
            self.skipTest("needs strace")
        folder = os.path.realpath(self.folder)
        temporary = os.path.join(folder, "tmp")
        os.mkdir(temporary)
        cases = [
            # (name, the output's arguments, a rename into the test's folder)
            ("plain", ["out.gif"], True),
            ("optimised", ["-O", "out.gif"], True),
            ("to standard output", ["-o", "-"], False),
            ("optimised to standard output", ["-O", "-o", "-"], False),
        ]
        for name, output, renamed in cases:
            with self.subTest(name):
                with open(self.path("sent.gif"), "wb") as sent:
                    result = subprocess.run(
                        ["strace", "-f", "-qq", "-e",
                         "trace=openat,fsync,fdatasync,link,linkat,rename,renameat,renameat2", "-o",
                         self.path("calls"), HOST, "--frames", "2", "--size", "8x8", *output],
                        stdout=sent, stderr=subprocess.PIPE, cwd=self.folder, timeout=120,
                        env=dict(os.environ, TMPDIR=temporary))
                if result.returncode != 0 and b"ptrace" in result.stderr:
                    self.skipTest("ptrace is not allowed here")
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(self.path("calls")) as file:
                    calls = [re.sub(r"^\d+\s+", "", line) for line in file.read().splitlines()]
                os.remove(self.path("calls"))
                events = self.placing_events(calls, folder)
                renames = [event for event in events if event[0] == "rename"]
                beside = [event for event in renames if os.path.dirname(event[2]) == folder]
                # Whatever else is renamed stays in the host's private folder.
                for event in renames:
                    if event not in beside:
                        self.assertRegex(event[2], "^%s/lumareel-host-[^/]+/plain\\.gif$" % re.escape(temporary))
                self.assertEqual(os.listdir(temporary), [])
                if not renamed:
                    self.assertEqual(beside, [], calls)
                    self.assertTrue(DecodedGif(self.path("sent.gif")).frames)
                    continue
                self.assertEqual(len(beside), 1, calls)
                self.assertEqual(beside[0][2], os.path.join(folder, "out.gif"))
                staged = beside[0][1]
                self.assertRegex(os.path.basename(staged), r"^\.out\.gif\.lumareel-[0-9a-f]{8}$")
                self.assertIn(("link", staged), events)
                at = events.index(beside[0])
                self.assertIn(("sync", "(unnamed in %s)" % folder), events[:events.index(("link", staged))])
                self.assertIn(("sync", folder), events[at + 1:])
                self.assertTrue(DecodedGif(self.path("out.gif")).frames)
                os.remove(self.path("out.gif"))

    @staticmethod
    def placing_events(calls, folder):
        """The syncs, links and renames in strace's `calls`, each file named
        by its whole path (`folder` is the host's current folder)."""
        descriptors = {"AT_FDCWD": folder}
        events = []

        def where(descriptor, name):
            return os.path.normpath(os.path.join(descriptors.get(descriptor, "?"), name))

        for call in calls:
            # A name opened through a folder open already or the current
            # one; an unnamed file made in a folder.
            opened = re.match(r'openat\((AT_FDCWD|\d+), "([^"]*)", ([^)]*)\)\s+= (\d+)$', call)
            if opened:
                path = where(opened.group(1), opened.group(2))
                descriptors[opened.group(4)] = "(unnamed in %s)" % path if "O_TMPFILE" in opened.group(3) else path
            synced = re.match(r"f(?:data)?sync\((\d+)\)\s+= 0$", call)
            if synced:
                events.append(("sync", descriptors.get(synced.group(1))))
            linked = re.match(r'linkat\([^,]+, "[^"]*", (AT_FDCWD|\d+), "([^"]*)"', call)
            if linked and call.endswith("= 0"):
                events.append(("link", where(linked.group(1), linked.group(2))))
            moved = re.match(r'rename(?:at2?)?\((?:(AT_FDCWD|\d+), )?"([^"]*)", (?:(AT_FDCWD|\d+), )?"([^"]*)"', call)
            if moved and re.search(r"= 0$", call):
                events.append(("rename", where(moved.group(1) or "AT_FDCWD", moved.group(2)),
                               where(moved.group(3) or "AT_FDCWD", moved.group(4))))
        return events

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
        for _ in range(4000):
            if os.path.join(os.path.realpath(self.folder), name) in self.open_files(process).values():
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
        self.skip_without_private_mounts()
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

    def interposed(self, *args, at, stdin=subprocess.DEVNULL, env=None, on_terminal=False, **actions):
        """Runs the host through the interposed plug-in, which acts at frame
        `at` as `actions` say (cut, cut_to, rename, rename_to, signal,
        signal_times); `env` adds to the environment. Returns the status and
        what the host said on its standard error, a terminal 80 columns wide
        `on_terminal` (with no standard input)."""
        env = dict(os.environ, **(env or {}), LUMAREEL_INTERPOSED_PLUGIN=os.environ["LUMAREEL_PLUGIN"],
                   LUMAREEL_INTERPOSE_AT=str(at))
        for key, value in actions.items():
            env["LUMAREEL_INTERPOSE_" + key.upper()] = str(value)
        command = [HOST, "--plugin", os.environ["LUMAREEL_INTERPOSING_PLUGIN"], *args]
        if on_terminal:
            status, said = run_on_terminal(command, self.folder, columns=80, env=env)
        else:
            result = subprocess.run(command, stdin=stdin, capture_output=True, cwd=self.folder, timeout=120, env=env)
            status, said = result.returncode, result.stderr.decode()
        self.assertNotEqual(status, 99, said)  # an action failed
        return status, said

    # Opaque noise in 64x48 frames, six whole pages each: a blank stretch in
    # a frame shows as index 0.
    FRAME_BYTES = 64 * 48 * 8

    def noise_frames(self, seed, count=8):
        chooser = random.Random(seed)
        return b"".join(pack_frame([(chooser.random(), chooser.random(), chooser.random(), 1) for _ in range(64 * 48)])
                        for _ in range(count))

    def place_destination(self, old):
        """An old GIF at out.gif, or nothing there."""
        if old:
            self.write("out.gif", self.OLD_GIF)
        elif os.path.exists(self.path("out.gif")):
            os.remove(self.path("out.gif"))

    def assert_destination_as_placed(self, old):
        if old:
            with open(self.path("out.gif"), "rb") as file:
                self.assertEqual(file.read(), self.OLD_GIF)
        else:
            self.assertFalse(os.path.exists(self.path("out.gif")))

    def test_a_raw_file_cut_short_under_a_stop_keeps_no_blank_frame(self):
        # At frame 2 the input is cut short and a stop comes: the plug-in
        # reads zeros where the frame was cut, and a GIF of it is never kept,
        # stopped or not. Cut after the frame handed over, every frame
        # delivered was whole, and a stop keeps them.
        frame_bytes = self.FRAME_BYTES
        raw = self.noise_frames(28)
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
                    self.place_destination(old)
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
                    else:
                        self.assert_destination_as_placed(old)

    def test_a_raw_file_cut_at_its_last_frames(self):
        # The plug-in puts its GIF in place right after reading its last
        # frame, with no call in between: a cut in the frame before is found
        # as the last is asked for, and the plug-in is refused it; a cut in
        # the last frame, handed over where it lies, ends the host at once,
        # before the plug-in could put its GIF in place, with the
        # destination as it was and nothing of the host's left behind.
        frame_bytes = self.FRAME_BYTES
        raw = self.noise_frames(29)
        cut = "'in.raw' shrank while it was read: it no longer holds all of its 8 frames"
        # Said by the host's handler of the fault, which may come while the
        # progress bar's line is open: on a line of its own.
        cut_in_last = "\nlumareel-host: 'in.raw' shrank while the plug-in read its last frame"
        cases = [
            # (frame at which the file is cut, in the middle of that frame; an old GIF there; the output's options;
            #  status; what is said)
            (6, False, ["out.gif"], 1, "lumareel-host: the export stopped: %s; no GIF was written" % cut),
            (6, True, ["out.gif"], 1, "lumareel-host: the export stopped: %s; 'out.gif' was left as it was" % cut),
            (7, False, ["out.gif"], 1, "%s; no GIF was written" % cut_in_last),
            (7, True, ["out.gif"], 1, "%s; 'out.gif' was left as it was" % cut_in_last),
            (7, False, ["-O", "out.gif"], 1, "%s; no GIF was written" % cut_in_last),
            (7, True, ["-O", "out.gif"], 1, "%s; 'out.gif' was left as it was" % cut_in_last),
            (7, False, ["-o", "-"], 1, "%s; nothing was written to standard output" % cut_in_last),
        ]
        temporary = self.path("temporary")
        os.mkdir(temporary)
        for at, old, output, status, said in cases:
            with self.subTest(at=at, old=old, output=" ".join(output)):
                self.write("in.raw", raw)
                self.place_destination(old)
                got_status, stderr = self.interposed("-q", "-i", "in.raw", "--size", "64x48", *output, at=at,
                                                     cut="in.raw", cut_to=at * frame_bytes + frame_bytes // 2,
                                                     env=dict(TMPDIR=temporary))
                self.assertEqual((got_status, stderr), (status, "%s\n" % said))
                self.assertEqual(staged_leftovers(self.folder), [])
                self.assertEqual(os.listdir(temporary), [])  # the private folder of -O and -o - too
                self.assert_destination_as_placed(old)

    def test_a_cut_in_the_last_frame_is_said_below_the_progress_bar(self):
        # Without -q, on a terminal, the bar's line is open when the fault
        # comes: the message starts a line of its own rather than ending it.
        self.write("in.raw", self.noise_frames(29))
        status, shown = self.interposed("-i", "in.raw", "--size", "64x48", "out.gif", at=7, cut="in.raw",
                                        cut_to=7 * self.FRAME_BYTES + self.FRAME_BYTES // 2, on_terminal=True)
        self.assertEqual(status, 1, shown)
        # The terminal shows each line break as a carriage return and a line feed.
        self.assertRegex(shown, r"\] 7/8 frames[^\r\n]*\r\nlumareel-host: 'in.raw' shrank while the plug-in read its "
                                r"last frame; no GIF was written\r\n$")
        self.assert_destination_as_placed(False)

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


class Killed(StopTestCase):
    """SIGKILL, which no program can catch, at each stage of a run leaves
    what the README's "Staged files" says and nothing else: at a new path
    the empty placeholder under the output's name, an existing output as it
    was, and with -O or -o - the host's private folder in the temporary
    folder, holding the plain GIF."""

    def test_kill_at_each_stage(self):
        folder = os.path.realpath(self.folder)
        temporary = os.path.join(folder, "tmp")
        os.mkdir(temporary)
        env = dict(os.environ, TMPDIR=temporary)
        private = re.compile(r"^%s/lumareel-host-[^/]+/" % re.escape(temporary))

        def held(name):
            return name == os.path.join(folder, "out.gif")

        def in_private_folder(name):
            return private.match(name) is not None

        def optimised_beside(name):
            # With -O the only unnamed file beside the output is the host's.
            return name.startswith(folder + "/#") and name.endswith(" (deleted)")

        cases = [
            # (stage, the output's arguments, a GIF there before, the open file that marks the stage,
            #  what the folder holds after, whether the private folder stays)
            ("plain export", ["out.gif"], False, held, {"out.gif": b""}, False),
            ("plain export over a GIF", ["out.gif"], True, held, {"out.gif": self.OLD_GIF}, False),
            ("export for -O", ["-O", "out.gif"], False, in_private_folder, {}, True),
            ("export for -O over a GIF", ["-O", "out.gif"], True, in_private_folder, {"out.gif": self.OLD_GIF}, True),
            ("optimisation", ["-O", "out.gif"], False, optimised_beside, {"out.gif": b""}, True),
            ("optimisation over a GIF", ["-O", "out.gif"], True, optimised_beside, {"out.gif": self.OLD_GIF}, True),
            ("export to standard output", ["-o", "-"], False, in_private_folder, {}, True),
        ]
        for stage, output, old, marks_stage, left, private_left in cases:
            with self.subTest(stage):
                if old:
                    self.write("out.gif", self.OLD_GIF)
                process = self.start("--frames", "60", "--size", "1920x1080", *output, env=env)
                for _ in range(20000):
                    if any(marks_stage(name) for name in self.open_files(process).values()):
                        break
                    self.assertIsNone(process.poll(), "the host ended before the stage")
                    time.sleep(0.001)
                else:
                    self.fail("the stage never came")
                process.kill()
                process.wait()
                found = {}
                for name in os.listdir(self.folder):
                    if name != "tmp":
                        with open(self.path(name), "rb") as file:
                            found[name] = file.read()
                self.assertEqual(found, left)
                folders = os.listdir(temporary)
                if private_left:
                    self.assertEqual(len(folders), 1, folders)
                    self.assertRegex(folders[0], r"^lumareel-host-\w{6}$")
                    inside = os.listdir(os.path.join(temporary, folders[0]))
                    self.assertEqual(inside, ["plain.gif"])
                    shutil.rmtree(os.path.join(temporary, folders[0]))
                else:
                    self.assertEqual(folders, [])
                for name in found:
                    os.remove(self.path(name))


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
