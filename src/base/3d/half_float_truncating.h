// Conversion between 32-bit floats and IEEE 754 half-precision bit patterns.
//
// floatToHalf truncates toward zero, never rounds, and gives signed infinity for
// magnitudes of 65536 and more (65504 and 65520 both give the largest finite
// half). Stored texels and the texture hash depend on these exact bits.
// halfToFloat is exact for every half value, and the only one: the kit layers
// use it too. Both are pure. (The kits' float to half rounds to nearest even
// instead, as hardware does: kits/half_float_nearest_even.h.)
#pragma once

#include <cstdint>
#include <cstring>

inline uint16_t floatToHalf(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const uint32_t exponent = (bits >> 23) & 0xFFu;
    const uint32_t mantissa = bits & 0x7FFFFFu;

    if (exponent == 255) {
        if (mantissa == 0)
            return uint16_t(sign | 0x7C00u);
        // A NaN whose top mantissa bits are all 0 keeps one bit, so it stays a NaN.
        const uint32_t top = mantissa >> 13;
        return uint16_t(sign | 0x7C00u | (top != 0 ? top : 1u));
    }
    if (exponent >= 143)  // 65536 and more
        return uint16_t(sign | 0x7C00u);
    if (exponent >= 113)  // a normal half
        return uint16_t(sign | ((exponent - 112) << 10) | (mantissa >> 13));
    if (exponent >= 102)  // a half denormal; a signed zero for exponent 102
        return uint16_t(sign | ((0x800000u | mantissa) >> (126 - exponent)));
    return 0;  // below 2^-25: a positive zero whatever the sign
}

inline float halfToFloat(uint16_t half)
{
    const uint32_t shifted = uint32_t(half & 0x7FFFu) << 13;
    const uint32_t exponent = (half >> 10) & 0x1Fu;
    uint32_t bits;
    if (exponent == 31) {
        bits = shifted + 0x70000000u;  // infinities and NaNs, mantissa bits kept
    } else if (exponent == 0) {
        // 2^-14 x (1 + m / 1024) - 2^-14 is m x 2^-24, exactly.
        float value;
        const uint32_t biased = shifted + 0x38800000u;
        std::memcpy(&value, &biased, sizeof(value));
        value -= 6.103515625e-05f;  // 2^-14
        std::memcpy(&bits, &value, sizeof(bits));
    } else {
        bits = shifted + 0x38000000u;
    }
    bits |= uint32_t(half & 0x8000u) << 16;
    float result;
    std::memcpy(&result, &bits, sizeof(result));
    return result;
}
