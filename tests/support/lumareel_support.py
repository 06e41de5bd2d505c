"""What the Python tests share, native and Windows alike.

- Decoders nobody here wrote: giflib (through ctypes, as libgif.so.7) gives
  every frame's raw colour indices and its graphic control block; Pillow
  reads the frames' indices, the loop count, transparency and durations;
  ffprobe gives the frames' times.
- The plug-in's arithmetic written out again from its definition, in
  single precision: a pixel's gray index and the frame delays.
- ScratchFolderCase, the base of the tests that run lumareel-host.
"""
import ctypes
import ctypes.util
import json
import math
import os
import struct
import subprocess
import tempfile
import unittest

from PIL import GifImagePlugin, Image

# Frames after the first keep their colour indices when they share the
# first frame's palette, as every frame of the plug-in's files does.
GifImagePlugin.LOADING_STRATEGY = GifImagePlugin.LoadingStrategy.RGB_AFTER_DIFFERENT_PALETTE_ONLY

# The byte sequence that closes every file the plug-in writes: the comment
# block holding "ZPH", then the trailer.
CLOSING_BYTES = b"\x21\xfe\x03ZPH\x00\x3b"


class GifColorType(ctypes.Structure):
    _fields_ = [("Red", ctypes.c_ubyte), ("Green", ctypes.c_ubyte), ("Blue", ctypes.c_ubyte)]


class ColorMapObject(ctypes.Structure):
    _fields_ = [("ColorCount", ctypes.c_int), ("BitsPerPixel", ctypes.c_int), ("SortFlag", ctypes.c_bool),
                ("Colors", ctypes.POINTER(GifColorType))]


class GifImageDesc(ctypes.Structure):
    _fields_ = [("Left", ctypes.c_int), ("Top", ctypes.c_int), ("Width", ctypes.c_int), ("Height", ctypes.c_int),
                ("Interlace", ctypes.c_bool), ("ColorMap", ctypes.POINTER(ColorMapObject))]


class ExtensionBlock(ctypes.Structure):
    _fields_ = [("ByteCount", ctypes.c_int), ("Bytes", ctypes.POINTER(ctypes.c_ubyte)), ("Function", ctypes.c_int)]


class SavedImage(ctypes.Structure):
    _fields_ = [("ImageDesc", GifImageDesc), ("RasterBits", ctypes.POINTER(ctypes.c_ubyte)),
                ("ExtensionBlockCount", ctypes.c_int), ("ExtensionBlocks", ctypes.POINTER(ExtensionBlock))]


class GifFileType(ctypes.Structure):
    _fields_ = [("SWidth", ctypes.c_int), ("SHeight", ctypes.c_int), ("SColorResolution", ctypes.c_int),
                ("SBackGroundColor", ctypes.c_int), ("AspectByte", ctypes.c_ubyte),
                ("SColorMap", ctypes.POINTER(ColorMapObject)), ("ImageCount", ctypes.c_int),
                ("Image", GifImageDesc), ("SavedImages", ctypes.POINTER(SavedImage)),
                ("ExtensionBlockCount", ctypes.c_int), ("ExtensionBlocks", ctypes.POINTER(ExtensionBlock)),
                ("Error", ctypes.c_int), ("UserData", ctypes.c_void_p), ("Private", ctypes.c_void_p)]


class GraphicsControlBlock(ctypes.Structure):
    _fields_ = [("DisposalMode", ctypes.c_int), ("UserInputFlag", ctypes.c_bool), ("DelayTime", ctypes.c_int),
                ("TransparentColor", ctypes.c_int)]


_giflib = ctypes.CDLL(ctypes.util.find_library("gif") or "libgif.so.7")
_giflib.DGifOpenFileName.restype = ctypes.POINTER(GifFileType)
_giflib.DGifOpenFileName.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
_giflib.DGifSlurp.argtypes = [ctypes.POINTER(GifFileType)]
_giflib.DGifCloseFile.argtypes = [ctypes.POINTER(GifFileType), ctypes.POINTER(ctypes.c_int)]
_giflib.DGifSavedExtensionToGCB.argtypes = [ctypes.POINTER(GifFileType), ctypes.c_int,
                                            ctypes.POINTER(GraphicsControlBlock)]
_giflib.GifErrorString.restype = ctypes.c_char_p
_giflib.GifErrorString.argtypes = [ctypes.c_int]

