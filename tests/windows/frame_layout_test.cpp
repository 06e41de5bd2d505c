// The frame layout guarantee of the Windows imaging backend: streams of every
// shape a GIF encoder may write, rebuilt (or passed through) byte for byte.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/gif_frame_layout.h"
#include "tests/windows/check.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Entry 0 keeps the value 0, so its alpha is 0 and it is the transparent one; the others are
// opaque, entry 7 being 0xFF070707. Its colour bytes are what gray_table(256) writes, which is why
// the rebuild can accept those tables as this palette.
platform::Palette256 gray_palette() {
    platform::Palette256 palette{0, 256, {}};
    for (std::uint32_t i = 1; i < 256; ++i)
        palette.entries[i] = 0xFF000000u + i * 0x010101u;
    return palette;
}

// `count` colours of the gray palette as red, green, blue.
Bytes gray_table(std::size_t count) {
    // Three bytes an entry, and i / 3 is the entry's number: bytes 21, 22 and 23 all hold 7. A
    // shorter table is therefore the beginning of the full one, as the 2 and 4 colour cases need.
    Bytes table(3 * count);
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = static_cast<unsigned char>(i / 3);
    return table;
}

// Takes the left side by value, so the shared constants below stay unchanged while a chain of
// additions grows its own copy. A bare braced list cannot be an operand, hence the Bytes{...} in
// the chains.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Low byte first, as GIF stores its numbers: 300 becomes 0x2C 0x01. Values above 65535 would lose
// their upper bits.
Bytes le16(unsigned value) {
    return {static_cast<unsigned char>(value & 0xFF), static_cast<unsigned char>(value >> 8)};
}

// Copies exactly six characters of the version, without the terminating null, so the result is 6 +
// 2 + 2 + 3 = 13 bytes long.
Bytes screen(const char* version, unsigned width, unsigned height, unsigned char packed, unsigned char background,
             unsigned char aspect) {
    Bytes out(version, version + 6);
    return out + le16(width) + le16(height) + Bytes{packed, background, aspect};
}

// Ten bytes, the packed one last. In it bit 7 announces a local table, bit 6 interlacing, bit 5
// sorting, and the low three bits n give a table of 2^(n+1) colours: 0x87 means 256 local colours,
// 0x81 means 4.
Bytes image_descriptor(unsigned left, unsigned top, unsigned width, unsigned height, unsigned char packed) {
    return Bytes{0x2C} + le16(left) + le16(top) + le16(width) + le16(height) + Bytes{packed};
}

// LZW data as an encoder writes them: minimum code size, sub-blocks, terminator.
const Bytes lzw_data = {0x08, 0x05, 0x00, 0x01, 0x94, 0x50, 0xF2, 0x02, 0x18, 0x55, 0x00};
// One sub-block of 3 bytes. It differs from lzw_data so that a case can show the data come from
// the input stream.
const Bytes other_lzw_data = {0x08, 0x03, 0x11, 0x22, 0x33, 0x00};

// Byte 6 is the transparent index and byte 7 the block terminator; rebuild_cases changes one or
// the other by position. The flag 0x01 says that the index is in use.
const Bytes control_extension = {0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00};
const Bytes comment = {0x21, 0xFE, 0x02, 'h', 'i', 0x00};
const Bytes trailer = {0x3B};

// What the rebuild must give for an image of the given descriptor and data.
Bytes laid_out(unsigned width, unsigned height, unsigned char background, unsigned char aspect, const Bytes& descriptor,
               const Bytes& data) {
    // The screen takes 13 bytes and the table 768, which puts the control extension at 781 and the
    // descriptor at 789. The version is GIF89a whatever the input said, since GIF87a has no
    // control extension.
    return screen("GIF89a", width, height, 0xF7, background, aspect) + gray_table(256) + control_extension +
           descriptor + data + trailer;
}

// The two expectations are separate: a stream without the layout may still be rebuilt, and one
// that has it is still run through the rebuild, which gives the control extension its fixed
// values.
struct RebuildCase {
    const char* name;
    Bytes encoded;
    bool has_layout;              // has_frame_layout on the encoder's stream
    std::optional<Bytes> rebuilt; // nullopt: the rebuild refuses (the stream passes through)
};

