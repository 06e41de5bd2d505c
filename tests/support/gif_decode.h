// Decodes a GIF with giflib, a decoder nobody here wrote, into plain values
// for tests to compare.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct DecodedFrame {
    int left = 0, top = 0, width = 0, height = 0;
    std::vector<std::uint8_t> indices; // width x height, rows top to bottom
    bool has_control = false;          // a graphic control extension precedes the image
    int delay = 0;                     // hundredths of a second
    int disposal = 0;
    int transparent_index = -1;
    std::vector<std::uint32_t> local_colours; // 0xRRGGBB; empty without a local colour table
};

struct DecodedGif {
    int width = 0, height = 0;
    std::vector<std::uint32_t> global_colours; // 0xRRGGBB
    std::optional<int> loop_count;             // from the NETSCAPE2.0 block
    std::vector<std::string> comments;
    std::vector<DecodedFrame> frames;
};

// Returns nullopt, with giflib's message in `error`, when giflib rejects the bytes.
std::optional<DecodedGif> decode_gif(const std::vector<std::uint8_t>& bytes, std::string* error = nullptr);

std::vector<std::uint8_t> read_file(const std::string& path);

// A GIF of one image filling a `width` x `height` screen, around
// `image_data` as an LZW coder writes it (the minimum code size, the data
// sub-blocks and their terminator), with a global table of 2^min_code_size
// grays: what a coder's output alone needs for giflib to read it back.
std::vector<std::uint8_t> gif_of_image_data(const std::vector<std::uint8_t>& image_data, std::uint32_t width,
                                            std::uint32_t height, int min_code_size);