# The palette every frame carries: index 0 transparent, i an opaque gray of level i.
GRAY_PALETTE = [level * 0x010101 for level in range(256)]

APPLICATION_EXT = 0xFF
CONTINUE_EXT = 0x00
COMMENT_EXT = 0xFE
GRAPHICS_EXT = 0xF9


def _colours(colour_map):
    if not colour_map:
        return None
    table = colour_map.contents
    return [(table.Colors[i].Red << 16) | (table.Colors[i].Green << 8) | table.Colors[i].Blue
            for i in range(table.ColorCount)]


def _blocks(count, blocks):
    return [(blocks[i].Function, bytes(blocks[i].Bytes[:blocks[i].ByteCount])) for i in range(count)]


def giflib_decode(path):
    """Every frame's raw indices and control block, the global colour table,
    the loop count of a NETSCAPE2.0 block and the comments."""
    error = ctypes.c_int(0)
    gif = _giflib.DGifOpenFileName(str(path).encode(), ctypes.byref(error))
    if not gif:
        raise ValueError("giflib cannot open %s: %s" % (path, _giflib.GifErrorString(error.value)))
    try:
        if _giflib.DGifSlurp(gif) != 1:
            raise ValueError("giflib rejects %s: %s" % (path, _giflib.GifErrorString(gif.contents.Error)))
        g = gif.contents
        result = {"width": g.SWidth, "height": g.SHeight, "global_colours": _colours(g.SColorMap),
                  "loop_count": None, "comments": [], "frames": []}
        trailing = _blocks(g.ExtensionBlockCount, g.ExtensionBlocks)
        for i in range(g.ImageCount):
            image = g.SavedImages[i]
            desc = image.ImageDesc
            blocks = _blocks(image.ExtensionBlockCount, image.ExtensionBlocks)
            frame = {"left": desc.Left, "top": desc.Top, "width": desc.Width, "height": desc.Height,
                     "interlace": bool(desc.Interlace), "local_colours": _colours(desc.ColorMap),
                     "indices": bytes(image.RasterBits[:desc.Width * desc.Height]),
                     "has_control": any(f == GRAPHICS_EXT for f, _ in blocks),
                     "delay": None, "disposal": None, "transparent": None}
            if frame["has_control"]:
                gcb = GraphicsControlBlock()
                _giflib.DGifSavedExtensionToGCB(gif, i, ctypes.byref(gcb))
                frame.update(delay=gcb.DelayTime, disposal=gcb.DisposalMode, transparent=gcb.TransparentColor)
            for n, (function, data) in enumerate(blocks):
                if function == APPLICATION_EXT and data == b"NETSCAPE2.0" and n + 1 < len(blocks):
                    loop = blocks[n + 1][1]
                    result["loop_count"] = loop[1] | (loop[2] << 8)
                if function == COMMENT_EXT:
                    result["comments"].append(data)
            result["frames"].append(frame)
        result["comments"] += [data for function, data in trailing if function == COMMENT_EXT]
        return result
    finally:
        _giflib.DGifCloseFile(gif, ctypes.byref(error))


