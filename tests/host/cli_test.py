"""End-to-end tests of lumareel-host with lumareel.dir2, the command line and
the destination: overwriting, closed standard streams.

host_support.py says how they run.
"""

import fcntl
import os
import shutil
import subprocess
import sys
import unittest

from host_support import (CLOSING_BYTES, DecodedGif, HOST, HostTestCase, staged_leftovers)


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
        wrote = r"^wrote 'out\.gif' \([^)]*\) with ルマリール: 3 frames of 8x8 at [\d.]+ fps\n$"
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


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
