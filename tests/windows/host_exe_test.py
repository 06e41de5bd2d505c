"""End-to-end tests of the Windows host, lumareel-host.exe, with the Windows
lumareel.dir2, both run under Wine as a user would run them on Windows.

The GIFs are decoded with ffprobe, Pillow and giflib; the expectations come
from the native end-to-end tests (tests/host/), which the Windows
build must meet the same way. The Windows host reads no video (clips are
converted by the Linux host): --input of a video is refused with a clear
message. What cannot run here: the progress bar and Ctrl-C need a Windows
console.

The built-in animation must come out of the Windows build frame for frame
as out of the native one, in the same blocks (only the LZW coding of the
image data differs: the native coder keeps a full string table where it
pays, the imaging library starts over), and GDI+ must read the native
build's file to the same frames: when LUMAREEL_NATIVE_HOST names the native
lumareel-host (build/native, made first by scripts/test.sh), the GIFs of
both are compared; without it that test is skipped and says why.
LUMAREEL_GDIPLUS_DECODE names gdiplus_decode.exe, which decodes with GDI+.

Usage: host_exe_test.py [GROUP...], with LUMAREEL_HOST naming
lumareel-host.exe and LUMAREEL_WINE_RUN the program that runs it (the build's
emulator, scripts/wine-run.sh); ctest runs one group at a time.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "host"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
import host_support as native  # noqa: E402  (the native end-to-end tests, for their expectations)
import frames_test as native_frames  # noqa: E402
import session_test as native_session  # noqa: E402
import lumareel_support as support  # noqa: E402
from composited import giflib_timeline, pillow_timeline  # noqa: E402

HOST = os.environ.get("LUMAREEL_HOST", "")
WINE_RUN = os.environ.get("LUMAREEL_WINE_RUN", "")
NATIVE_HOST = os.environ.get("LUMAREEL_NATIVE_HOST", "")
GDIPLUS_DECODE = os.environ.get("LUMAREEL_GDIPLUS_DECODE", "")

USAGE_HINT = "\nTry 'lumareel-host --help' for more information.\n"
# What the Windows host says after "cannot read NAME" to --input without --size.
NO_VIDEO = (": video input is not supported by the Windows host; give raw rgbaf16le frames with --size WxH, "
            "or convert the clip with lumareel-host on Linux\n")


class WineHostTestCase(support.ScratchFolderCase):
    """Runs lumareel-host.exe under Wine in a scratch folder of its own."""

    SCRATCH_PREFIX = "lumareel-host-exe-"

    def setUp(self):
        if not HOST or not WINE_RUN:
            self.fail("LUMAREEL_HOST and LUMAREEL_WINE_RUN must name lumareel-host.exe and the Wine runner")
        super().setUp()

    def run_host(self, *args, stdin=b"", status=0, program=None):
        """Runs the host; its standard output and error as text, with the C
        run-time's CR LF line ends made LF."""
        result = subprocess.run([WINE_RUN, program or HOST, *args], input=stdin, capture_output=True,
                                cwd=self.folder, timeout=240)
        stdout = result.stdout.decode().replace("\r\n", "\n")
        stderr = result.stderr.decode().replace("\r\n", "\n")
        self.assertEqual(result.returncode, status,
                         "lumareel-host.exe %s\nstdout: %s\nstderr: %s" % (" ".join(args), stdout, stderr))
        return stdout, stderr

    def export(self, *args, stdin=b"", output="out.gif"):
        """Runs an export that must succeed and decodes its GIF."""
        stdout, stderr = self.run_host(*args, output, stdin=stdin)
        self.assertEqual(stderr, "")
        self.assertRegex(stdout, r"^wrote '.*' \([\d.]+ (bytes|KB|MB)\) with ルマリール: \d+ frames? of \d+x\d+ at "
                                 r"[\d.]+ fps\n$")
        gif = support.DecodedGif(self.path(output))
        self.assertEqual(gif.bytes[:6], b"GIF89a")
        self.assertTrue(gif.bytes.endswith(support.CLOSING_BYTES))
        self.assertEqual(gif.transparency, 0)
        # giflib agrees with Pillow on every index, and every frame names
        # index 0 transparent.
        decoded = support.giflib_decode(self.path(output))
        self.assertEqual([frame["indices"] for frame in decoded["frames"]], gif.frames)
        self.assertEqual({frame["transparent"] for frame in decoded["frames"]}, {0})
        self.assertEqual(decoded["loop_count"], gif.loop)
        return gif

    def windows_path(self, name):
        """The name Wine gives a file of the scratch folder: the Unix root is drive Z:."""
        return "Z:" + self.path(name).replace("/", "\\")


