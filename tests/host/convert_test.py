"""End-to-end tests of lumareel-host with lumareel.dir2, the converter: clips
through ffmpeg, names like its protocols, timing, pipes, bad input.

host_support.py says how they run.
"""

import os
import random
import re
import shutil
import struct
import subprocess
import sys
import time
import unittest

from host_support import (DecodedGif, FfmpegClips, HOST, HostTestCase, Image, SOFT_EDGES, expected_delays,
                          fast_rate_warning, gif_length_ms, pack_frame, run_on_terminal, runs_of_equal_frames,
                          stored_pixel_format)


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
        # The clip's soft edge is told of, under the name as it was given.
        stderr = "".join(line for line in result.stderr.decode().splitlines(True) if not SOFT_EDGES.search(line))
        self.assertEqual((result.returncode, stderr), (0, ""), name)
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
        gif = self.export("--input", "cache:f-%03d.png", warnings=[SOFT_EDGES])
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
                gif = self.export("--input", clip, warnings=[SOFT_EDGES])
                self.assertEqual(gif.size, (48, 32))
                self.assertEqual(len(gif.frames), len(delays))
                self.assert_delays(gif, delays)
                expected = self.expected_frames(self.path(clip), len(delays), 48, 32)
                self.assertEqual(gif.frames, expected)
                # Transparent where the clip is, gray elsewhere.
                self.assertEqual(gif.frames[0][0], 0)
                self.assertEqual(gif.frames[0][32 * 48 - 1], 0)
                self.assertNotEqual(gif.frames[0][47], 0)

    def test_alpha_threshold(self):
        # Soft edges: every pixel with any alpha is opaque in the plug-in's
        # GIF, so a clip with many partly transparent pixels is told so, once,
        # with its share and the option; --alpha-threshold A makes the pixels
        # below A transparent before the plug-in sees them, as ffmpeg's
        # paletteuse alpha_threshold.
        clip = "soft.mov"
        self.ffmpeg("-f", "lavfi", "-i", self.ALPHA_CLIP_FILTER.format(rate=25), "-c:v", "png", clip)
        raw = self.decoded_rgba64(self.path(clip), 3)
        alphas = struct.unpack("<%dH" % (len(raw) // 2), raw)[3::4]
        share = "%.1f%%" % (100 * sum(1 for alpha in alphas if 0 < alpha < 65535) / len(alphas))
        gif = self.export("--input", clip, "--frames", "3", warnings=[self.partly_transparent_warning(clip, share)])
        soft = self.expected_frames(self.path(clip), 3, 48, 32)
        self.assertTrue(gif.frames == soft)
        cases = [
            # (--alpha-threshold, the share of full alpha below which pixels
            # become transparent, whether that changes the GIF: the clip's
            # alpha runs 0, 6, 12, ... 252, 255)
            ("128", (128, 255), True),
            ("50%", (50, 100), True),
            ("1", (1, 255), False),
            ("7", (7, 255), True),
            ("0", None, False),
            ("255", (255, 255), True),
            ("100%", (100, 100), True),
            ("33%", (33, 100), True),
        ]
        for threshold, below, changes in cases:
            with self.subTest(threshold=threshold):
                gif = self.export("--input", clip, "--frames", "3", "--alpha-threshold", threshold)
                expected = self.expected_frames(self.path(clip), 3, 48, 32, below=below)
                self.assertTrue(gif.frames == expected)
                self.assertEqual(expected != soft, changes)
        for wrong, message in [("256", "'256' is out of range; an alpha threshold is 0 to 255"),
                               ("101%", "'101%' is not a whole percentage from 0% to 100%"),
                               ("0.5%", "'0.5%' is not a whole percentage from 0% to 100%"),
                               ("0.5", "'0.5' is not a whole number"), ("%", "'%' is not a whole percentage")]:
            with self.subTest(wrong=wrong):
                result = self.run_host("--input", clip, "--alpha-threshold", wrong, "out.gif", status=2)
                self.assertIn("--alpha-threshold: " + message, result.stderr.decode())
        result = self.run_host("--alpha-threshold", "50%", "out.gif", status=2)
        self.assertIn("--alpha-threshold works on a video read through ffmpeg", result.stderr.decode())

    def test_clip_with_alpha_without_straightening(self):
        clip = "clip.mov"
        self.ffmpeg("-f", "lavfi", "-i", self.ALPHA_CLIP_FILTER.format(rate=25), "-c:v", "png", clip)
        gif = self.export("--input", clip, "--frames", "5", "--no-straighten", warnings=[SOFT_EDGES])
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
        gif = self.export("--input", "seq-%03d.png", warnings=[SOFT_EDGES])
        self.assertEqual(len(gif.frames), 4)
        self.assert_delays(gif, [4, 4, 4, 4])
        self.assertEqual(gif.frames, self.expected_frames(self.path("seq-%03d.png"), 4, 48, 32))

    def test_first_frames_and_other_rate(self):
        clip = "clip.mov"
        self.ffmpeg("-f", "lavfi", "-i", self.ALPHA_CLIP_FILTER.format(rate=25), "-c:v", "png", clip)
        gif = self.export("--input", clip, "--frames", "7", "--rate", "10", warnings=[SOFT_EDGES])
        self.assertEqual(len(gif.frames), 7)
        self.assert_delays(gif, [10] * 7)
        self.assertEqual(gif.frames, self.expected_frames(self.path(clip), 7, 48, 32))

    def test_spelt_as_ffmpeg_users_spell_it(self):
        clip = "clip.mov"
        self.ffmpeg("-f", "lavfi", "-i", self.ALPHA_CLIP_FILTER.format(rate=25), "-c:v", "png", clip)
        # -i, a decimal rate and a time with a unit: 12.5 fps over the
        # second from 200 ms on (12 or 13 frames, by where ffmpeg's fps
        # filter rounds), each 8 hundredths of a second.
        gif = self.export("-i", clip, "--fps", "12.5", "--start", "200ms", warnings=[SOFT_EDGES])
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
                                    "to fit inside and keeps its shape", SOFT_EDGES])
        self.assertEqual(gif.size, (30, 30))
        self.assertEqual(self.export("-i", clip, "--fit", "30x30", warnings=[SOFT_EDGES]).size, (30, 20))
        self.assertEqual(self.export("-i", clip, "--fit", "300x40", warnings=[SOFT_EDGES]).size, (60, 40))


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
                gif = self.export("--input", clip, warnings=[SOFT_EDGES])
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
                gif = self.export("--input", clip, *args, warnings=[SOFT_EDGES])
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
                gif = self.export("--input", clip, *args, warnings=[*warnings, SOFT_EDGES])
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
                gif = self.export("--input", clip, *args, warnings=[SOFT_EDGES])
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
        gif = self.export("--input", "seq-%03d.png", "--start-number", "9", warnings=[SOFT_EDGES])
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
        gif = self.export("--input", clip, warnings=[fast, SOFT_EDGES])
        self.assert_delays(gif, [1, 2, 2, 1, 2, 2])
        gif = self.export("--input", clip, "--fps", "50", warnings=[SOFT_EDGES])
        self.assert_delays(gif, [2] * 5)
        gif = self.export("--frames", "3", "--rate", "60", warnings=[fast])
        self.assertEqual(len(gif.frames), 3)
        # The size is judged from what the first frames really take, once
        # the GIF holds a megabyte: noise of about a byte a pixel, where the
        # rule of a tenth of a byte a pixel was ten times low. Nothing is
        # judged before the export, which here cannot open its file.
        result = self.run_host("--size", "4000x3000", "--frames", "90", "no/such/folder/big.gif", status=1)
        self.assertNotIn("warning", result.stderr.decode())
        rng = random.Random(32)
        noise = pack_frame([(rng.random(), rng.random(), rng.random(), 1) for _ in range(256 * 256)])
        sizes = []
        for count in (1, 2):
            self.run_host("--input", "-", "--size", "256x256", "noise.gif", stdin=noise * count)
            sizes.append(os.path.getsize(self.path("noise.gif")))
        frame_bytes = sizes[1] - sizes[0]
        # Enough frames for the pace to be taken however far the plug-in's
        # workers run ahead of what it has written.
        result = self.run_host("--input", "-", "--size", "256x256", "--frames", "5000", "big.gif", stdin=noise * 80,
                               status=1)
        lines = result.stderr.decode().splitlines()
        warning = re.fullmatch(r"lumareel-host: warning: 'big\.gif' is on its way to about (\d+) MB \(an estimate "
                               r"from its first (\d+) frames, ([\d.]+) KB each, for 5000 frames\); --width, --fps or "
                               r"--duration make it smaller", lines[0])
        self.assertIsNotNone(warning, lines)
        self.assertLess(abs(int(warning.group(1)) * 1e6 - 5000 * frame_bytes), 0.02 * 5000 * frame_bytes)
        self.assertGreaterEqual(int(warning.group(2)) * frame_bytes, 2e6)
        self.assertEqual(float(warning.group(3)), round(frame_bytes / 1000, 1))
        self.assertEqual(lines[1:], ["lumareel-host: the export stopped: standard input ended after 80 of 5000 "
                                     "frames; no GIF was written"])
        # Raw frames need their size.
        self.write("frames.raw", b"\0" * 1024)
        result = self.run_host("--input", "frames.raw", "out.gif", status=1)
        self.assertEqual(result.stderr.decode(),
                         "lumareel-host: cannot read 'frames.raw' as video: raw frames need --size WxH\n")

    def test_progress_while_probing_and_estimating(self):
        self.alpha_clip("clip.webm", "libvpx-vp9", duration=0.4, extra=("-pix_fmt", "yuva420p"))
        status, text = run_on_terminal([HOST, "--input", "clip.webm", "out.gif"], self.folder)
        self.assertEqual(status, 0)
        self.assertTrue(text.startswith("\rprobing 'clip.webm'"), repr(text[:80]))
        # WebM keeps no frame count: 0.4 s at 25 fps is about 10.
        self.assertRegex(text, r"\r\[[#.]+\] 0/~10 frames")
        self.assertRegex(text, r"9/~10 frames  [\d.]+ fps  ~0:\d\d left")
        self.assertEqual(len(DecodedGif(self.path("out.gif")).frames), 10)

    def test_progress_while_a_pipe_is_read(self):
        # A pipe is kept whole before it is probed: what has come so far
        # shows, rather than "probing '-'" for as long as the pipe takes.
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=1", "-c:v", "png", "clip.mov")
        with open(self.path("clip.mov"), "rb") as clip:
            data = clip.read()
        self.assertGreater(len(data), 150000)

        def in_two_parts(stdin):
            # A pause between them.
            stdin.write(data[:140000])
            stdin.flush()
            time.sleep(0.6)
            stdin.write(data[140000:])

        status, text = run_on_terminal([HOST, "--input", "-", "out.gif"], self.folder, feed=in_two_parts)
        self.assertEqual(status, 0)
        self.assertIn("\rreading standard input: 0 bytes", text)
        sizes = [float(size) * 1000 for size in re.findall(r"\rreading standard input: (\d+(?:\.\d)?) KB", text)]
        self.assertGreater(len(sizes), 0, repr(text[:200]))
        self.assertTrue(all(0 < size <= len(data) + 500 for size in sizes), sizes)
        self.assertEqual(len(DecodedGif(self.path("out.gif")).frames), 25)