def pillow_first_frame(path):
    """The first frame's indices, its palette and the file's info (loop,
    transparency, duration) as Pillow reads them."""
    with Image.open(path) as image:
        image.load()
        if image.mode == "L":
            # Pillow reads a GIF whose table is the identity gray ramp as a
            # gray image; its gray levels are then the indices.
            palette = [level for level in range(256) for _ in range(3)]
        elif image.mode == "P":
            palette = image.getpalette()
        else:
            raise ValueError("unexpected mode " + image.mode)
        return {"width": image.width, "height": image.height, "indices": image.tobytes(),
                "palette": [(palette[3 * i] << 16) | (palette[3 * i + 1] << 8) | palette[3 * i + 2]
                            for i in range(len(palette) // 3)],
                "transparency": image.info.get("transparency"), "loop": image.info.get("loop"),
                "duration": image.info.get("duration"), "frames": getattr(image, "n_frames", 1)}


class DecodedGif:
    """An animation as ffprobe and Pillow see it: every frame's indices, the
    delays in hundredths of a second, the loop count and transparency."""

    def __init__(self, path):
        with open(path, "rb") as file:
            self.bytes = file.read()
        # ffmpeg's GIF reader replaces delays below its min_delay (2) with
        # a default; with min_delay 0 it gives every delay as stored, but
        # for 0, which it gives as 1.
        probe = subprocess.run(
            ["ffprobe", "-v", "error", "-min_delay", "0", "-select_streams", "v:0",
             "-show_entries", "frame=pkt_duration", "-of", "csv=p=0", path],
            capture_output=True, text=True, check=True, timeout=60)
        # ffprobe counts a GIF's time in hundredths of a second.
        self.ffprobe_delays = [int(line) for line in probe.stdout.split()]
        with Image.open(path) as image:
            self.size = image.size
            self.loop = image.info.get("loop")
            self.transparency = image.info.get("transparency")
            self.frames = []
            self.pillow_delays = []
            for index in range(image.n_frames):
                image.seek(index)
                if image.mode not in ("L", "P"):
                    raise AssertionError("frame %d decodes as %s, not as palette indices" % (index, image.mode))
                self.frames.append(image.tobytes())
                self.pillow_delays.append(image.info["duration"] // 10)

    def row(self, frame, y):
        width = self.size[0]
        return self.frames[frame][y * width:(y + 1) * width]


def ffprobe_frames(path):
    """The number of frames ffprobe decodes and each one's duration in
    hundredths of a second."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_frames",
                          "-show_entries", "frame=pts,duration,pkt_duration", "-of", "json", str(path)],
                         check=True, capture_output=True, text=True).stdout
    frames = json.loads(out).get("frames", [])
    return [int(f.get("pts", 0)) for f in frames]


def report(items, check, name):
    """Runs check(item) on every item and prints "ok" or "FAIL" with the
    problems it lists; a decoder that refuses a file is a failure too.
    Returns the exit status: 1 when anything failed or there was nothing."""
    failed = 0
    for item in items:
        try:
            problems = check(item)
        except Exception as error:
            problems = ["%s: %s" % (type(error).__name__, error)]
        print(("ok   " if not problems else "FAIL ") + name(item))
        for problem in problems:
            print("  " + problem)
        failed += bool(problems)
    return 1 if failed or not items else 0


# ---------------------------------------------------------------------------
# What the plug-in makes of a pixel, in the single-precision arithmetic it
# uses. Python computes in double precision; rounding each single operation
# to single precision afterwards gives the single-precision result exactly,
# since a double holds more than twice a float's digits.

def f32(value):
    """Rounds to single precision (to an infinity beyond its range)."""
    return ctypes.c_float(value).value


def half(value):
    """The nearest half-precision value, ties to even."""
    return struct.unpack("<e", struct.pack("<e", value))[0]


def widen(bits):
    """A half-precision value, given by its 16 bits, as a float."""
    return struct.unpack("<e", struct.pack("<H", bits))[0]


LUMA_WEIGHTS = (f32(0.299), f32(0.587), f32(0.114))


def gray_index(red, green, blue, alpha, straighten):
    """The palette index of a pixel of half-precision values (as floats)."""
    if straighten and alpha != 0:
        scale = f32(1.0 / alpha)
        red, green, blue = f32(red * scale), f32(green * scale), f32(blue * scale)
    if not alpha > 0:
        return 0
    value = f32(f32(red * LUMA_WEIGHTS[0]) + f32(green * LUMA_WEIGHTS[1]))
    value = f32(value + f32(blue * LUMA_WEIGHTS[2]))
    value = f32(f32(value * 255.0) + 0.5)
    if math.isnan(value) or not -2.0 ** 31 <= value < 2.0 ** 31:
        level = -2 ** 31
    else:
        level = math.trunc(value)
    return min(max(level, 1), 255)


def expected_delays(rate, scale, count):
    """Cumulative times floor((i + 1) * scale * 100 / rate) in Python's exact
    integers; each delay the difference, capped at the 16 bits of a GIF."""
    delays, previous = [], 0
    for i in range(count):
        t = (i + 1) * scale * 100 // rate
        delays.append(min(t - previous, 0xFFFF))
        previous = t
    return delays


# ---------------------------------------------------------------------------

class ScratchFolderCase(unittest.TestCase):
    """A test with a scratch folder of its own, removed afterwards."""

    SCRATCH_PREFIX = "lumareel-test-"

    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix=self.SCRATCH_PREFIX)
        self.addCleanup(scratch.cleanup)
        self.folder = scratch.name

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as file:
            file.write(data)
        return self.path(name)