std::vector<RebuildCase> rebuild_cases() {
    const Bytes local_256 = image_descriptor(0, 0, 5, 3, 0x87) + gray_table(256);
    Bytes other_colours = gray_table(256);
    // Byte 22, the green of entry 7. One differing byte among 768 must be enough for a refusal,
    // because the indices would otherwise be shown in wrong colours.
    other_colours[3 * 7 + 1] = 0x99; // entry 7 is not gray 7
    Bytes transparent_five = control_extension;
    // The extension stands at the right place but names index 5, so the stream does not count as
    // laid out; the rebuild puts index 0 back.
    transparent_five[6] = 5;
    Bytes no_terminator = control_extension;
    // Where the terminating 0 belongs stands 0x3B, which by the sub-block rule is a length of 59
    // with only 12 bytes left to follow.
    no_terminator[7] = 0x3B;

    // In the packed screen byte only bit 7 announces a global table: 0x77 carries the size bits of
    // 256 colours and yet has no table, 0xF7 has one.
    return {
        {"local table of 256, no global table, no control extension (Wine's encoder)",
         screen("GIF89a", 5, 3, 0x77, 0, 0) + local_256 + lzw_data + trailer, false,
         laid_out(5, 3, 0, 0, image_descriptor(0, 0, 5, 3, 0x00), lzw_data)},
        {"already laid out: global table, control extension at 781",
         laid_out(5, 3, 0, 0, image_descriptor(0, 0, 5, 3, 0x00), lzw_data), true,
         laid_out(5, 3, 0, 0, image_descriptor(0, 0, 5, 3, 0x00), lzw_data)},
        {"laid out with the encoder's own control extension values",
         screen("GIF89a", 5, 3, 0xF7, 0, 0) + gray_table(256) + Bytes{0x21, 0xF9, 0x04, 0x05, 0x0A, 0x00, 0x00, 0x00} +
             image_descriptor(0, 0, 5, 3, 0x00) + lzw_data + trailer,
         true, laid_out(5, 3, 0, 0, image_descriptor(0, 0, 5, 3, 0x00), lzw_data)},
        {"GIF87a with a local table", screen("GIF87a", 5, 3, 0x00, 0, 0) + local_256 + lzw_data + trailer, false,
         laid_out(5, 3, 0, 0, image_descriptor(0, 0, 5, 3, 0x00), lzw_data)},
        {"local table of 4 colours, the palette's first",
         screen("GIF89a", 2, 2, 0x00, 0, 0) + image_descriptor(0, 0, 2, 2, 0x81) + gray_table(4) + other_lzw_data +
             trailer,
         false, laid_out(2, 2, 0, 0, image_descriptor(0, 0, 2, 2, 0x00), other_lzw_data)},
        {"global table of 256 without a control extension",
         screen("GIF89a", 5, 3, 0xF7, 0, 0) + gray_table(256) + image_descriptor(0, 0, 5, 3, 0x00) + lzw_data + trailer,
         false, laid_out(5, 3, 0, 0, image_descriptor(0, 0, 5, 3, 0x00), lzw_data)},
        {"global table of 2 colours",
         screen("GIF89a", 5, 3, 0x80, 0, 0) + gray_table(2) + image_descriptor(0, 0, 5, 3, 0x00) + lzw_data + trailer,
         false, laid_out(5, 3, 0, 0, image_descriptor(0, 0, 5, 3, 0x00), lzw_data)},
        {"extensions before and after the image are dropped",
         screen("GIF89a", 5, 3, 0xF7, 0, 0) + gray_table(256) + comment + control_extension +
             image_descriptor(0, 0, 5, 3, 0x00) + lzw_data + comment + trailer,
         false, laid_out(5, 3, 0, 0, image_descriptor(0, 0, 5, 3, 0x00), lzw_data)},
        {"control extension at 781 naming transparent index 5",
         screen("GIF89a", 5, 3, 0xF7, 0, 0) + gray_table(256) + transparent_five + image_descriptor(0, 0, 5, 3, 0x00) +
             lzw_data + trailer,
         false, laid_out(5, 3, 0, 0, image_descriptor(0, 0, 5, 3, 0x00), lzw_data)},
        {"control extension at 781 without its terminator",
         screen("GIF89a", 5, 3, 0xF7, 0, 0) + gray_table(256) + no_terminator + lzw_data + trailer, false,
         std::nullopt},
        {"interlaced image keeps its interlace flag",
         screen("GIF89a", 5, 3, 0x77, 0, 0) + image_descriptor(0, 0, 5, 3, 0xC7) + gray_table(256) + lzw_data + trailer,
         false, laid_out(5, 3, 0, 0, image_descriptor(0, 0, 5, 3, 0x40), lzw_data)},
        {"sort flag and table size of the image are cleared",
         screen("GIF89a", 5, 3, 0x77, 0, 0) + image_descriptor(0, 0, 5, 3, 0xA7) + gray_table(256) + lzw_data + trailer,
         false, laid_out(5, 3, 0, 0, image_descriptor(0, 0, 5, 3, 0x00), lzw_data)},
        {"image position, background and aspect bytes are kept",
         screen("GIF89a", 300, 2, 0x77, 9, 49) + image_descriptor(258, 1, 7, 1, 0x87) + gray_table(256) + lzw_data +
             trailer,
         false, laid_out(300, 2, 9, 49, image_descriptor(258, 1, 7, 1, 0x00), lzw_data)},
        {"local table that is not the palette",
         screen("GIF89a", 5, 3, 0x77, 0, 0) + image_descriptor(0, 0, 5, 3, 0x87) + other_colours + lzw_data + trailer,
         false, std::nullopt},
        {"global table that is not the palette",
         screen("GIF89a", 5, 3, 0xF7, 0, 0) + other_colours + image_descriptor(0, 0, 5, 3, 0x00) + lzw_data + trailer,
         false, std::nullopt},
        {"two images", screen("GIF89a", 5, 3, 0x77, 0, 0) + local_256 + lzw_data + local_256 + lzw_data + trailer,
         false, std::nullopt},
        {"no image", screen("GIF89a", 5, 3, 0xF7, 0, 0) + gray_table(256) + comment + trailer, false, std::nullopt},
        {"no colour table at all",
         screen("GIF89a", 5, 3, 0x00, 0, 0) + image_descriptor(0, 0, 5, 3, 0x00) + lzw_data + trailer, false,
         std::nullopt},
        {"LZW data without their block terminator",
         screen("GIF89a", 5, 3, 0x77, 0, 0) + local_256 + Bytes(lzw_data.begin(), lzw_data.end() - 1), false,
         std::nullopt},
        {"sub-block running past the end",
         screen("GIF89a", 5, 3, 0x77, 0, 0) + local_256 + Bytes{0x08, 0x40, 0x01, 0x02}, false, std::nullopt},
        {"no trailer", screen("GIF89a", 5, 3, 0x77, 0, 0) + local_256 + lzw_data, false, std::nullopt},
        {"unknown block", screen("GIF89a", 5, 3, 0x77, 0, 0) + local_256 + lzw_data + Bytes{0x99} + trailer, false,
         std::nullopt},
        {"local table cut short",
         screen("GIF89a", 5, 3, 0x77, 0, 0) + image_descriptor(0, 0, 5, 3, 0x87) + gray_table(100), false,
         std::nullopt},
        {"image descriptor cut short", screen("GIF89a", 5, 3, 0x77, 0, 0) + Bytes{0x2C, 0x00, 0x00}, false,
         std::nullopt},
        {"not a GIF", Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0, 0, 0, 0}, false, std::nullopt},
        {"shorter than a screen descriptor", Bytes{'G', 'I', 'F', '8', '9', 'a', 5, 0}, false, std::nullopt},
        {"empty", Bytes{}, false, std::nullopt},
    };
}

} // namespace

