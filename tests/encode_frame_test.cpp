// One frame through the imaging library: the stream layout, the decoded
// indices, and every failure path of the encoding sequence.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "export/gray_frame_encoder.h"
#include "platform/linux/linux_platform.h"
#include "tests/support/gif_decode.h"

using namespace lumareel;

namespace {

// Runs single frames through encode_gray_frame and checks the GIF bytes that come back, both at
// fixed offsets and by decoding them. sample_frame and sample_indices are a matched pair, one
// giving the float pixels and the other the palette indices those pixels must become. The
// parameterised suites derive from this fixture, so sizes and injected faults run under the same
// leak check. SetUp records the live resource counts before a test body runs, and TearDown
// compares them after the body's local streams are gone.
class EncodeFrame : public ::testing::Test {
protected:
    void SetUp() override {
        fill_half_scale_table();
        portable::clear_faults();
        baseline_ = portable::live_resources();
    }
    void TearDown() override {
        // A fault that was armed but never reached would otherwise stay armed after this test.
        portable::clear_faults();
        EXPECT_EQ(portable::live_resources(), baseline_) << "a resource was not released";
    }

    // A frame whose pixels run through the worked gray values, with a
    // transparent pixel and an opaque black one.
    static std::vector<float> sample_frame(int width, int height) {
        const float grays[] = {1.0f, 0.5f, 0.25f, 0.0f, 2.0f, -1.0f};
        std::vector<float> frame;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // Seven cases repeat along a row, and each row starts three further on, so
                // neighbouring rows differ. Pixel (3, 1) gives (3 + 3) % 7 = 6, the transparent
                // case; pixel (4, 1) wraps to 0, which is white.
                const int k = (x + 3 * y) % 7;
                if (k == 6)
                    frame.insert(frame.end(), {1.0f, 1.0f, 1.0f, 0.0f});
                else
                    frame.insert(frame.end(), {grays[k], grays[k], grays[k], 1.0f});
            }
        }
        return frame;
    }
    // Must use the same (x + 3 * y) % 7 as sample_frame. Out-of-range grays clamp, 2.0 to 255 and
    // -1.0 to 1. Opaque black is 1 rather than 0 because index 0 is kept for transparent pixels,
    // such as the white one with alpha 0 in the last case.
    static std::vector<std::uint8_t> sample_indices(int width, int height) {
        const std::uint8_t levels[] = {255, 128, 64, 1, 255, 1, 0};
        std::vector<std::uint8_t> indices;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                indices.push_back(levels[(x + 3 * y) % 7]);
        return indices;
    }

    GrayPalette palette_ = make_gray_palette();
    portable::LiveResources baseline_;
};

TEST_F(EncodeFrame, PaletteIsTransparentZeroThenOpaqueGrays) {
    EXPECT_EQ(palette_.flags, 0u);
    EXPECT_EQ(palette_.count, 256u);
    EXPECT_EQ(palette_.entries[0], 0x00000000u);
    EXPECT_EQ(palette_.entries[1], 0xFF010101u);
    EXPECT_EQ(palette_.entries[128], 0xFF808080u);
    EXPECT_EQ(palette_.entries[255], 0xFFFFFFFFu);
}

class EncodeFrameSizes : public EncodeFrame, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(EncodeFrameSizes, StreamHasTheLayoutAndDecodesToTheIndices) {
    const auto [width, height] = GetParam();
    const std::vector<float> frame = sample_frame(width, height);
    std::int32_t size = -1;
    GifFrameStream stream(encode_gray_frame(frame.data(), width, height, &size, &palette_), size);
    ASSERT_TRUE(stream);
    const std::uint8_t* s = stream.bytes();
    // The 6-byte signature, 7-byte screen descriptor and 768-byte colour table fill offsets 0 to
    // 780, and the 8-byte control extension fills 781 to 788. This check keeps the fixed offsets
    // read below inside the stream; the starting value of -1 fails it if no size was written.
    ASSERT_GE(size, 790);
    EXPECT_EQ(std::memcmp(s, "GIF89a", 6), 0);
    // Dimensions are stored low byte first: 640 is 0x80, 0x02, and 0x80 | (0x02 << 8) gives 640
    // again.
    EXPECT_EQ(s[6] | (s[7] << 8), width);
    EXPECT_EQ(s[8] | (s[9] << 8), height);
    // Bit 7 says that a global table is present, and the low three bits hold n for 2^(n + 1)
    // entries, so 7 means 256.
    EXPECT_EQ(s[10] & 0x87, 0x87) << "global colour table of 256 entries";
    for (int i = 0; i < 256; ++i) {
        const int level = i == 0 ? 0 : i;
        ASSERT_EQ(s[13 + 3 * i], level);
        ASSERT_EQ(s[14 + 3 * i], level);
        ASSERT_EQ(s[15 + 3 * i], level);
    }
    EXPECT_EQ(s[781], 0x21);
    EXPECT_EQ(s[782], 0xF9);
    EXPECT_EQ(s[783], 4);
    EXPECT_EQ(s[787], 0) << "transparent colour index";
    EXPECT_EQ(s[size - 2], 0x00);
    EXPECT_EQ(s[size - 1], 0x3B);