def first_difference(a, b):
    """Where two byte strings part: the index of the first byte that
    differs, or the length of the shorter one."""
    return next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))


def blocks_around_image_data(gif):
    """A GIF's bytes with each image's LZW data (its code size byte and data
    sub-blocks) left out: the header and colour table, every extension and
    image descriptor, and the trailer, in their order."""
    out = bytearray(gif[:13])
    at = 13
    if gif[10] & 0x80:  # global colour table
        table = 3 << ((gif[10] & 0x07) + 1)
        out += gif[at:at + table]
        at += table

    def sub_blocks_end(at):
        while gif[at] != 0:
            at += 1 + gif[at]
        return at + 1

    while at < len(gif):
        introducer = gif[at]
        if introducer == 0x21:  # extension: label, then sub-blocks
            end = sub_blocks_end(at + 2)
            out += gif[at:end]
            at = end
        elif introducer == 0x2C:  # image descriptor, no local colour table here
            out += gif[at:at + 10]
            at = sub_blocks_end(at + 11)
        else:  # the trailer, or whatever follows it
            out += gif[at:]
            break
    return bytes(out)


class DefaultJob(WineHostTestCase):
    """The main job: the built-in animation through the Windows plug-in."""

    def test_default_job(self):
        gif = self.export()
        self.assertEqual(gif.size, (320, 180))
        self.assertEqual(len(gif.frames), 90)
        self.assertEqual(gif.pillow_delays, support.expected_delays(30000, 1001, 90))
        self.assertEqual(gif.pillow_delays, [3, 3, 4] * 30)
        self.assertEqual(gif.ffprobe_delays, gif.pillow_delays)
        self.assertEqual(gif.loop, 0)
        for frame in range(90):
            pixels = gif.frames[frame]
            for corner in (0, 319, 179 * 320, 180 * 320 - 1):
                self.assertEqual(pixels[corner], 0, "frame %d corner %d is transparent" % (frame, corner))
            for y in [*native_session.DefaultJob.OPAQUE_RIBBON_ROWS, *native_session.DefaultJob.FADING_RIBBON_ROWS]:
                self.assertEqual(native.flat_stretches(gif.row(frame, y)), native_session.DefaultJob.RIBBON_GRAYS,
                                 "frame %d row %d" % (frame, y))
        self.assertEqual(len(set(gif.frames)), 90)

    def test_same_gif_as_the_native_build(self):
        # The built-in animation takes nothing from the C library's
        # mathematics, whose last bits differ between msvcrt and glibc: both
        # builds make the same frames, and their plug-ins the same blocks
        # around differently coded image data, which GDI+ reads back alike.
        if not NATIVE_HOST or not os.access(NATIVE_HOST, os.X_OK):
            self.skipTest("no native lumareel-host at '%s' to compare with; build it first and name it in "
                          "LUMAREEL_NATIVE_HOST (scripts/test.sh builds build/native, which "
                          "scripts/windows-test.sh names)" % NATIVE_HOST)
        cases = [
            [],
            ["--size", "64x36", "--frames", "91"],
            ["--size", "333x77", "--frames", "12", "--rate", "24"],
            ["--no-straighten", "--loop", "2", "--frames", "10"],
        ]
        for args in cases:
            with self.subTest(args=args):
                windows = self.export(*args, output="windows.gif")
                result = subprocess.run([NATIVE_HOST, *args, "native.gif"], capture_output=True, cwd=self.folder,
                                        timeout=240)
                self.assertEqual(result.returncode, 0, result.stderr)
                linux = support.DecodedGif(self.path("native.gif"))
                stale = " (is %s built from these sources?)" % NATIVE_HOST
                self.assertEqual(len(windows.frames), len(linux.frames))
                for frame, (ours, theirs) in enumerate(zip(windows.frames, linux.frames)):
                    self.assertTrue(ours == theirs, "frame %d differs first at pixel %d%s"
                                    % (frame, first_difference(ours, theirs), stale))
                ours, theirs = blocks_around_image_data(windows.bytes), blocks_around_image_data(linux.bytes)
                self.assertTrue(ours == theirs, "the blocks differ first at byte %d%s"
                                % (first_difference(ours, theirs), stale))
                self.assertEqual(self.gdiplus_frames("native.gif", linux.size), linux.frames,
                                 "GDI+ reads the native build's GIF differently")

    def gdiplus_frames(self, name, size):
        """The frames of a GIF in the scratch folder as GDI+ decodes them."""
        if not GDIPLUS_DECODE:
            self.fail("LUMAREEL_GDIPLUS_DECODE must name gdiplus_decode.exe")
        self.run_host(name, "gdiplus.idx", program=GDIPLUS_DECODE)
        pixels = pathlib.Path(self.path("gdiplus.idx")).read_bytes()
        frame_size = size[0] * size[1]
        return [pixels[at:at + frame_size] for at in range(0, len(pixels), frame_size)]

    def test_gif_to_standard_output(self):
        # '-o -': the GIF comes out on standard output in binary, byte for
        # byte what a file gets (no CR before each LF), the line to stderr.
        self.run_host("--frames", "4", "file.gif")
        with open(self.path("file.gif"), "rb") as gif:
            expected = gif.read()
        result = subprocess.run([WINE_RUN, HOST, "--frames", "4", "-o", "-"], capture_output=True, cwd=self.folder,
                                timeout=240)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, expected)
        self.assertRegex(result.stderr.decode().replace("\r\n", "\n"),
                         r"^lumareel-host: wrote standard output \([\d.]+ KB\) with ルマリール: 4 frames of 320x180")

    def test_output_names(self):
        # UTF-16 on the command line, UTF-8 in the host, UTF-16 to the plug-in.
        for name in ("ルマリール.gif", "with space.gif", "-dash.gif", "émigré.gif"):
            with self.subTest(name=name):
                stdout, _ = self.run_host("--frames", "2", "--size", "32x18", "--", name)
                self.assertIn("'%s'" % name, stdout)
                self.assertEqual(len(support.DecodedGif(self.path(name)).frames), 2)

    def test_help_and_version(self):
        help_text, _ = self.run_host("--help")
        self.assertTrue(help_text.startswith("Usage: lumareel-host [OPTION]... OUTPUT.gif\n"))
        self.assertIn("Exit status:", help_text)
        version, _ = self.run_host("--version")
        self.assertRegex(version, r"^lumareel-host \d+\.\d+\.\d+\n$")


