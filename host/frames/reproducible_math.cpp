#include "host/frames/reproducible_math.h"

#include <cmath>
#include <cstdint>

namespace lumareel_host {

namespace {

// Taylor polynomials about 0, for |x| at most π/4, in double precision
// (nested, so that each term is the one before times -x² over two whole
// numbers): the first term left out is below 1e-11 of the result, far
// below a float's last place.
double sine_near_zero(double x) {
    const double x2 = x * x;
    return x * (1 - x2 / 6 * (1 - x2 / 20 * (1 - x2 / 42 * (1 - x2 / 72 * (1 - x2 / 110 * (1 - x2 / 156))))));
}

double cosine_near_zero(double x) {
    const double x2 = x * x;
    return 1 - x2 / 2 * (1 - x2 / 12 * (1 - x2 / 30 * (1 - x2 / 56 * (1 - x2 / 90 * (1 - x2 / 132 * (1 - x2 / 182))))));
}

} // namespace

SineCosine sine_cosine_of_turns(float turns) {
    // From 2^23 on every float is a whole number, so a whole number of turns.
    if (!(std::fabs(turns) < 0x1p23f)) {
        const float nan_or_zero = turns - turns; // NaN for an infinity or NaN
        return {nan_or_zero, 1 + nan_or_zero};
    }
    // The nearest whole quarter turn, and the rest of the angle beyond it:
    // at most an eighth of a turn either way. Every step is exact: a float
    // has 24 significant bits, a double 53.
    const double quarters = static_cast<double>(turns) * 4;
    const auto nearest = static_cast<std::int64_t>(quarters < 0 ? quarters - 0.5 : quarters + 0.5);
    const double rest = quarters - static_cast<double>(nearest);
    constexpr double radians_per_quarter = 1.5707963267948966; // π / 2
    const double x = rest * radians_per_quarter;
    const double sine = sine_near_zero(x), cosine = cosine_near_zero(x);
    // Each quarter turn turns (sine, cosine) into (cosine, -sine).
    switch (nearest & 3) {
    case 0:
        return {static_cast<float>(sine), static_cast<float>(cosine)};
    case 1:
        return {static_cast<float>(cosine), static_cast<float>(-sine)};
    case 2:
        return {static_cast<float>(-sine), static_cast<float>(-cosine)};
    default:
        return {static_cast<float>(-cosine), static_cast<float>(sine)};
    }
}

float vector_length(float x, float y) {
    return std::sqrt(x * x + y * y);
}

} // namespace lumareel_host