    std::string error;
    const auto gif = decode_gif(std::vector<std::uint8_t>(s, s + size), &error);
    ASSERT_TRUE(gif) << error;
    ASSERT_EQ(gif->frames.size(), 1u);
    EXPECT_EQ(gif->frames[0].width, width);
    EXPECT_EQ(gif->frames[0].height, height);
    // Comparing whole index vectors also catches row padding that leaks into the image: at width
    // 5, three stray bytes would shift every later row.
    EXPECT_EQ(gif->frames[0].indices, sample_indices(width, height));
}

// Widths around the 4-byte stride padding, and a tall and a wide strip.
INSTANTIATE_TEST_SUITE_P(Sizes, EncodeFrameSizes,
                         ::testing::Values(std::pair{1, 1}, std::pair{2, 3}, std::pair{3, 2}, std::pair{4, 4},
                                           std::pair{5, 3}, std::pair{7, 1}, std::pair{8, 2}, std::pair{9, 5},
                                           std::pair{640, 1}, std::pair{1, 480}, std::pair{97, 61}));

TEST_F(EncodeFrame, NullSizeDestinationIsAllowed) {
    const std::vector<float> frame = sample_frame(3, 3);
    // With no size destination the length is unknown here, so 0 is passed and only the pointer is
    // checked.
    GifFrameStream stream(encode_gray_frame(frame.data(), 3, 3, nullptr, &palette_), 0);
    EXPECT_TRUE(stream);
}

struct FailureCase {
    // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    portable::Fault fault;
    // How many calls of the fault's kind succeed before one fails. For global_alloc, 2 lets the
    // index buffer and the encoder list through and fails the stream's block.
    int skip;
};

class EncodeFrameFailure : public EncodeFrame, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(EncodeFrameFailure, ReturnsNullReleasingEverything) {
    const std::vector<float> frame = sample_frame(6, 4);
    portable::inject_fault(GetParam().fault, GetParam().skip);
    std::int32_t size = 12345;
    std::uint8_t* bytes = encode_gray_frame(frame.data(), 6, 4, &size, &palette_);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(size, 12345) << "the size destination is written only on success";
    // Matters when the call unexpectedly succeeds: EXPECT_EQ lets the test go on, and the block is
    // given back here so that the leak check does not fail as well.
    platform::global_free(bytes);
}

// The global blocks are taken in this order: the index buffer, the encoder
// list, the stream's block, the returned stream bytes.
INSTANTIATE_TEST_SUITE_P(Steps, EncodeFrameFailure,
                         ::testing::Values(FailureCase{"session_start_then_bitmap", portable::Fault::imaging_startup,
                                                       0},
                                           FailureCase{"index_buffer", portable::Fault::global_alloc, 0},
                                           FailureCase{"bitmap", portable::Fault::create_bitmap, 0},
                                           FailureCase{"encoder_list_size", portable::Fault::encoder_list_size, 0},
                                           FailureCase{"encoder_list_block", portable::Fault::global_alloc, 1},
                                           FailureCase{"encoder_list", portable::Fault::encoder_list, 0},
                                           FailureCase{"no_gif_encoder", portable::Fault::no_gif_encoder, 0},
                                           FailureCase{"stream_block", portable::Fault::global_alloc, 2},
                                           FailureCase{"stream", portable::Fault::create_stream, 0},
                                           FailureCase{"save", portable::Fault::save_image, 0},
                                           FailureCase{"result_block", portable::Fault::global_alloc, 3}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(EncodeFrame, InvalidArgumentsFailAtOnce) {
    const std::vector<float> frame = sample_frame(2, 2);
    std::int32_t size = 7;
    EXPECT_EQ(encode_gray_frame(nullptr, 2, 2, &size, &palette_), nullptr);
    EXPECT_EQ(encode_gray_frame(frame.data(), 0, 2, &size, &palette_), nullptr);
    EXPECT_EQ(encode_gray_frame(frame.data(), 2, -1, &size, &palette_), nullptr);
    // Still the starting value, so none of the three rejected calls wrote to the size destination.
    EXPECT_EQ(size, 7);
}

TEST_F(EncodeFrame, EverySessionIsShutDown) {
    const std::vector<float> frame = sample_frame(4, 4);
    for (int i = 0; i < 3; ++i) {
        GifFrameStream stream(encode_gray_frame(frame.data(), 4, 4, nullptr, &palette_), 0);
        ASSERT_TRUE(stream);
        // Checked while the stream is still alive, so the session must have ended inside the call
        // and not when the bytes are released. Only the session count is compared, since the
        // returned bytes are still held at this point.
        EXPECT_EQ(portable::live_resources().imaging_sessions, baseline_.imaging_sessions);
    }
}

} // namespace