class Timing(FfmpegClips):
    """Every frame of a real clip at the clip's own timing, whatever its
    header says; damage the decoder meets is reported."""

    def own_count(self, clip, pixels=64 * 36):
        """The frames ffmpeg itself decodes from the clip, one for one."""
        raw = subprocess.run(["ffmpeg", "-v", "quiet", "-nostdin", "-i", clip, "-fps_mode", "passthrough",
                              "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                             capture_output=True, cwd=self.folder, timeout=120).stdout
        return len(raw) // pixels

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
        # The delays of a GIF a user once converted: 8 frames that became 48.
        Image.new("L", (64, 36)).save(self.path("delays.gif"), save_all=True, append_images=[
            Image.new("L", (64, 36), 30 * level) for level in range(1, 8)],
            duration=[100, 300, 50, 500, 200, 100, 1000, 150], loop=0)
        uneven = (r"^lumareel-host: warning: '%s' has frames at uneven times \(a variable frame rate\): they were "
                  r"resampled to %d fps by their timestamps, (\d+) repeated and 0 dropped, so that the GIF lasts as "
                  r"long as the input$")
        # A GIF's own delays are no surprise of its maker's: said in its terms,
        # with the counts, and what merges the repeats again.
        delays = (r"^lumareel-host: warning: '%s' is a GIF with delays of its own: its \d+ frames were resampled to "
                  r"%d fps by their timestamps, into \d+ \((\d+) repeated, 0 dropped\), so that it lasts as long; "
                  r"--optimize merges the repeats again$")
        cases = [("vfr.mp4", 30, 3000, 50, uneven), ("vfr.mkv", 30, 3000, 50, uneven),
                 ("varied.gif", 10, 8000, 8, delays), ("delays.gif", 20, 2400, 8, delays)]
        for clip, rate, length_ms, own_frames, said in cases:
            with self.subTest(clip=clip):
                if not clip.endswith(".gif"):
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
                resampled = re.search(said % (re.escape(clip), rate), result.stderr.decode(), re.M)
                self.assertIsNotNone(resampled, result.stderr)
                self.assertEqual(int(resampled.group(1)), len(gif.frames) - own_frames)
                self.assertEqual(len(result.stderr.decode().splitlines()), 1, result.stderr)
                if said == delays:
                    self.assertIn("its %d frames were resampled to %d fps by their timestamps, into %d ("
                                  % (own_frames, rate, len(gif.frames)), result.stderr.decode())
                self.assertIn(") with ルマリール: %d frames of 64x36 at %d.000 fps\n"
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
        # With frames that refer to others, as most H.264 has: the cut leaves
        # a gap in the timestamps, which once showed as a variable frame rate,
        # and a parser's nameless "[NULL]" complaints.
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=3", "-c:v", "libx264", "-movflags",
                    "faststart", "whole-gop.mp4")
        for whole, cut in [("whole.mp4", "cut.mp4"), ("whole.mkv", "cut.mkv"), ("whole-gop.mp4", "cut-gop.mp4")]:
            with open(self.path(whole), "rb") as file:
                data = file.read()
            self.write(cut, data[:len(data) // 2])
        cases = [("cut.mp4", 64 * 36, r"'cut\.mp4' ended after %d frames; its header said 90"),
                 ("cut.mkv", 64 * 36,
                  r"'cut\.mkv' ended after %d frames \([\d.]+ s; its header said 3\.60 s, about 90 frames\)"),
                 ("cut-gop.mp4", 320 * 180, r"'cut-gop\.mp4' ended after %d frames; its header said 90")]
        for clip, pixels, ending in cases:
            with self.subTest(clip=clip):
                own = self.own_count(clip, pixels)
                self.assertTrue(10 < own < 80, own)
                result = self.run_host("--input", clip, "out.gif")
                gif = DecodedGif(self.path("out.gif"))
                self.assertEqual(runs_of_equal_frames(gif.frames), own)
                lines = result.stderr.decode().splitlines()
                self.assertRegex(lines[-1], "^lumareel-host: warning: " + ending % len(gif.frames) + "$")
                messages = lines[:-1]
                self.assertGreater(len(messages), 0, result.stderr)
                self.assertEqual(len(messages), len(set(messages)))
                # Only ffmpeg's complaints: the frames lost to the damage are
                # no variable frame rate, though resampling fills their gap.
                for message in messages:
                    self.assertTrue(message.startswith("lumareel-host: warning: ffmpeg: "), message)
                    self.assertNotIn("@ 0x", message)
                    self.assertNotIn("[NULL]", message)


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
        # Named as videos, and none: ffmpeg's MP4 reader, picked by the name,
        # says only that the index is missing.
        # Numbered images, whose wildcard gets the pattern of their names.
        os.mkdir(self.path("shots"))
        for number in (1, 2, 3):
            self.write("shots/frame_%04d.png" % number, b"")
        self.write("empty.mp4", b"")
        self.write("notes.mp4", b"Neither a video nor a library, but long enough to be read as either.\n")
        usage_hint = "\nTry 'lumareel-host --help' for more information.\n"
        cases = [
            # (arguments, standard input, exit status, message)
            ([], b"", 2, "missing OUTPUT.gif" + usage_hint),
            (["a.gif", "b.gif"], b"", 2, "one OUTPUT.gif expected, got 2 operands ('a.gif' and 'b.gif'); an input "
             "is given with -i: lumareel-host -i a.gif b.gif" + usage_hint),
            (["--bogus", "out.gif"], b"", 2, "unknown option '--bogus'" + usage_hint),
            (["--inptu", "clip.mov", "out.gif"], b"", 2,
             "unknown option '--inptu'; did you mean --input?" + usage_hint),
            (["-ss", "5", "out.gif"], b"", 2, "unknown option '-ss'; did you mean --start?" + usage_hint),
            (["-i", "seq/*.png", "out.gif"], b"", 2,
             "--input 'seq/*.png': ffmpeg takes no wildcards here; name numbered images with a pattern like "
             "'seq/%04d.png' (%04d stands for 0001, 0002, ...; %03d for 001)" + usage_hint),
            (["-i", "shots/*.png", "out.gif"], b"", 2,
             "--input 'shots/*.png': ffmpeg takes no wildcards here; name numbered images with a pattern like "
             "'shots/frame_%04d.png' (%04d stands for 0001, 0002, ...; %03d for 001)" + usage_hint),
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
            (["--input", "empty.mp4", "out.gif"], b"", 1, "'empty.mp4' is empty: there is no video to read\n"),
            (["--input", "notes.mp4", "out.gif"], b"", 1,
             "cannot read 'notes.mp4' as video: it is not a video ffmpeg knows (its name says MP4 or MOV, but it "
             "does not begin as one)\n"),
            # A time past the end is named as it was typed.
            (["--input", "whole.mp4", "--start", "1:00:00", "out.gif"], b"", 1,
             "--start 1:00:00 is past the end of 'whole.mp4' (1.000 seconds long)\n"),
            (["--input", "whole.mp4", "--start", "1500ms", "out.gif"], b"", 1,
             "--start 1500ms is past the end of 'whole.mp4' (1.000 seconds long)\n"),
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


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