class Settings(WineHostTestCase):
    """The settings, entered in the plug-in's real Windows dialog by the
    host's dialog driver."""

    def test_summary(self):
        cases = [
            ([], "straighten,1,repeat,0"),
            (["--loop", "3"], "straighten,1,repeat,3"),
            (["--no-straighten"], "straighten,0,repeat,0"),
            (["--loop", "3", "--no-straighten"], "straighten,0,repeat,3"),
            (["--loop", "65535"], "straighten,1,repeat,65535"),
        ]
        for args, summary in cases:
            with self.subTest(args=args):
                self.assertEqual(self.run_host("--summary", *args), (summary + "\n", ""))
                self.assertEqual(os.listdir(self.folder), [])

    def test_summary_with_an_export(self):
        stdout, stderr = self.run_host("--summary", "--loop", "2", "--no-straighten", "--frames", "2", "out.gif")
        lines = stdout.splitlines()
        self.assertEqual(lines[0], "straighten,0,repeat,2")
        self.assertTrue(lines[1].startswith("wrote 'out.gif'"), stdout)
        self.assertEqual(stderr, "")
        self.assertEqual(support.DecodedGif(self.path("out.gif")).loop, 2)

    def test_loop_count_in_the_file(self):
        for loop in (0, 1, 3, 65535):
            with self.subTest(loop=loop):
                gif = self.export("--frames", "2", "--size", "32x18", "--loop", str(loop))
                self.assertEqual(gif.loop, loop)
                self.assertEqual(gif.bytes[781:800],
                                 b"\x21\xff\x0bNETSCAPE2.0\x03\x01" + loop.to_bytes(2, "little") + b"\x00")

    def test_loop_and_no_straighten_change_the_file(self):
        straight = self.export("--frames", "3", output="straight.gif")
        changed = self.export("--loop", "3", "--no-straighten", "--frames", "3", output="changed.gif")
        self.assertEqual((straight.loop, changed.loop), (0, 3))
        self.assertNotEqual(straight.frames, changed.frames)
        for frame in range(3):
            # Opaque pixels keep their gray, transparent ones stay
            # transparent, the partly transparent ones darken.
            for y in native_session.DefaultJob.OPAQUE_RIBBON_ROWS:
                self.assertEqual(native.flat_stretches(changed.row(frame, y)), native_session.DefaultJob.RIBBON_GRAYS)
            for a, b in zip(straight.frames[frame], changed.frames[frame]):
                self.assertEqual(a == 0, b == 0)
                self.assertLessEqual(b, a)
            self.assertEqual(native.flat_stretches(changed.row(frame, 164)), [23, 68, 45, 54, 9, 32, 77])