// Runs each case through both functions and then hands a successful rebuild back to
// has_frame_layout, so the two must agree on what the layout is.
int wmain() {
    const platform::Palette256 palette = gray_palette();
    for (const RebuildCase& c : rebuild_cases()) {
        check::run_case(c.name, [&] {
            CHECK_EQ(win32::has_frame_layout(c.encoded.data(), c.encoded.size()), c.has_layout);
            // The stale byte also shows on success that the output is replaced and not appended
            // to, since the whole vector is compared.
            Bytes out = {0xEE}; // emptied on refusal
            const bool rebuilt = win32::rebuild_frame_layout(c.encoded.data(), c.encoded.size(), palette, out);
            CHECK_EQ(rebuilt, c.rebuilt.has_value());
            if (c.rebuilt) {
                CHECK_BYTES(out, *c.rebuilt);
                CHECK(win32::has_frame_layout(out.data(), out.size()));
                // Tested before indexing, so that an output which is too short ends as a failed
                // check and not as a read past the vector.
                if (out.size() > gif_frame::image_descriptor_at)
                    CHECK_EQ(out[gif_frame::image_descriptor_at], 0x2C);
            } else {
                CHECK(out.empty());
            }
        });
    }
    check::run_case("the layout's fixed offsets", [] {
        const Bytes stream = laid_out(1, 1, 0, 0, image_descriptor(0, 0, 1, 1, 0), lzw_data);
        // Signature, screen descriptor and 256 colours of 3 bytes: 781 in all.
        CHECK_EQ(gif_frame::header_size, 6u + 7u + 768u);
        CHECK_EQ(stream[gif_frame::control_extension_at], 0x21);
        CHECK_EQ(stream[gif_frame::control_extension_at + 1], 0xF9);
        CHECK_EQ(gif_frame::image_descriptor_at, gif_frame::control_extension_at + 8);
        // A stream one byte short of the control extension has no layout.
        CHECK(win32::has_frame_layout(stream.data(), gif_frame::image_descriptor_at));
        // Lengths 789 and 788 are the two sides of the limit. At 789 the answer is yes although no
        // image descriptor is in range, so code that reads the descriptor must check the length
        // itself, as the case loop does.
        CHECK(!win32::has_frame_layout(stream.data(), gif_frame::image_descriptor_at - 1));
        // A null pointer with length 0 must be answered without reading anything.
        CHECK(!win32::has_frame_layout(nullptr, 0));
    });
    return check::finish();
}
