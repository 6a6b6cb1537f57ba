// Float to half-float conversion of the kit layers.
//
// The system's own floatToHalf truncates (it defines the stored bytes of float
// levels); the kits need the IEEE round-to-nearest-even form, as hardware does.
// Half to float is exact either way: halfToFloat (base/3d/half_float_truncating.h).
#pragma once

#include <cstdint>
#include <cstring>

#include "base/3d/half_float_truncating.h"

// Round to nearest, ties to even; overflow gives infinity, NaN stays NaN.
inline uint16_t kitFloatToHalf(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    const uint16_t sign = uint16_t((bits >> 16) & 0x8000u);
    const uint32_t exponent = (bits >> 23) & 0xFFu;
    const uint32_t mantissa = bits & 0x7FFFFFu;
    if (exponent == 0xFF)
        return uint16_t(sign | 0x7C00u | (mantissa ? 0x200u : 0u));
    if (exponent > 142)
        return uint16_t(sign | 0x7C00u);  // >= 2^16
    if (exponent >= 113) {
        // Normal half; the carry of the rounding may step into the exponent, as it should.
        uint32_t value = ((exponent - 112) << 10) | (mantissa >> 13);
        const uint32_t rest = mantissa & 0x1FFFu;
        if (rest > 0x1000u || (rest == 0x1000u && (value & 1u)))
            ++value;
        return uint16_t(sign | value);
    }
    if (exponent < 102)
        return sign;  // below half the smallest subnormal
    // Subnormal half.
    const uint32_t full = mantissa | 0x800000u;
    const uint32_t shift = 126 - exponent;  // 14..24
    uint32_t value = full >> shift;
    const uint32_t rest = full & ((1u << shift) - 1);
    const uint32_t half = 1u << (shift - 1);
    if (rest > half || (rest == half && (value & 1u)))
        ++value;
    return uint16_t(sign | value);
}
