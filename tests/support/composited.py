"""An animation as a viewer shows it, hundredth of a second by hundredth,
from two decoders nobody here wrote:

- giflib's raw frames, drawn one over the other by their rectangles,
  transparent index and disposal (GIF89a, section 23);
- Pillow's frames as it composes them itself, in RGBA.

Each gives a timeline: the pictures in the order shown, each with how long
it shows, pictures shown for no time left out and equal pictures one after
the other joined. Two files show the same at every hundredth of a second
exactly when their timelines are equal.
"""
from PIL import Image, ImageSequence

from lumareel_support import giflib_decode


def _timeline(pictures):
    timeline = []
    for picture, duration in pictures:
        if duration == 0:
            continue
        if timeline and timeline[-1][0] == picture:
            timeline[-1] = (picture, timeline[-1][1] + duration)
        else:
            timeline.append((picture, duration))
    return timeline


def giflib_timeline(path):
    """(width, height, loop count, timeline of pictures), by giflib's frames
    composited by disposal. A picture is the screen's pixels as drawn, one
    byte each (1 where something is drawn, 0 where nothing is), followed by
    their colours, three bytes each (0 where nothing is drawn), from each
    frame's own colour table or the global one: so files whose tables
    differ compare by what they show."""
    gif = giflib_decode(path)
    width, height = gif["width"], gif["height"]
    drawn = bytearray(width * height)
    colours = bytearray(3 * width * height)
    pictures = []
    for frame in gif["frames"]:
        left, top, w, h = frame["left"], frame["top"], frame["width"], frame["height"]
        if left + w > width or top + h > height:
            raise AssertionError("a frame's rectangle leaves the screen")
        transparent = frame["transparent"] if frame["has_control"] else -1
        table = (frame["local_colours"] or gif["global_colours"] or [])[:256]
        channels = [bytearray(256) for _ in range(3)]
        for index, colour in enumerate(table):
            for channel, shift in zip(channels, (16, 8, 0)):
                channel[index] = colour >> shift & 0xFF
        channels = [bytes(channel) for channel in channels]
        saved = (bytes(drawn), bytes(colours))
        indices = frame["indices"]
        for y in range(h):
            row = indices[y * w:(y + 1) * w]
            start = (top + y) * width + left
            if transparent < 0 or transparent not in row:
                drawn[start:start + w] = b"\x01" * w
                for offset, channel in enumerate(channels):
                    colours[3 * start + offset:3 * (start + w):3] = row.translate(channel)
            else:
                for x, index in enumerate(row):
                    if index != transparent:
                        drawn[start + x] = 1
                        colours[3 * (start + x):3 * (start + x) + 3] = bytes(c[index] for c in channels)
        pictures.append((bytes(drawn) + bytes(colours), frame["delay"] or 0))
        disposal = frame["disposal"] or 0
        if disposal == 2:
            for y in range(h):
                start = (top + y) * width + left
                drawn[start:start + w] = bytes(w)
                colours[3 * start:3 * (start + w)] = bytes(3 * w)
        elif disposal == 3:
            drawn[:], colours[:] = saved
    return width, height, gif["loop_count"], _timeline(pictures)


def pillow_timeline(path):
    """(width, height, loop, timeline of RGBA pictures), durations in
    milliseconds, as Pillow composes the frames."""
    with Image.open(path) as animation:
        pictures = [(frame.convert("RGBA").tobytes(), frame.info.get("duration", 0))
                    for frame in ImageSequence.Iterator(animation)]
        return animation.width, animation.height, animation.info.get("loop", -1), _timeline(pictures)