class RawFrames(WineHostTestCase):
    """Raw frames, from a file and from standard input (binary, on Windows):
    the exact indices the native build gives for the same frames."""

    def test_exact_indices(self):
        frames = native_frames.RawFrames.FRAMES
        raw = b"".join(native.pack_frame(frame) for frame in frames)
        self.write("frames.raw", raw)
        cases = [
            ("a file", ["--input", "frames.raw"], True),
            ("a file, not straightened", ["--input", "frames.raw", "--no-straighten"], False),
            ("standard input", ["--input", "-"], True),
            ("standard input as it comes", ["--input", "-", "--frames", "3"], True),
        ]
        for name, args, straighten in cases:
            with self.subTest(name):
                gif = self.export(*args, "--size", "4x3", "--rate", "24", stdin=raw)
                expected = [bytes(support.gray_index(*(support.half(v) for v in pixel), straighten) for pixel in frame)
                            for frame in frames]
                self.assertEqual(gif.frames, expected)
                self.assertEqual(gif.pillow_delays, [4, 4, 4])

    def test_file_names_in_any_script(self):
        # The name reaches the system as UTF-16, whatever the ANSI code page.
        frames = native_frames.RawFrames.FRAMES
        raw = b"".join(native.pack_frame(frame) for frame in frames)
        os.mkdir(self.path("フォルダ"))
        expected = [bytes(support.gray_index(*(support.half(v) for v in pixel), True) for pixel in frame)
                    for frame in frames]
        cases = [
            # (file, as named on the command line)
            ("フレーム.raw", "フレーム.raw"),
            ("émigré frames.raw", "émigré frames.raw"),
            ("\U0001F39E.raw", "\U0001F39E.raw"),
            ("フォルダ/フレーム.raw", "フォルダ\\フレーム.raw"),
            ("フォルダ/フレーム.raw", self.windows_path("フォルダ/フレーム.raw")),
        ]
        for file, argument in cases:
            with self.subTest(argument=argument):
                self.write(file, raw)
                gif = self.export("--input", argument, "--size", "4x3", "--rate", "24", output="ルマリール.gif")
                self.assertEqual(gif.frames, expected)


