// The built-in animation: three soft-edged shapes circling over a
// transparent background above a colour ribbon. The ribbon holds the six
// primary and secondary colours and white, each flat for a stretch and then
// blending into the next, so the GIF shows how differently the luma weights
// treat them; its lower part fades out, so the un-premultiply setting shows.
// The motion repeats every builtin_loop_frames frames, so the GIF loops
// without a jump. Every frame is the same to the bit wherever the host runs:
// the arithmetic is IEEE 754 single and double precision, with sines,
// cosines and lengths from reproducible_math.h instead of the C library's.

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "host/frames/frame_source.h"
#include "host/frames/half_float.h"
#include "host/frames/reproducible_math.h"

namespace lumareel_host {

namespace {

// Geometry is in units of the frame's height: y runs from 0 at the top to 1
// at the bottom, x from 0 to width / height. Edges are softened over this
// distance, and the ribbon's over a pixel and a half.
constexpr float feather = 0.03f;

struct Colour {
    float red, green, blue;
};

// Premultiplied RGBA.
struct Pixel {
    float red = 0, green = 0, blue = 0, alpha = 0;
};

// Porter-Duff "over": `colour` at opacity `alpha` painted onto `below`.
void paint(Pixel& below, Colour colour, float alpha) {
    const float rest = 1.0f - alpha;
    below.red = colour.red * alpha + below.red * rest;
    below.green = colour.green * alpha + below.green * rest;
    below.blue = colour.blue * alpha + below.blue * rest;
    below.alpha = alpha + below.alpha * rest;
}

float smoothstep(float edge0, float edge1, float x) {
    const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// Coverage of a shape at signed distance `distance` from its outline
// (negative inside): 1 well inside, 0 well outside, smooth in between.
float coverage(float distance, float softness) {
    return smoothstep(softness / 2, -softness / 2, distance);
}

// Signed distance to a box of half-extents (half_x, half_y) centred on the
// origin, its corners rounded with `radius`.
float rounded_box_distance(float x, float y, float half_x, float half_y, float radius) {
    const float qx = std::abs(x) - (half_x - radius);
    const float qy = std::abs(y) - (half_y - radius);
    const float outside = vector_length(std::max(qx, 0.0f), std::max(qy, 0.0f));
    return outside + std::min(std::max(qx, qy), 0.0f) - radius;
}

constexpr std::array<Colour, 7> ribbon_colours = {{
    {1, 0, 0}, // red
    {1, 1, 0}, // yellow
    {0, 1, 0}, // green
    {0, 1, 1}, // cyan
    {0, 0, 1}, // blue
    {1, 0, 1}, // magenta
    {1, 1, 1}, // white
}};

// The ribbon's colour at `along` (0 at its left end, 1 at its right): each
// colour holds for the first half of its stretch and blends into the next
// over the second half; white holds to the end.
Colour ribbon_colour(float along) {
    const float position = std::clamp(along, 0.0f, 1.0f) * ribbon_colours.size();
    const auto index = std::min(static_cast<std::size_t>(position), ribbon_colours.size() - 1);
    const Colour from = ribbon_colours[index];
    if (index + 1 == ribbon_colours.size())
        return from;
    const Colour to = ribbon_colours[index + 1];
    const float blend = smoothstep(0.5f, 1.0f, position - static_cast<float>(index));
    return {from.red + (to.red - from.red) * blend, from.green + (to.green - from.green) * blend,
            from.blue + (to.blue - from.blue) * blend};
}

class BuiltinAnimation final : public FrameSource {
public:
    BuiltinAnimation(FrameSize size, std::int32_t frame_count)
        : format_{.size = size,
                  .rate = {30000, 1001},
                  .frame_count = frame_count,
                  .description = "the built-in animation",
                  .expected_frames = frame_count,
                  .warnings = {},
                  .command = {}} {}

    const SourceFormat& format() const override { return format_; }

    bool read_frame(std::span<std::uint8_t> frame) override {
        const float time = static_cast<float>(next_ % builtin_loop_frames) / builtin_loop_frames;
        ++next_;
        const float pixel = 1.0f / static_cast<float>(format_.size.height); // one pixel in height units
        const float aspect = static_cast<float>(format_.size.width) * pixel;
        const Scene scene = place_shapes(time, aspect);

        std::uint8_t* out = frame.data();
        for (std::int32_t row = 0; row < format_.size.height; ++row) {
            const float y = (static_cast<float>(row) + 0.5f) * pixel;
            for (std::int32_t column = 0; column < format_.size.width; ++column) {
                const float x = (static_cast<float>(column) + 0.5f) * pixel;
                const Pixel p = shade(scene, x, y, aspect, pixel);
                store_le16(out + 0, float_to_half(p.red));
                store_le16(out + 2, float_to_half(p.green));
                store_le16(out + 4, float_to_half(p.blue));
                store_le16(out + 6, float_to_half(p.alpha));
                out += 8;
            }
        }
        return true;
    }

private:
    // Where the shapes are at one moment of the loop.
    struct Scene {
        float square_x, square_y;
        SineCosine square_turn;
        float disc_x, disc_y;
        float dot_x, dot_y;
    };

    static Scene place_shapes(float time, float aspect) {
        // Whole turns per loop, and a quarter turn for the square, whose
        // symmetry makes that whole too: the last frame leads into the first.
        const SineCosine once = sine_cosine_of_turns(time);
        const SineCosine twice = sine_cosine_of_turns(2 * time);
        const float middle = aspect / 2;
        return {
            .square_x = middle + 0.35f * once.cosine,
            .square_y = 0.34f + 0.14f * once.sine,
            .square_turn = sine_cosine_of_turns(time / 4),
            .disc_x = middle + (middle - 0.3f) * once.sine,
            .disc_y = 0.34f,
            .dot_x = middle - 0.55f * once.cosine,
            .dot_y = 0.34f - 0.16f * twice.sine,
        };
    }

    static Pixel shade(const Scene& scene, float x, float y, float aspect, float pixel) {
        Pixel p;

        // The ribbon across the lower part; shapes stay above it.
        constexpr float ribbon_top = 0.72f, ribbon_bottom = 0.92f, ribbon_margin = 0.06f;
        const float ribbon_left = ribbon_margin, ribbon_right = aspect - ribbon_margin;
        const float ribbon_distance =
            rounded_box_distance(x - aspect / 2, y - (ribbon_top + ribbon_bottom) / 2, (ribbon_right - ribbon_left) / 2,
                                 (ribbon_bottom - ribbon_top) / 2, 0.05f);
        if (const float edge = coverage(ribbon_distance, 1.5f * pixel); edge > 0) {
            // Opaque over its upper part, then fading to a quarter at the bottom.
            const float down = (y - ribbon_top) / (ribbon_bottom - ribbon_top);
            const float fade = down < 0.55f ? 1.0f : 1.0f - 0.75f * std::min((down - 0.55f) / 0.45f, 1.0f);
            paint(p, ribbon_colour((x - ribbon_left) / (ribbon_right - ribbon_left)), edge * fade);
        }

        // A translucent sky-blue rounded square, turning as it circles.
        const float dx = x - scene.square_x, dy = y - scene.square_y;
        const float c = scene.square_turn.cosine, s = scene.square_turn.sine;
        const float square = rounded_box_distance(c * dx + s * dy, c * dy - s * dx, 0.11f, 0.11f, 0.03f);
        paint(p, {0.2f, 0.6f, 1.0f}, 0.75f * coverage(square, feather));

        // An orange disc swinging from side to side.
        const float disc = vector_length(x - scene.disc_x, y - scene.disc_y) - 0.16f;
        paint(p, {1.0f, 0.6f, 0.1f}, coverage(disc, feather));

        // A small magenta dot on a figure of eight.
        const float dot = vector_length(x - scene.dot_x, y - scene.dot_y) - 0.07f;
        paint(p, {0.9f, 0.2f, 0.7f}, coverage(dot, feather));
        return p;
    }

    SourceFormat format_;
    std::int32_t next_ = 0;
};

} // namespace

std::unique_ptr<FrameSource> open_builtin_animation(FrameSize size, std::int32_t frame_count) {
    return std::make_unique<BuiltinAnimation>(size, frame_count);
}

} // namespace lumareel_host
