/*
 * Checks `halfToFloat` and `floatToHalf` in three ways. Every one of the 65536 halves is widened,
 * compared with its value worked out from the definition, and narrowed back. A table of float bit
 * patterns pins the truncating rounding, overflow, NaN and denormal edges. 200000 random floats
 * confirm that each gives the largest half magnitude not above its own. `bitsOf` and `floatOf`
 * reinterpret through `memcpy`, and `halfValue` is the reference that needs no bit tricks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "base/3d/half_float_truncating.h"

namespace {

// Copying through memcpy reinterprets the bits without breaking aliasing rules; floatOf below is
// its inverse.
uint32_t bitsOf(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

float floatOf(uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// The value of a half, from its definition rather than from bit tricks.
double halfValue(uint16_t half)
{
    // Exponent 0 is a denormal, mantissa x 2^-24; otherwise (1024 + mantissa) x 2^(exponent - 25),
    // so 0x3C00 (exponent 15) gives 1024 x 2^-10 = 1.0. Exponent 31 takes the normal path, so
    // 0x7C00 gives 65536, which the truncation test uses as its upper bound.
    const int exponent = (half >> 10) & 0x1F;
    const int mantissa = half & 0x3FF;
    const double sign = (half & 0x8000) ? -1.0 : 1.0;
    if (exponent == 0)
        return sign * std::ldexp(mantissa, -24);
    return sign * std::ldexp(1024 + mantissa, exponent - 25);
}

TEST(HalfFloat, EveryHalfValueIsExactAndComesBack)
{
    // The counter is 32 bits wide so that the loop can pass 0xFFFF and stop; a uint16_t counter
    // would wrap to 0 and never end.
    for (uint32_t h = 0; h <= 0xFFFF; ++h) {
        const uint16_t half = uint16_t(h);
        const float value = halfToFloat(half);
        const uint32_t bits = bitsOf(value);
        SCOPED_TRACE(testing::Message() << "half 0x" << std::hex << h);
        ASSERT_EQ(bits >> 31, h >> 15u) << "sign";
        const uint32_t exponent = (h >> 10) & 0x1F;
        if (exponent == 31) {
            // Infinities stay infinities; NaNs keep their mantissa bits.
            ASSERT_EQ(bits & 0x7FFFFFFFu, 0x7F800000u | ((h & 0x3FFu) << 13));
        } else {
            // Every half is exactly representable in float and in double, so an exact comparison
            // is required here, not a tolerance.
            ASSERT_EQ(double(value), halfValue(half));
        }
        // Back again: the same bits, except that -0.0 becomes +0.0.
        const uint16_t back = floatToHalf(value);
        ASSERT_EQ(back, half == 0x8000 ? 0x0000 : half);
    }
}

TEST(HalfFloat, FloatToHalfEdgeValues)
{
    struct Case {
        uint32_t floatBits;
        uint16_t half;
        const char* what;
    };
    // Raw bit patterns stand where no decimal literal reaches the value, such as the float just
    // below 1.0 or a NaN payload. Plain truncation of 0x7F800001's mantissa would leave infinity,
    // which is why that case expects 0x7C01.
    static const Case kCases[] = {
        {bitsOf(1.0f), 0x3C00, "1.0"},
        {bitsOf(-2.0f), 0xC000, "-2.0"},
        {bitsOf(1.0f / 3.0f), 0x3555, "1/3, truncated"},
        {bitsOf(0.1f), 0x2E66, "0.1"},
        {bitsOf(0.2998f), 0x34CB, "0.2998, truncated (nearest is 0x34CC)"},
        {0x3F7FFFFFu, 0x3BFF, "just below 1.0 truncates (nearest is 0x3C00)"},
        {bitsOf(1.0009765f), 0x3C00, "just below 1 + 2^-10 stays 1.0"},
        {bitsOf(1.00097656f), 0x3C01, "1 + 2^-10"},
        {0x3F803FFFu, 0x3C01, "just below 1 + 2^-9 truncates"},
        {bitsOf(65504.0f), 0x7BFF, "largest half"},
        {bitsOf(65519.0f), 0x7BFF, "below the rounding boundary"},
        {bitsOf(65520.0f), 0x7BFF, "rounding would give infinity; truncation does not"},
        {bitsOf(65535.996f), 0x7BFF, "just below 65536"},
        {bitsOf(65536.0f), 0x7C00, "65536 is infinity"},
        {bitsOf(-65536.0f), 0xFC00, "-65536 is minus infinity"},
        {bitsOf(1.0e10f), 0x7C00, "large"},
        {bitsOf(std::numeric_limits<float>::max()), 0x7C00, "largest float"},
        {0x7F800000u, 0x7C00, "infinity"},
        {0xFF800000u, 0xFC00, "minus infinity"},
        {0x7FC00000u, 0x7E00, "quiet NaN"},
        {0xFFC00000u, 0xFE00, "negative quiet NaN"},
        {0x7F800001u, 0x7C01, "NaN with only low mantissa bits stays a NaN"},
        {0x7F802000u, 0x7C01, "NaN with the lowest kept bit"},
        {0x7FFFFFFFu, 0x7FFF, "NaN with every mantissa bit"},
        {bitsOf(6.103515625e-05f), 0x0400, "smallest normal half, 2^-14"},
        {bitsOf(6.1035150e-05f), 0x03FF, "just below 2^-14: largest denormal"},
        {bitsOf(3.0517578125e-05f), 0x0200, "2^-15"},
        {bitsOf(5.9604645e-08f), 0x0001, "2^-24, smallest denormal"},
        {bitsOf(-5.9604645e-08f), 0x8001, "-2^-24"},
        {bitsOf(1.1920929e-07f), 0x0002, "2^-23"},
        {bitsOf(8.940697e-08f), 0x0001, "1.5 x 2^-24 truncates"},
        {bitsOf(5.9604641e-08f), 0x0000, "just below 2^-24"},
        {bitsOf(2.9802322e-08f), 0x0000, "2^-25 gives zero"},
        {bitsOf(-2.9802322e-08f), 0x8000, "-2^-25 gives a signed zero"},
        {bitsOf(-1.4901161e-08f), 0x0000, "-2^-26 gives a positive zero"},
        {bitsOf(-0.0f), 0x0000, "-0.0 gives a positive zero"},
        {bitsOf(0.0f), 0x0000, "zero"},
        {0x00000001u, 0x0000, "float denormal"},
        {0x80000001u, 0x0000, "negative float denormal"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(floatToHalf(floatOf(c.floatBits)), c.half)
            << std::hex << "float 0x" << c.floatBits << " gave 0x" << floatToHalf(floatOf(c.floatBits));
    }
}

// Truncation over the whole finite range: the half's magnitude is the largest
// one not above the float's, with the float's sign from 2^-25 up.
TEST(HalfFloat, FloatToHalfTruncatesTowardZero)
{
    std::mt19937 random(1234);
    // Biased exponents 95 to 150 span 2^-32 to 2^23. The range therefore reaches both the results
    // that flush to zero below 2^-25 and the infinities from 65536 up. The mask keeps the random
    // sign and mantissa and puts the chosen exponent in their place.
    std::uniform_int_distribution<uint32_t> exponents(95, 150);
    std::uniform_int_distribution<uint32_t> bits;
    for (int i = 0; i < 200000; ++i) {
        const uint32_t floatBits = (bits(random) & 0x807FFFFFu) | (exponents(random) << 23);
        const float value = floatOf(floatBits);
        const uint16_t half = floatToHalf(value);
        const double magnitude = std::fabs(double(value));
        SCOPED_TRACE(testing::Message() << std::hex << "float 0x" << floatBits << " half 0x" << half);
        if (magnitude >= 65536.0) {
            ASSERT_EQ(half & 0x7FFF, 0x7C00);
        } else if (magnitude < std::ldexp(1.0, -25)) {
            ASSERT_EQ(half, 0x0000);
            continue;
        } else {
            const uint16_t halfMagnitude = half & 0x7FFF;
            ASSERT_LT(halfMagnitude, 0x7C00);
            // Together with the next check this brackets the float: halfValue(m) <= |x| <
            // halfValue(m + 1). For m = 0x7BFF the bound is halfValue(0x7C00) = 65536.
            ASSERT_LE(halfValue(halfMagnitude), magnitude);
            ASSERT_GT(halfValue(uint16_t(halfMagnitude + 1)), magnitude);
        }
        ASSERT_EQ(half >> 15, floatBits >> 31);
    }
}

}  // namespace