class Optimize(WineHostTestCase):
    """--optimize: the same pictures as the plain GIF at every hundredth of
    a second, composited from giflib's frames and by Pillow; and, since the
    optimised GIF is coded again from the pictures alone, the same bytes as
    the native build's where both export the same frames."""

    def check_against_plain(self, args, stdin=b""):
        self.export(*args, stdin=stdin, output="plain.gif")
        stdout, stderr = self.run_host("-O", *args, "out.gif", stdin=stdin)
        self.assertEqual(stderr, "")
        self.assertRegex(stdout, r"^wrote 'out\.gif' \(([\d.]+ (KB|MB)|\d+ bytes?), optimised\) with ルマリール: "
                                 r"\d+ frames? of \d+x\d+ at [\d.]+ fps\n$")
        for timeline in (giflib_timeline, pillow_timeline):
            self.assertTrue(timeline(self.path("out.gif")) == timeline(self.path("plain.gif")), timeline.__name__)
        self.assertLessEqual(os.path.getsize(self.path("out.gif")), os.path.getsize(self.path("plain.gif")))

    def test_builtin_animation(self):
        self.check_against_plain(["--frames", "30"])

    def test_raw_frames(self):
        raw = b"".join(native.pack_frame(frame) for frame in native_frames.RawFrames.FRAMES * 3)
        self.write("frames.raw", raw)
        self.check_against_plain(["--input", "frames.raw", "--size", "4x3"])
        self.check_against_plain(["--input", "-", "--size", "4x3"], stdin=raw)

    def test_same_bytes_as_the_native_build(self):
        if not NATIVE_HOST or not os.access(NATIVE_HOST, os.X_OK):
            self.skipTest("no native lumareel-host at '%s' to compare with" % NATIVE_HOST)
        args = ["-O", "--size", "160x90", "--frames", "40"]
        self.run_host(*args, "windows.gif")
        result = subprocess.run([NATIVE_HOST, *args, "native.gif"], capture_output=True, cwd=self.folder,
                                timeout=240)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(pathlib.Path(self.path("windows.gif")).read_bytes(),
                         pathlib.Path(self.path("native.gif")).read_bytes())


    def test_the_private_folder_goes(self):
        # With -O the plug-in writes its plain GIF into a private folder of
        # the host's in the user's temporary folder, which goes however the
        # run ends; the optimised GIF takes the output's place only when it
        # is complete, and nothing else is left beside it.
        old_gif = b"GIF89a, an older GIF"
        short_input = ["--input", "-", "--size", "4x4", "--frames", "5"]
        cases = [
            # (a GIF there before, arguments, standard input, status, what out.gif holds after: None for nothing,
            #  True for a new GIF)
            (False, ["--frames", "5", "--size", "16x16"], b"", 0, True),
            (True, ["--frames", "5", "--size", "16x16"], b"", 0, True),
            (False, short_input, b"\0" * 256, 1, None),
            (True, short_input, b"\0" * 256, 1, old_gif),
        ]
        for old, args, stdin, status, left in cases:
            with self.subTest(old=old, args=args):
                if old:
                    self.write("out.gif", old_gif)
                _, stderr = self.run_host("-O", "-v", *args, "out.gif", stdin=stdin, status=status)
                plain = re.search(r"output_path '([^']*\\plain\.gif)' \(then optimised into 'out\.gif'\)", stderr)
                self.assertIsNotNone(plain, stderr)
                folder = subprocess.run(["winepath", "-u", plain.group(1)], capture_output=True, text=True,
                                        timeout=60).stdout.strip()
                self.assertTrue(folder.endswith("/plain.gif"), folder)
                self.assertFalse(os.path.exists(os.path.dirname(folder)), "the private folder was left")
                self.assertEqual(os.listdir(self.folder), [] if left is None else ["out.gif"])
                if left is True:
                    self.assertTrue(giflib_timeline(self.path("out.gif")))
                    os.remove(self.path("out.gif"))
                elif left is not None:
                    self.assertEqual(pathlib.Path(self.path("out.gif")).read_bytes(), left)
                    os.remove(self.path("out.gif"))


