// Mathematics that gives the same bits on every system, for the built-in
// animation, whose frames must not depend on where the host was built. The
// C library's sin, cos and hypot differ in their last bits from one library
// to another (glibc, mingw-w64, the Microsoft run-time); these functions use
// only the operations IEEE 754 rounds exactly (+, -, *, / and sqrt) and
// conversions, so every conforming machine gives the same results.
#pragma once

namespace lumareel_host {

struct SineCosine {
    float sine;
    float cosine;
};

// The sine and cosine of the angle of `turns` whole turns (2π radians
// each). Whole quarter turns give 0, 1 and -1 exactly; other results are
// within a unit in the last place of the exact values. Infinities and NaN
// give NaN.
SineCosine sine_cosine_of_turns(float turns);

// The length of the vector (x, y): the square root of x² + y², each step
// rounded in single precision.
float vector_length(float x, float y);

} // namespace lumareel_host
