// Size arithmetic on untrusted dimensions. Products and sums saturate at
// UINT64_MAX instead of wrapping, so one comparison with the limit at the end of
// a chain of operations catches every overflow on the way.
#pragma once

#include <cstdint>
#include <limits>

constexpr uint64_t kSaturatedSize = std::numeric_limits<uint64_t>::max();

constexpr uint64_t mulSaturated(uint64_t a, uint64_t b)
{
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? kSaturatedSize : product;
}

constexpr uint64_t addSaturated(uint64_t a, uint64_t b)
{
    uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? kSaturatedSize : sum;
}

// ceil(a / n) for a 32-bit a: computed in 64 bits, so a + n - 1 cannot wrap.
constexpr uint64_t ceilDiv(uint32_t a, uint32_t n) { return (uint64_t(a) + n - 1) / n; }

constexpr bool fitsSize32(uint64_t size) { return size <= std::numeric_limits<uint32_t>::max(); }