class Errors(WineHostTestCase):
    """A missing or foreign library, a bad command line, an input that cannot
    be read: a clear message, a non-zero exit and nothing written."""

    def test_errors(self):
        self.write("text.txt", b"Neither a video nor a library, but long enough to be read as either.\n")
        self.write("clip.mov", b"not really a clip")
        self.write("クリップ.mov", b"not really a clip")
        self.write("フレーム.raw", b"\0" * 128)
        os.mkdir(self.path("folder"))
        cases = [
            # (arguments, exit status, message)
            ([], 2, "missing OUTPUT.gif" + USAGE_HINT),
            (["--loop", "70000", "out.gif"], 2, "--loop: '70000' is out of range; the loop count is 0 to 65535" + USAGE_HINT),
            (["--plugin", "missing.dir2", "out.gif"], 1,
             "cannot load the plug-in 'missing.dir2': there is no such file\n"),
            (["--plugin", HOST, "out.gif"], 1,
             "'%s' is not an output plug-in: it does not export GetOutputPluginTable\n" % HOST),
            (["--input", "clip.mov", "out.gif"], 1, "cannot read 'clip.mov'" + NO_VIDEO),
            (["--frames", "2", "folder"], 2, "OUTPUT 'folder' is a directory; name a file to write the GIF to" + USAGE_HINT),
            (["--input", "-", "--size", "4x4", "--frames", "3", "out.gif"], 1,
             "the export stopped: standard input ended after 1 of 3 frames; no GIF was written\n"),
            # Names in any script reach the system as they are.
            (["--input", "無い.raw", "--size", "4x4", "out.gif"], 1,
             "cannot open '無い.raw': No such file or directory\n"),
            (["--input", "無い.mov", "out.gif"], 1, "cannot read '無い.mov'" + NO_VIDEO),
            (["--input", "クリップ.mov", "out.gif"], 1, "cannot read 'クリップ.mov'" + NO_VIDEO),
            (["--input", "フレーム.raw", "--size", "4x4", "フレーム.raw"], 2,
             "OUTPUT 'フレーム.raw' is the input itself" + USAGE_HINT),
            (["--input", "-", "--size", "4x4", "--frames", "3", "ルマリール.gif"], 1,
             "the export stopped: standard input ended after 1 of 3 frames; no GIF was written\n"),
            (["--frames", "2", "無いフォルダ\\ルマリール.gif"], 1,
             "cannot write '無いフォルダ\\ルマリール.gif': its folder '無いフォルダ' does not exist\n"),
            # A folder that is there but is a file is not said to be missing.
            (["--frames", "2", "text.txt\\ルマリール.gif"], 1,
             "cannot write 'text.txt\\ルマリール.gif': 'text.txt' is not a folder\n"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                before = sorted(os.listdir(self.folder))
                stdout, stderr = self.run_host(*args, stdin=b"\0" * 200, status=status)
                self.assertEqual(stderr, "lumareel-host: " + message)
                self.assertEqual(stdout, "")
                self.assertEqual(sorted(os.listdir(self.folder)), before, "nothing written")

    def test_library_that_is_no_library(self):
        # The loader's own words follow.
        self.write("text.txt", b"Neither a video nor a library.\n")
        stdout, stderr = self.run_host("--plugin", "text.txt", "out.gif", status=1)
        self.assertTrue(stderr.startswith("lumareel-host: cannot load the plug-in 'text.txt': "), stderr)
        self.assertEqual(stdout, "")
        self.assertFalse(os.path.exists(self.path("out.gif")))

    def test_library_beside_the_program(self):
        # The host in a folder of its own, found through its own UTF-16 path,
        # with and without the plug-in beside it.
        library = os.path.join(os.path.dirname(HOST), "lumareel.dir2")
        for folder, with_library in (("ルマリール フォルダ", True), ("ルマリール", False), ("plain", False)):
            with self.subTest(folder=folder, with_library=with_library):
                os.mkdir(self.path(folder))
                program = shutil.copy(HOST, self.path(folder))
                if with_library:
                    shutil.copy(library, self.path(folder))
                stdout, stderr = self.run_host("--frames", "2", "--size", "32x18", "out.gif",
                                               status=0 if with_library else 1, program=program)
                if with_library:
                    self.assertEqual(stderr, "")
                    self.assertEqual(len(support.DecodedGif(self.path("out.gif")).frames), 2)
                else:
                    self.assertEqual(stderr, "lumareel-host: cannot load the plug-in '%s\\lumareel.dir2': "
                                     "there is no such file\n" % self.windows_path(folder))
                    self.assertEqual(stdout, "")
                    self.assertFalse(os.path.exists(self.path("out.gif")))
                if os.path.exists(self.path("out.gif")):
                    os.remove(self.path("out.gif"))



class Overwriting(WineHostTestCase):
    """The same rules as the native host's for an existing destination: the
    host passes it to the plug-in, whose staged file is moved into place
    with MoveFileExW only when it is a good GIF."""

    OLD_GIF = b"GIF89a, an older GIF"

    def content(self, name):
        with open(self.path(name), "rb") as file:
            return file.read()

    def leftovers(self):
        return [name for name in os.listdir(self.folder) if ".lumareel-" in name]

    def test_rules(self):
        cases = [
            # (existing file, its content, options, exit status, message or "" for a GIF written)
            ("clip.mov", b"a video", [], 2, "OUTPUT 'clip.mov' exists and is not a GIF; --force replaces it" + USAGE_HINT),
            ("clip.mov", b"a video", ["--force"], 0,
             "warning: 'clip.mov' does not end in .gif; it will hold a GIF all the same\n"),
            ("old.gif", self.OLD_GIF, [], 0, ""),
            ("old.gif", self.OLD_GIF, ["-n"], 2, "OUTPUT 'old.gif' exists, and --no-clobber keeps it" + USAGE_HINT),
            ("ルマリール.gif", self.OLD_GIF, [], 0, ""),
            ("NUL", None, [], 2, "OUTPUT 'NUL' is not a regular file (a FIFO, a device or a socket)" + USAGE_HINT),
        ]
        for name, content, options, status, message in cases:
            with self.subTest(name=name, options=options):
                if content is not None:
                    self.write(name, content)
                stdout, stderr = self.run_host("--frames", "2", "--size", "8x8", *options, name, status=status)
                self.assertEqual(stderr, "lumareel-host: " + message if message else "")
                if status == 0:
                    self.assertEqual(len(support.DecodedGif(self.path(name)).frames), 2)
                elif content is not None:
                    self.assertEqual(self.content(name), content)
                self.assertEqual(self.leftovers(), [])

    def test_failed_export_leaves_the_old_gif(self):
        # The plug-in is refused the frame the input lacks and keeps nothing:
        # the old GIF stays, and at a new path its placeholder goes.
        for old, left in ((True, "'out.gif' was left as it was"), (False, "no GIF was written")):
            with self.subTest(old=old):
                if old:
                    self.write("out.gif", self.OLD_GIF)
                stdout, stderr = self.run_host("--input", "-", "--size", "4x4", "--frames", "5", "out.gif",
                                               stdin=b"\0" * 256, status=1)
                self.assertEqual(stderr, "lumareel-host: the export stopped: standard input ended after 2 of 5 "
                                         "frames; %s\n" % left)
                if old:
                    self.assertEqual(self.content("out.gif"), self.OLD_GIF)
                    os.remove(self.path("out.gif"))
                else:
                    self.assertFalse(os.path.exists(self.path("out.gif")))
                self.assertEqual(self.leftovers(), [])

    def test_the_plugin_and_the_program_themselves(self):
        library = os.path.join(os.path.dirname(HOST), "lumareel.dir2")
        program = shutil.copy(HOST, self.path("lumareel-host.exe"))
        shutil.copy(library, self.path("lumareel.dir2"))
        before = self.content("lumareel.dir2")
        for name, message in (("lumareel.dir2", "the plug-in library itself"),
                              ("LUMAREEL.DIR2", "the plug-in library itself"),
                              ("lumareel-host.exe", "this program itself")):
            with self.subTest(name=name):
                stdout, stderr = self.run_host("--frames", "2", name, status=2, program=program)
                self.assertEqual(stderr, "lumareel-host: OUTPUT '%s' is %s" % (name, message) + USAGE_HINT)
        self.assertEqual(self.content("lumareel.dir2"), before)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
